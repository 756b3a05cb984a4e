#pragma once

// The samples of a video time window that the page's decoder needs, as a
// container's planner finds them: where each lies in the file, its times and
// whether it is a key frame, with the decoder's configuration.

#include "src/media/codec_strings.h"

namespace tovix::media {

struct WindowSampleRef {
    std::uint64_t offset; // absolute, in the file
    std::int64_t timestamp_us; // relative to the earliest presentation in the window
    std::uint64_t duration_us;
    std::uint32_t size;
    bool key;
};

struct DecodeWindowPlan {
    std::string codec;
    std::vector<std::uint8_t> description;
    std::vector<WindowSampleRef> samples;
    std::uint64_t lead_us { 0 };
    std::uint32_t coded_width { 0 };
    std::uint32_t coded_height { 0 };
    std::uint16_t rotation { 0 };
};

}
