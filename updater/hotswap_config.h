#pragma once

// The updater's settings, read from the `hotswap` entry of the configuration's
// plugins map. It lives only during set-up; what outlives it is copied into
// the updater state.

#include "runtime/result.h"
#include "updater/hotswap_policies.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater {

using HeaderMap = std::map<std::string, std::string>;

struct HotswapConfig {
    std::optional<std::string> endpoint;
    std::string pubkey;
    std::optional<std::string> channel;
    HeaderMap headers;
    bool require_https { true };
    std::uint32_t max_retries { 3 };
    std::uint64_t max_bundle_size { 536870912 };
    std::uint32_t max_retained_versions { 2 };
    ConfirmationPolicy confirmation_policy { ConfirmationPolicy::single_launch() };
    RollbackPolicy rollback_policy { RollbackPolicy::LatestConfirmed };
    BinaryCachePolicy binary_cache_policy { BinaryCachePolicy::DiscardOnUpgrade };

    bool operator==(HotswapConfig const&) const = default;
};

// Reads an object by keys, or an array by position in the order endpoint,
// pubkey, channel, headers, require_https, max_retries, max_bundle_size,
// max_retained_versions, confirmation_policy, rollback_policy,
// binary_cache_policy. Null counts as absent for every setting but `pubkey`.
[[nodiscard]] Result<HotswapConfig, std::string> read_hotswap_config(nlohmann::json const&);

// The same from text, where a key given twice is also refused.
[[nodiscard]] Result<HotswapConfig, std::string> read_hotswap_config_text(std::string_view);

// The effective settings view: compact {"channel","endpoint","headers"}.
std::string hotswap_config_view(std::optional<std::string> const& channel, std::optional<std::string> const& endpoint,
    HeaderMap const& headers);

}
