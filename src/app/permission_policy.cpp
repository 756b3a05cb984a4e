#include "src/app/permission_policy.h"

#include <string>
#include <webkit2/webkit2.h>

namespace tovix::app {

namespace {

gboolean permission_request_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
{
    auto const* origin = static_cast<std::string const*>(data);
    char const* uri = webkit_web_view_get_uri(view);
    if (permission_allowed(permission_kind(request), uri ? uri : "", *origin))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // Decided here: WebKit applies no default of its own.
    return TRUE;
}

void free_origin_cb(gpointer data, GClosure*)
{
    delete static_cast<std::string*>(data);
}

}

bool is_own_page(std::string_view page_uri, std::string_view app_origin)
{
    if (app_origin.empty() || !page_uri.starts_with(app_origin))
        return false;
    auto rest = page_uri.substr(app_origin.size());
    // The origin must end where the URI's authority ends.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool permission_allowed(PermissionKind kind, std::string_view page_uri, std::string_view app_origin)
{
    if (!is_own_page(page_uri, app_origin))
        return false;
    switch (kind) {
    case PermissionKind::UserMedia:
    case PermissionKind::DeviceInfo:
    case PermissionKind::Geolocation:
        return true;
    case PermissionKind::DisplayCapture:
    case PermissionKind::Notification:
    case PermissionKind::Other:
        return false;
    }
    return false;
}

PermissionKind permission_kind(WebKitPermissionRequest* request)
{
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media))
            return PermissionKind::DisplayCapture;
        if (webkit_user_media_permission_is_for_audio_device(media) || webkit_user_media_permission_is_for_video_device(media))
            return PermissionKind::UserMedia;
        return PermissionKind::Other;
    }
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
        return PermissionKind::DeviceInfo;
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return PermissionKind::Geolocation;
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return PermissionKind::Notification;
    return PermissionKind::Other;
}

void configure_main_view(WebKitWebView* view, std::string_view app_origin)
{
    if (auto* settings = webkit_web_view_get_settings(view))
        webkit_settings_set_enable_webrtc(settings, TRUE);
    g_signal_connect_data(view, "permission-request", G_CALLBACK(permission_request_cb),
        new std::string(app_origin), free_origin_cb, GConnectFlags(0));
}

}
