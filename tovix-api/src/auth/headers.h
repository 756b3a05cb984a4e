#pragma once

// The standard request headers in their exact order, the device-information
// demand and the header builders of media requests.

#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/rest/api_error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::api {

struct HeaderPair {
    std::string name;
    std::string value;

    bool operator==(HeaderPair const&) const = default;
};

using HeaderList = std::vector<HeaderPair>;

// Refuses bytes 0-8, 10-31 and 127 (tab and bytes from 128 up pass) with
// Http "invalid header value: failed to parse header value".
ApiResult<> check_header_value(std::string_view value);

// authorization?, l-time-zone, l-tovix-roles?, l-device-info, accept,
// user-agent, l-locale, accept-language, accept-encoding.
ApiResult<HeaderList> standard_headers(DeviceInfo const&, std::string_view user_agent,
    std::optional<std::string_view> authorization, std::optional<std::string_view> roles);

// The order in which a list goes onto a request: every pair but
// "accept-encoding" first, then the "accept-encoding" pairs.
HeaderList apply_header_list(HeaderList const&);

// absent -> none; true -> requireanondeviceinfo; false -> requirerealdeviceinfo.
std::optional<HeaderPair> device_info_demand(std::optional<bool> anonymous);

// ("range", range) or, without a range, ("accept-encoding", "gzip").
ApiResult<HeaderPair> range_or_encoding_header(std::optional<std::string_view> range);
ApiResult<HeaderList> media_header_list(std::optional<std::string_view> range);
ApiResult<HeaderList> push_range_or_encoding(HeaderList list, std::optional<std::string_view> range);
ApiResult<HeaderList> user_agent_header_list(DeviceInfo const&, std::optional<std::string_view> range);

}
