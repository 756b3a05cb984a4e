/*
 * Builds the ordered header lists that requests carry and checks the variable values in them for
 * control bytes. Each builder that can fail returns a whole list or the first error, so a caller
 * never gets a partial list. The media builders meet in push_range_or_encoding, which appends one
 * last pair chosen by range_or_encoding_header. No state is kept between calls.
 */
#include "tovix-api/src/auth/headers.h"

namespace tovix::api {

ApiResult<> check_header_value(std::string_view value)
{
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
    // below 0x20 and be refused.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return std::unexpected(ApiError::http("invalid header value: failed to parse header value"));
    }
    return {};
}

ApiResult<HeaderList> standard_headers(DeviceInfo const& device, std::string_view user_agent,
    std::optional<std::string_view> authorization, std::optional<std::string_view> roles)
{
    HeaderList list;
    // Nine is the full list, with both optional pairs present.
    list.reserve(9);
    // Values built from arguments or the device go through here; only the two fixed literals are
    // pushed unchecked.
    auto add_checked = [&](char const* name, std::string value) -> ApiResult<> {
        if (auto checked = check_header_value(value); !checked)
            return checked;
        list.push_back({ name, std::move(value) });
        return {};
    };
    if (authorization) {
        if (auto r = add_checked("authorization", std::string(*authorization)); !r)
            return std::unexpected(r.error());
    }
    if (auto r = add_checked("l-time-zone", device.timezone); !r)
        return std::unexpected(r.error());
    if (roles) {
        if (auto r = add_checked("l-tovix-roles", std::string(*roles)); !r)
            return std::unexpected(r.error());
    }
    // Six fields joined by ';' without escaping, the second fixed: id "a", type 2, RAM "4", screen
    // "1x2" and advertising id "z" give "a;GLOBAL;2;4;1x2;z". The one check below covers all the
    // parts.
    std::string device_header = device.device_id + ";GLOBAL;" + std::to_string(device.device_type) + ";" + device.total_ram + ";"
        + device.screen_resolution + ";" + device.advertising_id;
    if (auto r = add_checked("l-device-info", std::move(device_header)); !r)
        return std::unexpected(r.error());
    list.push_back({ "accept", "application/json" });
    if (auto r = add_checked("user-agent", std::string(user_agent)); !r)
        return std::unexpected(r.error());
    if (auto r = add_checked("l-locale", device.locale); !r)
        return std::unexpected(r.error());
    if (auto r = add_checked("accept-language", device.accept_language); !r)
        return std::unexpected(r.error());
    list.push_back({ "accept-encoding", "gzip" });
    return list;
}

HeaderList apply_header_list(HeaderList const& list)
{
    // Two passes keep the relative order and any duplicates within both groups. The name match is
    // exact, so it relies on lower-case names.
    HeaderList ordered;
    ordered.reserve(list.size());
    for (auto const& pair : list)
        if (pair.name != "accept-encoding")
            ordered.push_back(pair);
    for (auto const& pair : list)
        if (pair.name == "accept-encoding")
            ordered.push_back(pair);
    return ordered;
}

std::optional<HeaderPair> device_info_demand(std::optional<bool> anonymous)
{
    if (!anonymous)
        return std::nullopt;
    // The demand lies in the name; the value is "true" in both cases.
    return HeaderPair { *anonymous ? "requireanondeviceinfo" : "requirerealdeviceinfo", "true" };
}

ApiResult<HeaderPair> range_or_encoding_header(std::optional<std::string_view> range)
{
    // Only an absent range selects gzip; a present but empty one still yields a "range" pair.
    if (!range)
        return HeaderPair { "accept-encoding", "gzip" };
    if (auto checked = check_header_value(*range); !checked)
        return std::unexpected(checked.error());
    return HeaderPair { "range", std::string(*range) };
}

ApiResult<HeaderList> media_header_list(std::optional<std::string_view> range)
{
    return push_range_or_encoding({}, range);
}

ApiResult<HeaderList> push_range_or_encoding(HeaderList list, std::optional<std::string_view> range)
{
    auto pair = range_or_encoding_header(range);
    if (!pair)
        return std::unexpected(pair.error());
    list.push_back(std::move(*pair));
    return list;
}

ApiResult<HeaderList> user_agent_header_list(DeviceInfo const& device, std::optional<std::string_view> range)
{
    std::string agent = build_user_agent(client_identity(), device);
    if (auto checked = check_header_value(agent); !checked)
        return std::unexpected(checked.error());
    // The user agent comes first, then the range or encoding pair.
    return push_range_or_encoding({ { "user-agent", std::move(agent) } }, range);
}

}
