#pragma once

// The samples that cover a time window: the video run from a keyframe, and
// the sound samples that fall inside it. Windows borrow from the movie.

#include "src/media/movie.h"

#include <span>

namespace tovix::media {

struct SampleWindow {
    std::span<Mp4Sample const> samples; // starts on a sync sample, never empty
    std::uint64_t start; // decode time of the first sample
    std::uint64_t lead; // how far the wanted start lies after start
    std::uint64_t end; // decode time plus duration of the last sample
};

struct TrackWindow {
    Mp4Track const* track;
    std::span<Mp4Sample const> samples;
    std::size_t source;
    std::uint64_t lead;
};

std::optional<SampleWindow> select_video_window(Mp4Track const&, std::uint64_t start_ms, std::uint64_t max_ms);
std::vector<TrackWindow> select_audio_windows(Mp4Movie const&, Mp4Track const& video, SampleWindow const&,
    std::size_t source);

}
