#pragma once

#include "webview/gobject_ptr.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <webkit2/webkit2.h>

namespace tovix::webview {

// What the page asked for when it opened a window. Position and size are
// never known here and stay empty.
struct NewWindowInfo {
    GObjectPtr<WebKitWebView> opener;
    std::optional<std::pair<double, double>> position;
    std::optional<std::pair<double, double>> size;
};

// The answer to a new-window request: open a window of this layer's own, let
// WebKit load the page into a view the handler made, or open nothing. A
// supplied view must be made during the handler's call, related to the opener
// (WebKit stops the program on a view made earlier), and kept alive by the
// handler, in a container for instance.
struct NewWindowAllow { };
struct NewWindowUseView {
    GObjectPtr<WebKitWebView> view;
};
struct NewWindowDeny { };
using NewWindowDecision = std::variant<NewWindowAllow, NewWindowUseView, NewWindowDeny>;

enum class PageLoadEvent {
    Started,
    Finished,
};

enum class PermissionKind {
    Microphone,
    Camera,
    Geolocation,
    Notifications,
    // A media-device request for neither a microphone nor a camera.
    OtherMedia,
    PointerLock,
    Other,
};

enum class PermissionDecision {
    Allow,
    Deny,
    // Left to WebKit.
    Default,
};

using NewWindowHandler = std::function<NewWindowDecision(std::string const& url, NewWindowInfo info)>;
// True lets the navigation go on.
using NavigationHandler = std::function<bool(std::string const& url)>;
using PermissionHandler = std::function<PermissionDecision(PermissionKind kind)>;
using TitleChangedHandler = std::function<void(std::string const& title)>;
// `Started` when the load commits, `Finished` when it ends; with the view's
// URL at that moment.
using PageLoadHandler = std::function<void(PageLoadEvent event, std::string const& url)>;

// The answer to one permission request. A request for a microphone and a
// camera asks for the microphone first; a microphone denied ends it there.
PermissionDecision decide_user_media(bool audio, bool video, PermissionHandler const& handler);

// Each connects one handler to the view's signal and owns it for the life of
// the connection. Main thread only.
void connect_new_window_handler(WebKitWebView* view, NewWindowHandler handler);
void connect_navigation_handler(WebKitWebView* view, NavigationHandler handler);
void connect_permission_handler(WebKitWebView* view, PermissionHandler handler);
void connect_title_handler(WebKitWebView* view, TitleChangedHandler handler);
void connect_page_load_handler(WebKitWebView* view, PageLoadHandler handler);

}
