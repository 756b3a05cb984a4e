#pragma once

// What the main web view may be given when its page asks: only what the
// page's features use, and only while the view shows the program's own
// front end.

#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;

namespace tovix::app {

enum class PermissionKind {
    UserMedia,       // microphone and/or camera capture
    DisplayCapture,  // the screen
    DeviceInfo,      // the names of cameras and microphones
    Geolocation,
    Notification,
    Other,           // pointer lock, key systems, website data, clipboard, unknown
};

// `page_uri` is what the view shows; `app_origin` the origin the front end
// is served from ("tovix://localhost").
bool permission_allowed(PermissionKind kind, std::string_view page_uri, std::string_view app_origin);

PermissionKind permission_kind(WebKitPermissionRequest* request);

// Switches WebRTC on in the view and connects the handler that decides every
// permission request of the view itself. Main thread.
void configure_main_view(WebKitWebView* view, std::string_view app_origin);

}
