#pragma once

// Writes a complete unfragmented MP4: the movie's ftyp, a moov whose sample
// tables are built afresh for the chosen samples, and one mdat holding those
// samples copied from their sources. The tracks are interleaved in chunks of
// at most half a second, in time order: a player that streams the file from
// the front (the web view's does) needs every track's samples together, and
// stalls when one track's data comes whole before the next.
// Also the box encoders the other MP4 code builds boxes with.

#include "src/media/windows.h"

#include <span>

namespace tovix::media {

Bytes write_box(BoxType, ByteView payload);
// version, 0, 0, flags, then the payload.
Bytes write_full_box(BoxType, std::uint8_t version, std::uint8_t flags, ByteView payload);
// A version 0 full box: prefix, first as u32, then each value as u32.
Bytes write_table_box(BoxType, ByteView prefix, std::uint32_t first, std::span<std::uint32_t const> values);

// Where the file goes; the caller flushes it.
class Mp4Output {
public:
    virtual ~Mp4Output() = default;
    [[nodiscard]] virtual Result<> write(ByteView) = 0;
};

// The mdat header for this much sample data: 8 bytes, or 16 with a 64-bit
// size once the box would not fit 32 bits.
Bytes mdat_header(std::uint64_t data_size);
// Whether chunk offsets need 64 bits: the file would reach 4 GiB.
bool needs_co64(std::uint64_t ftyp_length, std::uint64_t moov_length, std::uint64_t mdat_header_length,
    std::uint64_t data_size);

// One track's samples as chunks of the file: how many samples each chunk
// holds, in order, and where each starts.
struct ChunkLayout {
    std::vector<std::uint32_t> sample_counts;
    std::vector<std::uint64_t> offsets;
};

// The moov box, or absent when the inputs cannot make one. One layout per
// entry; renumber numbers the tracks 1, 2, ... in entry order.
std::optional<Bytes> write_sample_tables(Mp4Movie const&, std::span<TrackWindow const> entries,
    std::span<ChunkLayout const> chunks, bool use_co64, bool renumber);

inline constexpr char const* video_ended_early_text = "The video ended early";

// False when the inputs cannot make a file (decided before anything is
// written); an io error ("The video ended early" for a source that ends
// inside a sample).
[[nodiscard]] Result<bool> write_trimmed_mp4(std::span<ByteSource* const> sources, Mp4Movie const&,
    std::span<TrackWindow const> entries, bool renumber, Mp4Output&);

}
