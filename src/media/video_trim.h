#pragma once

// The three files the edit step can make: a trimmed copy of a staged MP4,
// the same with its picture replaced by the page's re-encoding, and a new
// MP4 of the page's re-encoded chunks alone. Each answers like the writer:
// true when the file was written, false when the inputs cannot make one.

#include "src/media/mp4_writer.h"
#include "src/media/video_edit.h"

namespace tovix::media {

// The page's encoding with its configuration records decoded.
struct ChunkVideo {
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
    Bytes avcc {};
    std::vector<ChunkSpec> chunks {};
};

struct ChunkAudio {
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 0 };
    Bytes config {};
    std::vector<ChunkSpec> chunks {};
};

// Keeps the source's ftyp, mvhd (but its duration) and track IDs.
[[nodiscard]] Result<bool> copy_trimmed_mp4(ByteSource& source, std::uint64_t start_ms, std::uint64_t max_ms, Mp4Output&);
// The re-encoded video as track 1, then the source's sound in its window.
[[nodiscard]] Result<bool> replace_trimmed_video(ByteSource& source, ByteSource& chunk_file, std::uint64_t start_ms,
    std::uint64_t max_ms, ChunkVideo const&, Mp4Output&);
// Video as track 1 and, with audio, sound as track 2, on a 1000 Hz movie.
[[nodiscard]] Result<bool> write_mp4_from_chunks(ByteSource& chunk_file, ChunkVideo const&,
    std::optional<ChunkAudio> const&, Mp4Output&);

}
