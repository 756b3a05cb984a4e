#pragma once

// The encoded video samples of a time window of a staged file, in batches
// that fit a byte budget, with what the page's decoder must be configured
// with. MP4 files are planned from their movie box, Matroska files by
// scanning their clusters.

#include "src/media/decode_plan.h"
#include "src/media/windows.h"

#include <filesystem>

namespace tovix::media {

// One sample larger than this is refused rather than read whole: a sample
// size is a 32-bit field, and a hostile file would otherwise cost a 4 GiB
// buffer.
inline constexpr std::uint32_t max_window_sample_bytes = 268'435'456;
inline constexpr char const* sample_too_large_text = "a video sample is too large";

struct EncodedVideoSample {
    Bytes data;
    std::int64_t timestamp_us;
    std::uint64_t duration_us;
    bool key;
};

struct VideoDecoderConfig {
    std::string codec;
    Bytes description;
    std::uint32_t coded_width;
    std::uint32_t coded_height;
    std::uint16_t rotation;
    std::int64_t lead_us;
    std::uint64_t total;
    std::vector<EncodedVideoSample> samples;
};

struct WindowRequest {
    std::uint64_t start_ms;
    std::uint64_t max_ms;
    std::uint64_t from;
    std::uint64_t max_bytes;
};

std::vector<WindowSampleRef> window_sample_refs(SampleWindow const&, std::uint32_t timescale);
[[nodiscard]] Maybe<DecodeWindowPlan> decode_window_mp4(ByteSource&, std::uint64_t start_ms, std::uint64_t max_ms);
[[nodiscard]] Result<bool> is_matroska_file(ByteSource&);
// Plans the window and reads the batch from the file at path.
[[nodiscard]] Maybe<VideoDecoderConfig> read_decode_window(std::filesystem::path const&, WindowRequest const&);

// Nil for no window, else the configuration map with its batch.
Bytes decode_window_msgpack(std::optional<VideoDecoderConfig> const&);

}
