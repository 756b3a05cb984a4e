#pragma once

// The two JSON bodies the client writes itself: compact, keys in byte order.

#include "tovix-api/src/rest/api_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

struct RefreshBody {
    std::string refresh_token;
    std::optional<std::string> geohash;
};

// {"geohash":null|"...","refreshToken":"..."}
ApiResult<std::string> refresh_request_body(RefreshBody const&);

// {"keyId":"...","publicKey":"...","signature":"..."}
ApiResult<std::string> device_key_body(std::string_view public_key, std::string_view key_id, std::string_view signature);

}
