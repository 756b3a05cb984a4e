/*
 * Connects a new view to its GTK and WebKit signals and keeps an atomic flag in step with its
 * inspector. build_webview calls connect_webview_signals before the view enters its container; the
 * ViewHandle constructor calls watch_inspector later and keeps the flag, which view_operations.cpp
 * reads and also sets.
 */
#include "webview/view_signals.h"

#include "webview/downloads.h"
#include "webview/navigation.h"
#include "webview/owned_connection.h"
#include "webview/synthetic_mouse_events.h"
#include "webview/webview_builder.h"

#include <gtk/gtk.h>

namespace tovix::webview {

namespace {

void close_cb(WebKitWebView* view, gpointer)
{
    // Destroying the widget takes it out of its container; the object itself lasts as long as the
    // ViewHandle holds its reference.
    gtk_widget_destroy(GTK_WIDGET(view));
}

using FlagShare = std::shared_ptr<std::atomic<bool>>;

gboolean inspector_front_cb(WebKitWebInspector*, gpointer data)
{
    (*static_cast<FlagShare*>(data))->store(true);
    // WebKit still brings the inspector up.
    return FALSE;
}

void inspector_closed_cb(WebKitWebInspector*, gpointer data)
{
    (*static_cast<FlagShare*>(data))->store(false);
}

}

void connect_webview_signals(WebKitWebView* view, ViewAttributes& attributes)
{
    g_signal_connect(view, "close", G_CALLBACK(close_cb), nullptr);
    install_back_forward_buttons(GTK_WIDGET(view));
    // Handlers are moved out one by one, so a ViewAttributes can be wired to one view only.
    if (attributes.title_changed_handler)
        connect_title_handler(view, std::move(attributes.title_changed_handler));
    if (attributes.page_load_handler)
        connect_page_load_handler(view, std::move(attributes.page_load_handler));
    if (attributes.new_window_handler)
        connect_new_window_handler(view, std::move(attributes.new_window_handler));
    if (attributes.navigation_handler)
        connect_navigation_handler(view, std::move(attributes.navigation_handler));
    if (attributes.permission_handler)
        connect_permission_handler(view, std::move(attributes.permission_handler));
    // The view's own context: a view built beside a related one shares its.
    if (attributes.download_started_handler || attributes.download_completed_handler) {
        // One of the two handlers is enough to get here, so the other may be passed on empty.
        connect_download_handlers(webkit_web_view_get_context(view), std::move(attributes.download_started_handler),
            std::move(attributes.download_completed_handler));
    }
}

std::shared_ptr<std::atomic<bool>> watch_inspector(WebKitWebView* view)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view)) {
        // The callbacks read their data as a FlagShare, so both connections and the returned
        // pointer share one atomic.
        connect_owned(inspector, "bring-to-front", G_CALLBACK(inspector_front_cb), flag);
        connect_owned(inspector, "closed", G_CALLBACK(inspector_closed_cb), flag);
    }
    return flag;
}

}
