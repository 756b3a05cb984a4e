#pragma once

// MP4 tracks made from the page's own H.264 and AAC encoding: samples that
// point into the staged chunk file (video frames from byte 0, then the audio
// frames), and the fixed headers of new tracks and of a new movie.

#include "src/media/movie.h"
#include "src/media/video_edit.h"

#include <span>

namespace tovix::media {

inline constexpr std::uint32_t reencoded_video_timescale = 90'000;

// The fixed payloads (after the box header) of new movies and tracks; a
// new movie's ftyp is default_ftyp().
Bytes new_mvhd_payload(std::uint32_t timescale);
Bytes new_tkhd_payload(std::uint32_t width, std::uint32_t height);
Bytes new_mdhd_payload(std::uint32_t timescale);
// Whole boxes.
Bytes new_hdlr_box(BoxType handler);
Bytes new_vmhd_box();
Bytes new_smhd_box();
Bytes new_dinf_box();

// One MPEG-4 descriptor: tag, the length in 7-bit groups, the payload.
Bytes write_esds_descriptor(std::uint8_t tag, ByteView payload);

// Absent without chunks, when the first is no key frame, or for a frame
// duration of 2^32 ticks or more.
std::optional<Mp4Track> write_video_sample_entry(std::uint32_t width, std::uint32_t height, ByteView avcc,
    std::span<ChunkSpec const> chunks);
// `base` is where the first audio frame starts in the chunk file. Absent
// without chunks, with sample rate 0 or an empty config.
std::optional<Mp4Track> write_sound_sample_entry(std::uint32_t sample_rate, std::uint16_t channels, ByteView config,
    std::span<ChunkSpec const> chunks, std::uint64_t base);

}
