#pragma once

// The service addresses requests are formed from.

#include <string>
#include <string_view>

namespace tovix::api {

// Used when a configured origin is empty: no request can reach a real host.
inline constexpr std::string_view placeholder_origin = "https://unconfigured.tovix.invalid";

// Trims white space and every trailing '/'; the placeholder when nothing is left.
std::string normalize_origin(std::string_view configured);

// The API and media origins of this build (test builds may take the fake
// service's origin from the environment).
std::string api_base_url();
std::string media_base_url();

// https -> wss (http -> ws) of the base, then "/api/v1/ws".
std::string websocket_url_for(std::string_view base);
std::string websocket_url();

// "/api/v1" followed by the path.
std::string api_path(std::string_view path);

}
