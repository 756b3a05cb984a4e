/*
 * Forms the HTTP and WebSocket addresses from the configured origins. An override, when set,
 * replaces both the API and the media origin, and the result passes through normalize_origin, so
 * paths can be appended directly.
 */
#include "tovix-api/src/client/addresses.h"

#include "tovix-api/src/rest/text.h"
#include "tovix/build_settings.h"

namespace tovix::api {

std::string normalize_origin(std::string_view configured)
{
    std::string_view text = trim_unicode(configured);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    if (text.empty())
        return std::string(placeholder_origin);
    return std::string(text);
}

std::string api_base_url()
{
    auto override_origin = build_settings::service_origin_override();
    return normalize_origin(override_origin.empty() ? build_settings::api_origin : override_origin);
}

std::string media_base_url()
{
    auto override_origin = build_settings::service_origin_override();
    return normalize_origin(override_origin.empty() ? build_settings::media_origin : override_origin);
}

std::string websocket_url_for(std::string_view base)
{
    std::string url(base);
    if (url.starts_with("https://"))
        url.replace(0, 8, "wss://");
    else if (url.starts_with("http://"))
        url.replace(0, 7, "ws://");
    return url + "/api/v1" + "/ws";
}

std::string websocket_url()
{
    return websocket_url_for(api_base_url());
}

std::string api_path(std::string_view path)
{
    // The path must bring its own leading '/', as none is added: "/x" gives "/api/v1/x".
    return "/api/v1" + std::string(path);
}

}
