#pragma once

#include <functional>
#include <string>
#include <webkit2/webkit2.h>

namespace tovix::webview {

// One message from the page: the view's current URL and the message text.
struct IpcRequest {
    std::string uri;
    std::string body;
};

using IpcHandler = std::function<void(IpcRequest)>;

// The page script that gives the top frame its ipc object.
inline constexpr char const* s_ipc_script = "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function(x) { window.webkit.messageHandlers['ipc'].postMessage(x) } }) })";

// Hears the "ipc" script messages of the view's own content manager and hands
// each one, on the main thread, to `handler`. Messages without a page URL are
// dropped.
void install_ipc_handler(WebKitWebView* view, IpcHandler handler);

}
