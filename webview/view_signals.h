#pragma once

#include <atomic>
#include <memory>
#include <webkit2/webkit2.h>

namespace tovix::webview {

struct ViewAttributes;

// Wires the view's signals: "close" always destroys the view and the back and
// forward mouse buttons always become page events; then one connection per
// handler that is set, in the order title, page load, new window, navigation,
// permission, and last the downloads on the view's web context (heard by
// every view of that context that set download handlers). Each connection
// owns the handler moved out of `attributes`. Main thread only.
void connect_webview_signals(WebKitWebView* view, ViewAttributes& attributes);

// The inspector-open flag, kept current by the inspector's "bring-to-front"
// (which still lets WebKit show it) and "closed"; false for a view without an
// inspector.
std::shared_ptr<std::atomic<bool>> watch_inspector(WebKitWebView* view);

}
