/*
 * Turns the updater's JSON settings into a HotswapConfig and renders the effective settings back
 * to JSON for the page. Reading starts from the struct's defaults. The object form and the array
 * form both feed the same `take` step, which deals with null and notes the public key, and then
 * read_setting, which converts the value by its name. The first failure ends the read with its
 * text, and no partly filled configuration is returned.
 */
#include "updater/hotswap_config.h"

#include "updater/strict_json.h"

#include <array>

namespace tovix::updater {

namespace {

// The order is part of the format: an array's element at index 1 is the pubkey because that name
// stands at index 1 here. A new name also needs a branch in read_setting, which otherwise skips it
// silently, and a new count in the "at most 11" message.
constexpr std::array<char const*, 11> s_setting_names {
    "endpoint",
    "pubkey",
    "channel",
    "headers",
    "require_https",
    "max_retries",
    "max_bundle_size",
    "max_retained_versions",
    "confirmation_policy",
    "rollback_policy",
    "binary_cache_policy",
};

// Accepts the text "single_launch" or an object such as
// {"grace_period":{"max_unconfirmed_launches":3}}. The variant with content cannot be written as
// plain text, nor the one without content as an object; each mix-up has its own message. An object
// with no key or with several falls through to the last error.
Result<ConfirmationPolicy, std::string> read_confirmation_policy(nlohmann::json const& value)
{
    if (value.is_string()) {
        auto name = value.get<std::string>();
        if (name == "single_launch")
            return ConfirmationPolicy::single_launch();
        if (name == "grace_period")
            return fail(std::string("invalid type: unit variant, expected struct variant ConfirmationPolicy::grace_period"));
        return fail("unknown variant `" + name + "`, expected `single_launch` or `grace_period`");
    }
    if (value.is_object() && value.size() == 1) {
        auto const& [name, content] = *value.items().begin();
        if (name == "grace_period") {
            if (!content.is_object())
                return fail(std::string("invalid type for `grace_period`: expected an object"));
            auto const* max = json_member(content, "max_unconfirmed_launches");
            if (!max)
                return fail(std::string("missing field `max_unconfirmed_launches`"));
            return ConfirmationPolicy::grace_period(TRY(json_as_u32(*max, "max_unconfirmed_launches")));
        }
        if (name == "single_launch")
            return fail(std::string("invalid type: unit variant `single_launch` written with content"));
        return fail("unknown variant `" + name + "`, expected `single_launch` or `grace_period`");
    }
    return fail(std::string("invalid type for `confirmation_policy`: expected a string or an object with one key"));
}

// Looks the text up by exact, case-sensitive comparison in a table whose size is deduced from the
// argument, so a new variant needs only a table row and the matching array size. The key serves
// the error texts alone.
template<typename Enum, std::size_t N>
Result<Enum, std::string> read_unit_enum(nlohmann::json const& value, std::string_view key,
    std::array<std::pair<char const*, Enum>, N> const& variants)
{
    if (!value.is_string())
        return fail("invalid type for `" + std::string(key) + "`: expected a string");
    auto name = value.get<std::string>();
    for (auto const& [variant, result] : variants) {
        if (name == variant)
            return result;
    }
    return fail("unknown variant `" + name + "` for `" + std::string(key) + "`");
}

Result<HeaderMap, std::string> read_headers(nlohmann::json const& value)
{
    if (!value.is_object())
        return fail(std::string("invalid type for `headers`: expected an object"));
    // Collected apart from the configuration, so the setting is assigned only when every value has
    // been read as text.
    HeaderMap headers;
    for (auto const& [name, header_value] : value.items())
        headers[name] = TRY(json_as_text(header_value, "headers"));
    return headers;
}

constexpr std::array<std::pair<char const*, RollbackPolicy>, 3> s_rollback_variants { {
    { "latest_confirmed", RollbackPolicy::LatestConfirmed },
    { "immediate_previous_confirmed", RollbackPolicy::ImmediatePreviousConfirmed },
    { "embedded_only", RollbackPolicy::EmbeddedOnly },
} };

constexpr std::array<std::pair<char const*, BinaryCachePolicy>, 3> s_binary_cache_variants { {
    { "keep_compatible", BinaryCachePolicy::KeepCompatible },
    { "discard_on_upgrade", BinaryCachePolicy::DiscardOnUpgrade },
    { "never_discard", BinaryCachePolicy::NeverDiscard },
} };

// `value` is the setting's JSON value, never null here.
Result<void, std::string> read_setting(HotswapConfig& config, std::string_view key, nlohmann::json const& value)
{
    // Each branch converts before it assigns, so a failed value leaves its field untouched. A key
    // without a branch counts as success; the callers pass names from s_setting_names only.
    if (key == "endpoint") {
        config.endpoint = TRY(json_as_text(value, key));
    } else if (key == "pubkey") {
        config.pubkey = TRY(json_as_text(value, key));
    } else if (key == "channel") {
        config.channel = TRY(json_as_text(value, key));
    } else if (key == "headers") {
        config.headers = TRY(read_headers(value));
    } else if (key == "require_https") {
        config.require_https = TRY(json_as_bool(value, key));
    } else if (key == "max_retries") {
        config.max_retries = TRY(json_as_u32(value, key));
    } else if (key == "max_bundle_size") {
        config.max_bundle_size = TRY(json_as_u64(value, key));
    } else if (key == "max_retained_versions") {
        config.max_retained_versions = TRY(json_as_u32(value, key));
    } else if (key == "confirmation_policy") {
        config.confirmation_policy = TRY(read_confirmation_policy(value));
    } else if (key == "rollback_policy") {
        config.rollback_policy = TRY(read_unit_enum(value, key, s_rollback_variants));
    } else if (key == "binary_cache_policy") {
        config.binary_cache_policy = TRY(read_unit_enum(value, key, s_binary_cache_variants));
    }
    return {};
}

}

Result<HotswapConfig, std::string> read_hotswap_config(nlohmann::json const& value)
{
    HotswapConfig config;
    bool has_pubkey = false;
    // Null is sorted out here so that read_setting never sees it. A null "max_retries" keeps the
    // default 3, whereas a null "pubkey" is an error, since that setting has no usable default.
    auto take = [&](std::string_view key, nlohmann::json const& setting) -> Result<void, std::string> {
        if (key == "pubkey") {
            if (setting.is_null())
                return fail(std::string("invalid type for `pubkey`: found null, expected a string"));
            has_pubkey = true;
        }
        if (setting.is_null())
            return {};
        return read_setting(config, key, setting);
    };

    if (value.is_object()) {
        // Walking the known names instead of the object's own keys ignores unknown keys and fixes
        // which error is reported: with both "channel" and "max_retries" malformed, "channel" is
        // named.
        for (auto const* name : s_setting_names) {
            if (auto const* setting = json_member(value, name))
                TRY(take(name, *setting));
        }
    } else if (value.is_array()) {
        // The bound keeps the index into s_setting_names in range. A shorter array is fine: [null,
        // "k"] sets the pubkey and leaves the other ten settings at their defaults.
        if (value.size() > s_setting_names.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected at most 11 settings");
        for (std::size_t i = 0; i < value.size(); ++i)
            TRY(take(s_setting_names[i], value[i]));
    } else {
        return fail(std::string("invalid type: expected an object or an array"));
    }
    // Reached by an object without the key and by an array of fewer than two elements.
    if (!has_pubkey)
        return fail(std::string("missing field `pubkey`"));
    return config;
}

Result<HotswapConfig, std::string> read_hotswap_config_text(std::string_view text)
{
    // Parsing and reading share one error type, so TRY passes a syntax error on unchanged.
    return read_hotswap_config(TRY(parse_strict_json(text)));
}

std::string hotswap_config_view(std::optional<std::string> const& channel, std::optional<std::string> const& endpoint,
    HeaderMap const& headers)
{
    // Built by hand so the keys keep their order; nlohmann sorts object keys.
    auto json_or_null = [](std::optional<std::string> const& text) {
        // With the replace handler, bytes that are not valid UTF-8 become the replacement
        // character; the default handler would throw.
        return text ? nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                    : std::string("null");
    };
    // Must start as an explicit object: a default-constructed value is null, and an empty header
    // map would then print null instead of {}.
    nlohmann::json header_object = nlohmann::json::object();
    for (auto const& [name, value] : headers)
        header_object[name] = value;
    // Channel "beta" with no endpoint and no headers gives
    // {"channel":"beta","endpoint":null,"headers":{}}.
    return "{\"channel\":" + json_or_null(channel) + ",\"endpoint\":" + json_or_null(endpoint)
        + ",\"headers\":" + header_object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

}
