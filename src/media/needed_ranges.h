#pragma once

// The byte ranges of a remote MP4 that decoding a time window needs, worked
// out from its moov alone.

#include "src/media/boxes.h"

#include <nlohmann/json.hpp>

namespace tovix::media {

struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;

    auto operator<=>(ByteRange const&) const = default;
};

// Ranges closer than this are fetched as one, to save requests.
inline constexpr std::uint64_t range_merge_gap = 65'536;

// Absent when no window can be formed.
[[nodiscard]] Maybe<std::vector<ByteRange>> needed_ranges(ByteView moov, std::uint64_t file_size,
    std::uint64_t start_ms, std::uint64_t max_ms);
nlohmann::json to_json(std::vector<ByteRange> const&);

}
