/*
 * Turns view attributes into a live WebKitGTK view inside a GTK container and returns a ViewHandle
 * that destroys the widget when it goes away. The builder gathers the attributes and remembers the
 * first duplicate scheme name; build then hands them to build_webview, which picks the context,
 * creates the view, wires it and places it. The order matters: page scripts, the pending-script
 * flush and the custom schemes have to be in place before load_initial_page, or the first page
 * could run without them.
 */
#include "webview/webview_builder.h"

#include "webview/custom_scheme.h"
#include "webview/scheme_responder.h"
#include "webview/view_operations.h"
#include "webview/view_signals.h"

#include <algorithm>

#include <cmath>
#include <gtk/gtk.h>
#include <limits>

namespace tovix::webview {

namespace {

void apply_webview_settings(WebKitWebView* view, ViewAttributes const& attributes)
{
    // With preedit off, showing the text being composed is left to the input method instead of the
    // page.
    if (WebKitInputMethodContext* input = webkit_web_view_get_input_method_context(view))
        webkit_input_method_context_set_enable_preedit(input, FALSE);
    // This setting belongs to the context, so it reaches the other views that share it as well.
    if (WebKitWebContext* context = webkit_web_view_get_context(view)) {
        // Deprecated in WebKit, still honoured: keep the page's own scrollbars.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        webkit_web_context_set_use_system_appearance_for_scrollbars(context, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!settings)
        return;
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, attributes.back_forward_navigation_gestures);
    // Only ever switched on here: when clipboard is false, WebKit's default stays. The devtools
    // and javascript_disabled settings below also act in one direction only.
    if (attributes.clipboard)
        webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_page_cache(settings, TRUE);
    // Null makes WebKit use its standard user agent.
    webkit_settings_set_user_agent(settings, attributes.user_agent ? attributes.user_agent->c_str() : nullptr);
    if (attributes.devtools)
        webkit_settings_set_enable_developer_extras(settings, TRUE);
    if (attributes.javascript_disabled)
        webkit_settings_set_enable_javascript(settings, FALSE);
}

GObjectPtr<WebKitWebView> new_webkit_view(WebContext& context, ViewAttributes const& attributes, PlatformAttributes const& platform)
{
    auto manager = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    GObjectPtr<WebKitWebsitePolicies> policies;
    if (attributes.autoplay)
        policies = GObjectPtr<WebKitWebsitePolicies>::adopt(webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
    GObject* object;
    // A related view brings its own web context, so "web-context" is passed only in the other
    // branch.
    if (platform.related_view) {
        // A null property name ends the argument list of g_object_new. Without policies the list
        // therefore stops at that place, and the null value after it is never read.
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW,
            "user-content-manager", manager.get(),
            "is-controlled-by-automation", context.allows_automation(),
            "related-view", platform.related_view.get(),
            policies ? "website-policies" : nullptr, policies.get(),
            nullptr));
    } else {
        object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW,
            "user-content-manager", manager.get(),
            "is-controlled-by-automation", context.allows_automation(),
            "web-context", context.context(),
            policies ? "website-policies" : nullptr, policies.get(),
            nullptr));
    }
    return GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(object));
}

void load_initial_page(WebKitWebView* view, ViewAttributes const& attributes)
{
    // A URL wins over HTML when both are set; with neither, nothing is loaded.
    if (attributes.url) {
        if (!attributes.headers) {
            webkit_web_view_load_uri(view, attributes.url->c_str());
            return;
        }
        auto request = GObjectPtr<WebKitURIRequest>::adopt(webkit_uri_request_new(attributes.url->c_str()));
        // WebKit returns null for a request that is not HTTP; such a URL is loaded without the
        // headers.
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request.get())) {
            for (auto const& [name, values] : *attributes.headers) {
                std::string lower(name);
                for (auto& c : lower)
                    c = static_cast<char>(g_ascii_tolower(c));
                // Appending keeps repeated values apart: X-Tag with the values a and b becomes two
                // x-tag entries. A value that is_plain_header_value rejects is sent as an empty
                // string, so the header name still appears.
                for (auto const& value : values)
                    soup_message_headers_append(headers, lower.c_str(), is_plain_header_value(value) ? value.c_str() : "");
            }
        }
        webkit_web_view_load_request(view, request.get());
    } else if (attributes.html) {
        // With a null base URI the document counts as about:blank, so relative links in the HTML
        // have no site to resolve against.
        webkit_web_view_load_html(view, attributes.html->c_str(), nullptr);
    }
}

}

// Rounds halves away from zero and clamps to the range of int32: 2.5 gives 3, -2.5 gives -3 and
// 3e9 gives 2147483647. Converting NaN or an out-of-range double to an integer is undefined
// behaviour, so both cases, infinities included, are settled before the cast.
std::int32_t saturating_round(double value)
{
    if (std::isnan(value))
        return 0;
    double const rounded = std::round(value);
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

// The coordinates count only in a GtkFixed. In a GtkBox the view is packed to expand and fill,
// without padding. The view must have no parent when this is called, which is why reparent_webview
// removes it first.
void put_view_into(GtkWidget* container, GtkWidget* view, std::int32_t x, std::int32_t y)
{
    // The exact type names: subclasses of either are only added.
    char const* type = G_OBJECT_TYPE_NAME(container);
    if (g_strcmp0(type, "GtkFixed") == 0)
        gtk_fixed_put(GTK_FIXED(container), view, x, y);
    else if (g_strcmp0(type, "GtkBox") == 0)
        gtk_box_pack_start(GTK_BOX(container), view, TRUE, TRUE, 0);
    else
        gtk_container_add(GTK_CONTAINER(container), view);
}

// Position and size are separate variants, so one can be physical and the other logical; only
// physical values are divided by the scale. At scale 2, a physical position of (101, 40) with a
// logical size of 300 by 200 gives x 51, y 20, width 300 and height 200. Without bounds the result
// is a 1 by 1 view at the origin.
FixedPlacement fixed_placement(std::optional<ViewRect> const& bounds, int scale_factor)
{
    if (!bounds)
        return { 0, 0, 1, 1 };
    // Raising the factor to at least 1 rules out a division by zero. The double type keeps the
    // fraction for saturating_round.
    double const scale = std::max(scale_factor, 1);
    auto [x, y] = std::visit([&](auto const& p) -> std::pair<double, double> {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, PhysicalPosition>)
            return { p.x / scale, p.y / scale };
        else
            return { p.x, p.y };
    }, bounds->position);
    auto [w, h] = std::visit([&](auto const& s) -> std::pair<double, double> {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, PhysicalSize>)
            return { s.width / scale, s.height / scale };
        else
            return { s.width, s.height };
    }, bounds->size);
    return { saturating_round(x), saturating_round(y), saturating_round(w), saturating_round(h) };
}

// The script queue is a shared pointer because evaluate_script and the flush connected in
// build_webview work on the same one.
ViewHandle::ViewHandle(std::string id, GObjectPtr<WebKitWebView> view, bool in_fixed_parent)
    : m_id(std::move(id))
    , m_view(std::move(view))
    , m_in_fixed_parent(in_fixed_parent)
    , m_pending_scripts(std::make_shared<PendingScripts>())
{
    m_inspector_open = watch_inspector(m_view.get());
}

ViewHandle::~ViewHandle()
{
    // The container holds a reference of its own, so dropping m_view alone would leave the widget
    // in place. Destroying it first takes it out of the container.
    if (m_view)
        gtk_widget_destroy(GTK_WIDGET(m_view.get()));
}

void ViewHandle::evaluate_script(std::string const& script, ScriptResultCallback callback)
{
    evaluate_script_queued(m_view.get(), *m_pending_scripts, script, std::move(callback));
}

WebviewResult<> ViewHandle::add_user_script(InitScript const& script)
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(m_view.get());
    if (!manager)
        return fail(WebviewError::init_script());
    // WebKit expects an array that ends in null. The pointers borrow the strings of the allow
    // list, which stay in place until the script object is made.
    std::vector<char const*> allow;
    for (auto const& pattern : script.allow_list)
        allow.push_back(pattern.c_str());
    allow.push_back(nullptr);
    // An empty allow list is passed as null, which means the script goes into every URL. Injection
    // at document start puts it ahead of the page's own scripts.
    WebKitUserScript* user_script = webkit_user_script_new(script.script.c_str(),
        script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, script.allow_list.empty() ? nullptr : allow.data(), nullptr);
    if (!user_script)
        return fail(WebviewError::init_script());
    // The manager keeps its own reference, so the local one is released right after.
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    return {};
}

WebViewBuilder::WebViewBuilder(std::shared_ptr<WebContext> context)
{
    m_attributes.context = std::move(context);
}

// Has no way to return an error, so the first duplicate is kept in m_error for build to report,
// and the repeated handler is dropped. A name is a duplicate if the context already serves it or
// this builder was given it before. Finding it here means build fails before any view exists,
// rather than at step 17.
void WebViewBuilder::add_custom_protocol(std::string name, SchemeHandler handler)
{
    bool const duplicate = (m_attributes.context && m_attributes.context->is_scheme_registered(name))
        || std::any_of(m_attributes.custom_protocols.begin(), m_attributes.custom_protocols.end(), [&](auto const& entry) { return entry.first == name; });
    if (duplicate) {
        if (!m_error)
            m_error = WebviewError::duplicate_custom_protocol(name);
        return;
    }
    m_attributes.custom_protocols.emplace_back(std::move(name), std::move(handler));
}

// Callable only on an rvalue because it moves the attributes out, which leaves the builder used
// up.
WebviewResult<std::unique_ptr<ViewHandle>> WebViewBuilder::build(GtkWidget* container) &&
{
    if (m_error)
        return fail(std::move(*m_error));
    return build_webview(container, std::move(m_attributes), std::move(m_platform));
}

WebviewResult<std::unique_ptr<ViewHandle>> build_webview(GtkWidget* container, ViewAttributes attributes, PlatformAttributes platform)
{
    // 1. Web context.
    std::shared_ptr<WebContext> context;
    // Incognito wins over a context the caller supplied, which is then not used at all.
    if (attributes.incognito)
        context = WebContext::create_ephemeral();
    else if (attributes.context)
        context = std::move(attributes.context);
    else
        context = WebContext::create_default();

    // 2. Proxy, for every view of the context.
    if (attributes.proxy) {
        // Any kind other than Http gets the socks5 scheme.
        std::string const uri = std::string(attributes.proxy->kind == ProxySetting::Kind::Http ? "http://" : "socks5://")
            + attributes.proxy->host + ":" + attributes.proxy->port;
        if (WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context->context())) {
            WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
            webkit_network_proxy_settings_free(settings);
        }
    }

    // 3. Extensions are found before the first web process starts.
    if (platform.extension_directory)
        context->set_web_extensions_directory(*platform.extension_directory);

    // 4-6. View, background and settings.
    auto view = new_webkit_view(*context, attributes, platform);
    // Transparent wins over a background colour when both are set.
    if (attributes.transparent) {
        GdkRGBA clear { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(view.get(), &clear);
    } else if (attributes.background_color) {
        GdkRGBA const color = background_rgba(*attributes.background_color);
        webkit_web_view_set_background_color(view.get(), &color);
    }
    apply_webview_settings(view.get(), attributes);

    // 7. Signals.
    connect_webview_signals(view.get(), attributes);

    // 8. Page-to-native bridge.
    if (attributes.ipc_handler)
        install_ipc_handler(view.get(), std::move(attributes.ipc_handler));

    // 9. Drag and drop.
    if (attributes.drag_drop_handler)
        connect_drag_drop(view.get(), std::move(attributes.drag_drop_handler));

    // 10. Automation target.
    context->attach_automation(view.get());

    // 11. Container placement.
    bool const in_fixed = g_strcmp0(G_OBJECT_TYPE_NAME(container), "GtkFixed") == 0;
    FixedPlacement placement { 0, 0, 1, 1 };
    if (in_fixed) {
        placement = fixed_placement(attributes.bounds, gtk_widget_get_scale_factor(GTK_WIDGET(view.get())));
        // A GtkFixed sizes its children by their requests, so the bounds become the size request.
        // In other containers the bounds are ignored and no request is made.
        gtk_widget_set_size_request(GTK_WIDGET(view.get()), placement.width, placement.height);
    }
    put_view_into(container, GTK_WIDGET(view.get()), placement.x, placement.y);

    // 13. Id, readable by the scheme handler.
    std::string const id = attributes.id ? *attributes.id : std::to_string(reinterpret_cast<std::intptr_t>(view.get()));
    // The view owns the copied string and frees it with g_free when it is finalised. Without a
    // given id, the address of the view in decimal serves as one, which differs between views
    // alive at the same time.
    g_object_set_data_full(G_OBJECT(view.get()), "webview_id", g_strdup(id.c_str()), g_free);

    // 14-15. Handle and page scripts: the ipc object first.
    auto handle = std::make_unique<ViewHandle>(id, std::move(view), in_fixed);
    // The handle now owns the view and the local pointer has been moved from, so later steps go
    // through handle->webview(). If a TRY fails from here on, the handle is destroyed on return
    // and takes the view out of the container again.
    TRY(handle->add_user_script({ s_ipc_script, true, {} }));
    for (auto const& script : attributes.initialization_scripts)
        TRY(handle->add_user_script(script));

    // 16. Scripts queued before the first commit.
    connect_pending_script_flush(handle->webview(), handle->pending_scripts());

    // 17. Custom schemes.
    for (auto& [name, handler] : attributes.custom_protocols)
        TRY(context->register_custom_scheme(name, std::move(handler)));

    // 18-19. First page, visibility and focus.
    load_initial_page(handle->webview(), attributes);
    // GTK widgets start out hidden, so a view that should not be visible needs no call.
    if (attributes.visible)
        gtk_widget_show_all(GTK_WIDGET(handle->webview()));
    if (attributes.focused)
        gtk_widget_grab_focus(GTK_WIDGET(handle->webview()));
    return handle;
}

}
