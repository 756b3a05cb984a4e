#pragma once

// What the page needs to know of a video before it trims it: duration,
// keyframes, display size, whether it is H.264 with AAC, and the sample bytes
// per second. Read from the head of the file (through its moov).

#include "src/media/boxes.h"
#include "src/media/sample_tables.h"

#include <nlohmann/json.hpp>
#include <string>

namespace tovix::media {

struct VideoProbe {
    std::uint64_t duration_ms { 0 };
    std::vector<std::uint64_t> keyframes_ms {};
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    bool compatible { false };
    std::string container {};
    std::vector<std::uint64_t> bytes_by_second {};
};

// The per-second table ends at 7 days: sample times beyond that make the
// sizes unreadable rather than a table of billions of seconds.
inline constexpr std::uint64_t max_bytes_by_second = 604'800;

// Chooses the container by the first bytes; absent when no usable video.
[[nodiscard]] Maybe<VideoProbe> probe_video_bytes(ByteView);
[[nodiscard]] Maybe<VideoProbe> trim_points_mp4(ByteView);
nlohmann::ordered_json to_json(VideoProbe const&);

bool is_avc_sample_entry(ByteView stsd);
bool is_aac_sample_entry(ByteView stsd);
std::vector<std::uint64_t> keyframe_times_ms(std::vector<Mp4Sample> const&, std::uint32_t timescale);

}
