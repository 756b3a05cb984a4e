#pragma once

// The record kept beside every installed bundle in "hotswap-meta.json".

#include "runtime/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater {

struct HotswapMeta {
    std::string version;
    std::uint64_t sequence { 0 };
    std::string min_binary_version;
    bool confirmed { false };
    std::uint32_t unconfirmed_launch_count { 0 };
    std::optional<std::string> channel;
    std::optional<std::string> installed_with_binary;

    bool operator==(HotswapMeta const&) const = default;
};

[[nodiscard]] Result<HotswapMeta, std::string> read_hotswap_meta(std::string_view text);

// The file text: nine lines, two-space indent, fields in declaration order,
// no line break after the closing brace.
[[nodiscard]] Result<std::string, std::string> write_hotswap_meta(HotswapMeta const&);

}
