#pragma once

// The in-memory model of an MP4 movie: its video and sound tracks with their
// complete sample tables. The model owns its bytes; windows borrow from it.

#include "src/media/boxes.h"
#include "src/media/sample_tables.h"

namespace tovix::media {

struct Mp4Track {
    Bytes tkhd {}; // payload
    Bytes mdhd {}; // payload
    Bytes hdlr {}; // whole box, re-encoded
    std::vector<Bytes> minf_boxes {}; // every minf child but stbl, re-encoded
    Bytes stsd {}; // whole box, re-encoded
    std::vector<Mp4Sample> samples {};
    BoxType handler { 0 };
    std::uint32_t timescale { 1 };
};

struct Mp4Movie {
    Bytes ftyp {}; // whole box
    Bytes mvhd {}; // payload
    std::uint32_t timescale { 1 };
    std::vector<Mp4Track> tracks {};
};

struct TrackTimes {
    std::uint32_t timescale;
    std::vector<Mp4Sample> samples;
};

// The sample table box of an mdia (mdia/minf/stbl), absent when either is missing.
[[nodiscard]] Maybe<BoxSpan> find_stbl(ByteSource&, BoxSpan const& mdia);
// The handler type of an mdia's hdlr, absent without one of 12 bytes or more.
[[nodiscard]] Maybe<BoxType> read_handler(ByteSource&, BoxSpan const& mdia);
// The timescale of an mvhd or mdhd payload; absent when short or 0.
std::optional<std::uint32_t> header_timescale(ByteView payload);
[[nodiscard]] Maybe<TrackTimes> read_sample_times(ByteSource&, BoxSpan const& mdia, SampleBudget&);
// Fills offsets and sizes of samples from the stbl children.
[[nodiscard]] Result<bool> read_samples(ByteSource&, std::vector<BoxSpan> const& stbl_children,
    std::vector<Mp4Sample>& samples, std::uint64_t file_length);
// file_length bounds the sample offsets: the source's own length for a file,
// the length of the file the bytes came from for a buffer.
[[nodiscard]] Maybe<Mp4Movie> read_movie(ByteSource&, std::uint64_t file_length);
// The tkhd matrix turns the picture by 90 or 270 degrees.
[[nodiscard]] Result<bool> is_quarter_turned(ByteSource&, BoxSpan const& trak);

Bytes default_ftyp();

}
