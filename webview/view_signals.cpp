#include "webview/view_signals.h"

#include "webview/webview_builder.h"

#include <gtk/gtk.h>

namespace tovix::webview {

namespace {

template<typename Fn>
struct HandlerBox {
    Fn handler;
};

template<typename Fn>
void release_box_cb(gpointer data, GClosure*)
{
    delete static_cast<HandlerBox<Fn>*>(data);
}

template<typename Fn>
void connect_owned(WebKitWebView* view, char const* signal, GCallback callback, Fn handler)
{
    g_signal_connect_data(view, signal, callback, new HandlerBox<Fn> { std::move(handler) }, release_box_cb<Fn>, GConnectFlags(0));
}

void close_cb(WebKitWebView* view, gpointer)
{
    gtk_widget_destroy(GTK_WIDGET(view));
}

void page_load_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    char const* uri = webkit_web_view_get_uri(view);
    static_cast<HandlerBox<PageLoadHandler>*>(data)->handler(event, uri ? uri : "");
}

void title_cb(WebKitWebView* view, GParamSpec*, gpointer data)
{
    char const* title = webkit_web_view_get_title(view);
    static_cast<HandlerBox<TitleChangedHandler>*>(data)->handler(title ? title : "");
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

void release_flag_cb(gpointer data, GClosure*)
{
    delete static_cast<FlagShare*>(data);
}

}

void connect_webview_signals(WebKitWebView* view, ViewAttributes& attributes)
{
    g_signal_connect(view, "close", G_CALLBACK(close_cb), nullptr);
    if (attributes.title_changed_handler)
        connect_owned(view, "notify::title", G_CALLBACK(title_cb), std::move(attributes.title_changed_handler));
    if (attributes.page_load_handler)
        connect_owned(view, "load-changed", G_CALLBACK(page_load_cb), std::move(attributes.page_load_handler));
}

std::shared_ptr<std::atomic<bool>> watch_inspector(WebKitWebView* view)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view)) {
        g_signal_connect_data(inspector, "bring-to-front", G_CALLBACK(inspector_front_cb), new FlagShare(flag), release_flag_cb, GConnectFlags(0));
        g_signal_connect_data(inspector, "closed", G_CALLBACK(inspector_closed_cb), new FlagShare(flag), release_flag_cb, GConnectFlags(0));
    }
    return flag;
}

}
