/*
 * Carries script messages from a page to one IpcHandler. install_ipc_handler hangs a heap closure
 * on the view's content manager; each message is paired with the view's URL at that moment and
 * passed on synchronously, and the closure is freed when the signal connection goes.
 */
#include "webview/ipc_bridge.h"

namespace tovix::webview {

namespace {

struct BridgeClosure {
    WebKitWebView* view;
    IpcHandler handler;
};

void script_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
{
    auto* closure = static_cast<BridgeClosure*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value)
        return;
    char const* uri = webkit_web_view_get_uri(closure->view);
    // A view without a URL yet has no page to answer to.
    if (!uri || !*uri)
        return;
    // The URL is parsed only as a check: the request carries the original string, and a message
    // whose URL GLib rejects is dropped.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed)
        return;
    g_uri_unref(parsed);
    char* text = jsc_value_to_string(value);
    IpcRequest request { uri, text ? text : "" };
    g_free(text);
    closure->handler(std::move(request));
}

void release_closure_cb(gpointer data, GClosure*)
{
    auto* closure = static_cast<BridgeClosure*>(data);
    g_object_unref(closure->view);
    delete closure;
}

}

void install_ipc_handler(WebKitWebView* view, IpcHandler handler)
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_assert(manager && "WebView does not have UserContentManager");
    g_object_ref(manager);
    auto* closure = new BridgeClosure { static_cast<WebKitWebView*>(g_object_ref(view)), std::move(handler) };
    // Connected before the name is registered, so that no message can arrive with nobody
    // listening.
    g_signal_connect_data(manager, "script-message-received", G_CALLBACK(script_message_cb), closure, release_closure_cb, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(manager, "ipc");
    g_object_unref(manager);
}

}
