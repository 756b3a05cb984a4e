#pragma once

// Matroska and WebM reading, our own EBML walker: the head (Info, Tracks)
// for the video probe, and the frames of the first video track for the
// decode window. Every element is checked against its parent and the bytes
// there are; bodies are read into memory only for a few small header
// elements (16 MiB at most), and the walk never goes deeper than Segment,
// Cluster, BlockGroup (or Tracks, TrackEntry, Video).

#include "src/media/boxes.h"
#include "src/media/decode_plan.h"
#include "src/media/probe.h"

namespace tovix::media {

inline constexpr char const* matroska_element_too_large_text = "a Matroska header element is too large";
inline constexpr char const* matroska_unknown_size_text = "an element of unknown size";
inline constexpr char const* laced_frames_text = "laced video frames";

// More frames than this in one track make the file unusable for a window.
inline constexpr std::size_t max_matroska_frames = 16'777'216;

namespace ebml {
inline constexpr std::uint32_t Header = 0x1A45DFA3, Segment = 0x18538067, Info = 0x1549A966,
    TimecodeScale = 0x2AD7B1, Duration = 0x4489, Tracks = 0x1654AE6B, TrackEntry = 0xAE, TrackNumber = 0xD7,
    TrackType = 0x83, CodecID = 0x86, CodecPrivate = 0x63A2, DefaultDuration = 0x23E383, Video = 0xE0,
    PixelWidth = 0xB0, PixelHeight = 0xBA, DisplayWidth = 0x54B0, DisplayHeight = 0x54BA, Cluster = 0x1F43B675,
    Timecode = 0xE7, SimpleBlock = 0xA3, BlockGroup = 0xA0, Block = 0xA1, ReferenceBlock = 0xFB,
    SeekHead = 0x114D9B74, Chapters = 0x1043A770, Tags = 0x1254C367, Attachments = 0x1941A469, Cues = 0x1C53BB6B;
}

struct EbmlElement {
    std::uint32_t id;
    std::uint64_t data_start;
    std::optional<std::uint64_t> end; // none: unknown size

    std::uint64_t size() const { return *end - data_start; }
};

struct MatroskaTrack {
    std::uint64_t number { 0 };
    std::string codec_id {};
    std::vector<std::uint8_t> codec_private {};
    std::uint32_t pixel_width { 0 };
    std::uint32_t pixel_height { 0 };
    std::optional<std::uint32_t> display_width {};
    std::optional<std::uint32_t> display_height {};
    std::optional<std::uint64_t> default_duration {};
};

struct MatroskaHead {
    std::uint64_t timecode_scale { 1'000'000 };
    std::optional<double> duration {};
    std::optional<MatroskaTrack> track {};
    std::uint64_t segment_start { 0 };
    std::uint64_t segment_end { 0 };
};

struct MatroskaFrame {
    std::uint64_t offset;
    std::int64_t timestamp;
    std::uint32_t size;
    bool key;
};

[[nodiscard]] Maybe<EbmlElement> read_ebml_element(ByteSource&, std::uint64_t position, std::uint64_t limit);
[[nodiscard]] Result<Bytes> read_element_body(ByteSource&, EbmlElement const&);
[[nodiscard]] Maybe<MatroskaHead> read_matroska_head(ByteSource&, std::uint64_t limit);
std::optional<MatroskaTrack> parse_tracks(ByteView body);
std::optional<MatroskaTrack> parse_track_entry(ByteView body);
// The codec string and the decoder description.
std::optional<std::pair<std::string, Bytes>> matroska_codec(MatroskaTrack const&);

[[nodiscard]] Maybe<VideoProbe> trim_points_matroska(ByteView);
// Absent when the track has more frames than max_frames.
[[nodiscard]] Maybe<std::vector<MatroskaFrame>> read_matroska_frames(ByteSource&, MatroskaHead const&,
    std::size_t max_frames = max_matroska_frames);
[[nodiscard]] Maybe<DecodeWindowPlan> decode_window_matroska(ByteSource&, std::uint64_t start_ms, std::uint64_t max_ms);

}
