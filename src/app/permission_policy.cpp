/*
 * Decides what the main web view's page may use and sets the view up for media. Each permission
 * request is sorted into a kind, and the kind is weighed together with the address the view shows
 * at that moment. The answer goes to WebKit inside the signal handler, which holds its own copy of
 * the program's origin. Configuring the view also turns on WebRTC, media streams and a short list
 * of named engine features.
 */
#include "src/app/permission_policy.h"

#include "framework/page_origin.h"
#include "tovix/build_settings.h"

#include <cstdlib>
#include <cstdio>
#include <string>
#include <webkit2/webkit2.h>

namespace tovix::app {

namespace {

char const* kind_name(PermissionKind kind)
{
    switch (kind) {
    case PermissionKind::UserMedia:
        return "user-media";
    case PermissionKind::DisplayCapture:
        return "display-capture";
    case PermissionKind::DeviceInfo:
        return "device-info";
    case PermissionKind::Geolocation:
        return "geolocation";
    case PermissionKind::Notification:
        return "notification";
    case PermissionKind::Other:
        break;
    }
    return "other";
}

// Test builds driven by the end-to-end lane say what was decided, so a test
// can tell the program's answer from one the engine gave by itself.
void trace_decision(PermissionKind kind, std::string_view uri, bool allowed)
{
    if constexpr (build_settings::test_build) {
        if (std::getenv("TOVIX_TRACE_PERMISSIONS")) {
            // The address is a view with its own length, so the length is passed along and no
            // closing zero is relied on.
            std::fprintf(stderr, "[permission] %s for %.*s: %s\n", kind_name(kind), int(uri.size()), uri.data(), allowed ? "allowed" : "denied");
            std::fflush(stderr);
        }
    }
}

gboolean permission_request_cb(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
{
    auto const* origin = static_cast<std::string const*>(data);
    // Read at the time of the request, so a view that has moved to another page is judged by its
    // new address. WebKit gives null when there is none, and that is passed on as empty text.
    char const* uri = webkit_web_view_get_uri(view);
    auto const kind = permission_kind(request);
    bool const allowed = permission_allowed(kind, uri ? uri : "", *origin);
    trace_decision(kind, uri ? uri : "", allowed);
    if (allowed)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // Decided here: WebKit applies no default of its own.
    return TRUE;
}

// Runs when the signal connection is destroyed and frees the origin string that was allocated for
// it.
void free_origin_cb(gpointer data, GClosure*)
{
    delete static_cast<std::string*>(data);
}

}

bool permission_allowed(PermissionKind kind, std::string_view page_uri, std::string_view app_origin)
{
    // The origin comes first: a page outside it is refused even for kinds that the switch below
    // allows.
    if (!framework::is_within_origin(page_uri, app_origin))
        return false;
    switch (kind) {
    case PermissionKind::UserMedia:
    case PermissionKind::DeviceInfo:
    case PermissionKind::Geolocation:
        return true;
    // Refused even to the program's own front end. A new kind belongs in one of these two groups.
    case PermissionKind::DisplayCapture:
    case PermissionKind::Notification:
    case PermissionKind::Other:
        return false;
    }
    // Reached only by a value that is none of the enumerators, which is refused too.
    return false;
}

// Sorts a request by its WebKit type; user media is the one type that needs a closer look, since
// it covers screen, microphone and camera.
PermissionKind permission_kind(WebKitPermissionRequest* request)
{
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // Asked before microphone and camera, so a request that names a display device counts as
        // DisplayCapture, and is refused, whatever else it names.
        if (webkit_user_media_permission_is_for_display_device(media))
            return PermissionKind::DisplayCapture;
        if (webkit_user_media_permission_is_for_audio_device(media) || webkit_user_media_permission_is_for_video_device(media))
            return PermissionKind::UserMedia;
        // User media that names no known device falls to Other, which the policy denies.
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

namespace {

// The page re-encodes videos with WebCodecs and records voice messages from
// the microphone; both are switched on by name, so a WebKit whose defaults
// change keeps them.
constexpr char const* s_media_features[] = { "WebCodecsVideo", "WebCodecsAudio", "MediaRecorder" };

void enable_media_features(WebKitSettings* settings)
{
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // The caller owns this list and its entries belong to it, so it is released only after the
    // loop has finished with them.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        for (char const* name : s_media_features) {
            // Compared by identifier text. A name that this WebKit does not know matches nothing
            // and is passed over without an error.
            if (std::string_view(webkit_feature_get_identifier(feature)) == name)
                webkit_settings_set_feature_enabled(settings, feature, TRUE);
        }
    }
    webkit_feature_list_unref(features);
    // Test builds driven by the end-to-end lane record from WebKit's
    // synthetic microphone and camera; release builds have no such switch.
    if constexpr (build_settings::test_build) {
        // The variable's presence is enough; its value is not looked at, so even "0" turns the
        // mock devices on.
        if (std::getenv("TOVIX_MOCK_CAPTURE_DEVICES"))
            webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
}

}

void configure_main_view(WebKitWebView* view, std::string_view app_origin)
{
    if (auto* settings = webkit_web_view_get_settings(view)) {
        webkit_settings_set_enable_webrtc(settings, TRUE);
        enable_media_features(settings);
    }
    // The handler outlives this call while app_origin is only a view, so the connection gets a
    // string of its own, which free_origin_cb deletes.
    g_signal_connect_data(view, "permission-request", G_CALLBACK(permission_request_cb),
        new std::string(app_origin), free_origin_cb, GConnectFlags(0));
}

}
