/*
 * Turns WebKit's signals on a view into calls to the program's handlers, and the handlers' answers
 * into what each signal expects. Each connect function stores its handler in data owned by the
 * connection, and the callbacks cast that data back, so the stored type and the cast must agree.
 * Handlers are called without an emptiness check and must hold a function. New windows carry extra
 * state: a table, shared by the opener's connection and the windows it opened, owns their view
 * handles until each window is destroyed.
 */
#include "webview/navigation.h"

#include "webview/owned_connection.h"
#include "webview/webview_builder.h"

#include <cstdint>
#include <gtk/gtk.h>
#include <map>
#include <mutex>

namespace tovix::webview {

namespace {

// The views this layer opened in new windows from one view, by a key of its
// own (the windows are plain toplevels, which have no application id).
struct NewWindowTable {
    // Guards both `views` and `next_key`.
    std::mutex mutex;
    std::map<std::uint32_t, std::unique_ptr<ViewHandle>> views;
    std::uint32_t next_key { 1 };
};

struct NewWindowClosure {
    NewWindowHandler handler;
    std::shared_ptr<NewWindowTable> table;
};

// Data of a new window's "destroy" connection. Its share of the table keeps the table alive even
// after the opener's own connection is gone.
struct OpenedWindow {
    std::shared_ptr<NewWindowTable> table;
    std::uint32_t key;
};

void opened_window_destroyed_cb(GtkWidget*, gpointer data)
{
    auto const& opened = *static_cast<OpenedWindow*>(data);
    std::lock_guard lock(opened.table->mutex);
    // The key is missing when the build failed, since open_window_for stores a handle only after
    // success.
    if (auto entry = opened.table->views.find(opened.key); entry != opened.table->views.end())
        opened.table->views.erase(entry);
}

GtkWidget* open_window_for(WebKitWebView* opener, std::string const& url, std::shared_ptr<NewWindowTable> const& table)
{
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), url.c_str());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    std::uint32_t key;
    {
        // The lock covers only the key: the "destroy" callback takes the same non-recursive mutex,
        // so holding it across the GTK and WebKit calls below could deadlock. The first window
        // gets key 1, the next one 2.
        std::lock_guard lock(table->mutex);
        key = table->next_key++;
    }
    connect_owned(window, "destroy", G_CALLBACK(opened_window_destroyed_cb), OpenedWindow { table, key });
    gtk_widget_show_all(window);

    PlatformAttributes platform;
    // WebKit accepts from "create" only a view related to the opener.
    platform.related_view = GObjectPtr<WebKitWebView>::ref(opener);
    auto built = build_webview(box, ViewAttributes {}, std::move(platform));
    // A failed build leaves the window open and empty; WebKit opens nothing.
    if (!built)
        return nullptr;
    // Taken before the handle moves into the table, which owns it from then on.
    WebKitWebView* view = (*built)->webview();
    std::lock_guard lock(table->mutex);
    table->views[key] = std::move(*built);
    return GTK_WIDGET(view);
}

GtkWidget* create_cb(WebKitWebView* view, WebKitNavigationAction* action, gpointer data)
{
    auto const& closure = *static_cast<NewWindowClosure*>(data);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri)
        return nullptr;
    std::string const url(uri);
    auto decision = closure.handler(url, NewWindowInfo { GObjectPtr<WebKitWebView>::ref(view), std::nullopt, std::nullopt });
    // The view is returned without a reference of its own: the one in `decision` ends with this
    // call, which is why the handler has to hold another. A null view opens nothing, just like a
    // denial.
    if (auto* supplied = std::get_if<NewWindowUseView>(&decision))
        return supplied->view ? GTK_WIDGET(supplied->view.get()) : nullptr;
    if (std::holds_alternative<NewWindowDeny>(decision))
        return nullptr;
    return open_window_for(view, url, closure.table);
}

gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    // FALSE leaves the other decision types, such as responses and new windows, to WebKit's
    // default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision))
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!action)
        return FALSE;
    WebKitNavigationAction* copy = webkit_navigation_action_copy(action);
    WebKitURIRequest* request = webkit_navigation_action_get_request(copy);
    char const* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    bool handled = false;
    if (uri) {
        bool const go_on = (*static_cast<NavigationHandler*>(data))(uri);
        if (go_on)
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        handled = true;
    }
    // The request and its URI belong to the copy, so it is freed only after the handler has run.
    webkit_navigation_action_free(copy);
    return handled;
}

PermissionDecision decide_request(WebKitPermissionRequest* request, PermissionHandler const& handler)
{
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        // g_object_get writes a whole gboolean, which is an int, through each pointer; a C++ bool
        // would be overrun.
        gboolean audio = FALSE, video = FALSE;
        g_object_get(request, "is-for-audio-device", &audio, "is-for-video-device", &video, nullptr);
        return decide_user_media(audio, video, handler);
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return handler(PermissionKind::Geolocation);
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return handler(PermissionKind::Notifications);
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
        return handler(PermissionKind::PointerLock);
    return handler(PermissionKind::Other);
}

gboolean permission_request_cb(WebKitWebView*, WebKitPermissionRequest* request, gpointer data)
{
    switch (decide_request(request, *static_cast<PermissionHandler*>(data))) {
    case PermissionDecision::Allow:
        webkit_permission_request_allow(request);
        return TRUE;
    case PermissionDecision::Deny:
        webkit_permission_request_deny(request);
        return TRUE;
    case PermissionDecision::Default:
        break;
    }
    // FALSE tells WebKit that the request was not answered here, so its default applies.
    return FALSE;
}

void title_cb(WebKitWebView* view, GParamSpec*, gpointer data)
{
    char const* title = webkit_web_view_get_title(view);
    (*static_cast<TitleChangedHandler*>(data))(title ? title : "");
}

void page_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    // Stays empty for the started and redirected events, which are not reported.
    std::optional<PageLoadEvent> reported;
    if (event == WEBKIT_LOAD_COMMITTED)
        reported = PageLoadEvent::Started;
    else if (event == WEBKIT_LOAD_FINISHED)
        reported = PageLoadEvent::Finished;
    if (!reported)
        return;
    char const* uri = webkit_web_view_get_uri(view);
    (*static_cast<PageLoadHandler*>(data))(*reported, uri ? uri : "");
}

}

PermissionDecision decide_user_media(bool audio, bool video, PermissionHandler const& handler)
{
    if (audio && video) {
        // WebKit takes one answer for both devices. After Allow for the microphone, the camera's
        // answer stands for the pair, so Allow then Deny gives Deny.
        if (handler(PermissionKind::Microphone) == PermissionDecision::Deny)
            return PermissionDecision::Deny;
        return handler(PermissionKind::Camera);
    }
    if (audio)
        return handler(PermissionKind::Microphone);
    if (video)
        return handler(PermissionKind::Camera);
    return handler(PermissionKind::OtherMedia);
}

void connect_new_window_handler(WebKitWebView* view, NewWindowHandler handler)
{
    // Each connection gets a new table, so keys are unique only among the windows opened from this
    // view.
    connect_owned(view, "create", G_CALLBACK(create_cb), NewWindowClosure { std::move(handler), std::make_shared<NewWindowTable>() });
}

void connect_navigation_handler(WebKitWebView* view, NavigationHandler handler)
{
    connect_owned(view, "decide-policy", G_CALLBACK(decide_policy_cb), std::move(handler));
}

void connect_permission_handler(WebKitWebView* view, PermissionHandler handler)
{
    connect_owned(view, "permission-request", G_CALLBACK(permission_request_cb), std::move(handler));
}

void connect_title_handler(WebKitWebView* view, TitleChangedHandler handler)
{
    connect_owned(view, "notify::title", G_CALLBACK(title_cb), std::move(handler));
}

void connect_page_load_handler(WebKitWebView* view, PageLoadHandler handler)
{
    connect_owned(view, "load-changed", G_CALLBACK(page_load_cb), std::move(handler));
}

}
