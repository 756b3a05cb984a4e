/*
 * Plain data filled from the endpoint's JSON, of which activation uses the version and the
 * sequence.
 */
#pragma once

// The update endpoint's answer: one announced front-end bundle.

#include "runtime/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater {

struct HotswapManifest {
    std::string version;
    // Names the version's directory, as 7 does for "seq-7".
    std::uint64_t sequence { 0 };
    std::string url;
    std::string signature;
    std::string min_binary_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // None means that the endpoint did not say, which stays distinct from false.
    std::optional<bool> mandatory;
    std::optional<std::uint64_t> bundle_size;

    bool operator==(HotswapManifest const&) const = default;
};

[[nodiscard]] Result<HotswapManifest, std::string> read_hotswap_manifest(std::string_view bytes);

}
