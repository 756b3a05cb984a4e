#pragma once

// The size a video shows at: the coded size of the first video track whose
// first sample description gives one, exchanged for a quarter-turned track.

#include "src/media/boxes.h"

#include <utility>

namespace tovix::media {

struct DisplaySize {
    std::uint32_t width;
    std::uint32_t height;
};

// Absent when no video track gives a non-zero size.
[[nodiscard]] Maybe<DisplaySize> video_display_size(ByteSource&, std::vector<BoxSpan> const& moov_children);

}
