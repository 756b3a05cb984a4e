#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace tovix::webview {

struct ViewAttributes;

using PageLoadHandler = std::function<void(WebKitLoadEvent, std::string const&)>;
using TitleChangedHandler = std::function<void(std::string const&)>;

// Wires the view's own signals: "close" always destroys the view; then one
// connection per handler that is set, in the order title, page load. Each
// connection owns the handler moved out of `attributes` and frees it with the
// connection. Main thread only.
void connect_webview_signals(WebKitWebView* view, ViewAttributes& attributes);

// The inspector-open flag, kept current by the inspector's "bring-to-front"
// (which still lets WebKit show it) and "closed"; false for a view without an
// inspector.
std::shared_ptr<std::atomic<bool>> watch_inspector(WebKitWebView* view);

}
