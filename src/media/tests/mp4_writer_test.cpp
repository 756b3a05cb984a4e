// The MP4 writer and the tracks made from re-encoded chunks: the fixed boxes
// byte for byte, the sample tables they get, and real files checked by
// ffmpeg (a trim plays from the cut, with the expected duration).

#include "src/media/chunk_tracks.h"
#include "src/media/mp4_writer.h"
#include "src/media/tests/media_tools.h"
#include "src/media/tests/mp4_builder.h"
#include "src/media/video_trim.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tovix;
using namespace tovix::media;
using namespace tovix::media::test;

namespace {

// Keeps the written bytes in memory, so that a test can parse them again and index them by the
// sample offsets the parsed movie reports.
class BytesOutput final : public Mp4Output {
public:
    Result<> write(ByteView bytes) override
    {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    Bytes data;
};

// The first box of the type on the path below the top level, e.g.
// {"moov", "trak", "mdia"}; absent when any is missing.
std::optional<BoxSpan> box_at(ByteView bytes, std::vector<std::string> const& path, std::size_t nth_trak = 0)
{
    // Each path step narrows the range to the content of the box just found. A step looks at
    // direct children only, so the path has to name every level in between.
    BufferSource source(bytes);
    std::uint64_t start = 0, end = bytes.size();
    std::optional<BoxSpan> found;
    for (auto const& type : path) {
        // The type is read as four raw characters, so a path entry needs at least four of them.
        BoxType wanted = be32(reinterpret_cast<std::uint8_t const*>(type.data()));
        auto children = MUST(list_boxes(source, start, end));
        // The index applies to the trak step alone; on other levels the first box of the type is
        // taken.
        std::size_t skip = type == "trak" ? nth_trak : 0;
        // Cleared at every level, as otherwise a missing child would return its parent's span.
        found.reset();
        for (auto const& child : children) {
            // The count drops only on boxes of the wanted type, because && stops before skip-- for
            // the others. With nth_trak 1 the first trak sees 1 and lowers it to 0, and the second
            // one matches.
            if (child.type == wanted && skip-- == 0) {
                found = child;
                break;
            }
        }
        if (!found)
            return std::nullopt;
        start = found->content_start;
        end = found->end;
    }
    return found;
}

// The payload starts after the box header, so in a full box byte 0 is the version and the fields
// start at byte 4. The field offsets in the tests below count from there.
Bytes payload_of(ByteView bytes, BoxSpan const& span)
{
    return Bytes(bytes.begin() + span.content_start, bytes.begin() + span.end);
}

// Chunks of 10 bytes in the order given. Only the first is a key chunk, since the list is empty
// just while that one is being built.
std::vector<ChunkSpec> chunks_at(std::initializer_list<std::int64_t> times_us)
{
    std::vector<ChunkSpec> chunks;
    for (auto t : times_us)
        chunks.push_back({ 10, t, chunks.empty() });
    return chunks;
}

}

// The numbers are byte positions in version 0 boxes: in mvhd the timescale is at 12 and the next
// track ID at 96, and in tkhd the width is at 76 and the height at 80.
TEST(ChunkTracks, FixedBoxes)
{
    EXPECT_EQ(new_mvhd_payload(1000).size(), 100u);
    EXPECT_EQ(be32(new_mvhd_payload(1000).data() + 12), 1000u);
    EXPECT_EQ(be32(new_mvhd_payload(1000).data() + 96), 1u);
    auto tkhd = new_tkhd_payload(1920, 1080);
    ASSERT_EQ(tkhd.size(), 84u);
    // Sizes are 16.16 fixed point, so 1920 is 0x0780 followed by two zero bytes.
    EXPECT_EQ(Bytes(tkhd.begin() + 76, tkhd.end()), (Bytes { 0x07, 0x80, 0, 0, 0x04, 0x38, 0, 0 }));
    EXPECT_EQ(tkhd[3], 3);
    // Only the low 16 bits of a width fit the integer half: 65,538 comes out as 2.
    EXPECT_EQ(be32(new_tkhd_payload(65'536 + 2, 0).data() + 76), 2u << 16);
    auto mdhd = new_mdhd_payload(90'000);
    ASSERT_EQ(mdhd.size(), 24u);
    // The language is three letters of five bits each: u, n, d are 21, 14 and 4, which pack to
    // 0x55C4.
    EXPECT_EQ(Bytes(mdhd.begin() + 20, mdhd.begin() + 22), (Bytes { 0x55, 0xC4 }));
    auto hdlr = new_hdlr_box("vide"_box);
    // 32 bytes of header and fixed fields, then the 12 letters of the name and its closing zero
    // make 45.
    ASSERT_EQ(hdlr.size(), 45u);
    EXPECT_EQ(std::string(hdlr.begin() + 32, hdlr.end()), std::string("VideoHandler") + '\0');
    EXPECT_EQ(new_hdlr_box("soun"_box).size(), 45u);
    EXPECT_EQ(new_vmhd_box(), (Bytes { 0, 0, 0, 20, 'v', 'm', 'h', 'd', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(new_smhd_box().size(), 16u);
    // The one reference is a url entry with flag 1 and no address, which says that the media lies
    // in the same file. The sizes add up as 8 for dinf, 16 for dref and 12 for the entry.
    EXPECT_EQ(new_dinf_box(), boxes("dinf", { full_box("dref", 0, cat({ u32(1), Bytes { 0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1 } })) }));
    EXPECT_EQ(new_dinf_box().size(), 36u);

    struct Length {
        std::size_t payload;
        Bytes header;
    };
    // Descriptor lengths carry seven bits a byte, with the high bit set on all but the last. 127
    // still fits one byte; 300 is 2 * 128 + 44, hence 0x82, 0x2C.
    for (auto const& [payload, header] : { Length { 127, { 5, 0x7F } }, Length { 128, { 5, 0x81, 0x00 } }, Length { 300, { 5, 0x82, 0x2C } },
             Length { 0, { 5, 0 } } }) {
        auto descriptor = write_esds_descriptor(5, Bytes(payload, 0xAA));
        EXPECT_EQ(Bytes(descriptor.begin(), descriptor.begin() + header.size()), header) << payload;
        EXPECT_EQ(descriptor.size(), header.size() + payload) << payload;
    }
}

// The chunks carry presentation times only, so decode times have to be derived: the same times in
// ascending order, handed out in stored order. At 90 kHz the four times are 0, 9000, 2999 and 5999
// ticks, with fractions cut.
TEST(ChunkTracks, VideoSamplesFromChunkTimes)
{
    // Frames stored in decode order, presented reordered.
    auto track = write_video_sample_entry(1920, 1080, Bytes { 1, 2, 3 }, chunks_at({ 0, 100'000, 33'333, 66'666 }));
    ASSERT_TRUE(track);
    std::vector<std::uint64_t> decode, offsets;
    std::vector<std::int64_t> composition;
    std::vector<std::uint32_t> durations;
    for (auto const& s : track->samples) {
        decode.push_back(s.decode_time);
        composition.push_back(s.composition_offset);
        durations.push_back(s.duration);
        offsets.push_back(s.offset);
    }
    EXPECT_EQ(decode, (std::vector<std::uint64_t> { 0, 2999, 5999, 9000 }));
    // Presentation minus decode time for each sample: the second one is shown at 9000 and decoded
    // at 2999, which gives 6001, and the third gives 2999 - 5999 = -3000.
    EXPECT_EQ(composition, (std::vector<std::int64_t> { 0, 6001, -3000, -3001 }));
    // A duration is the gap to the next decode time. The last sample has no next one and repeats
    // the gap before it, 3001.
    EXPECT_EQ(durations, (std::vector<std::uint32_t> { 2999, 3000, 3001, 3001 }));
    EXPECT_EQ(offsets, (std::vector<std::uint64_t> { 0, 10, 20, 30 }));
    EXPECT_EQ(track->timescale, 90'000u);
    // The avc1 entry: 78 bytes, then avcC holding the record as given.
    auto entry = box_at(track->stsd, { "stsd" });
    ASSERT_TRUE(entry);
    // Skips the stsd header (8 bytes), its version and flags (4) and the entry count (4).
    Bytes avc1(track->stsd.begin() + 16, track->stsd.end());
    // The box header, the 78 fixed bytes of a visual entry, and an avcC of 8 + 3 bytes.
    ASSERT_EQ(avc1.size(), 8u + 78 + 11);
    EXPECT_EQ(Bytes(avc1.begin() + 4, avc1.begin() + 8), text("avc1"));
    EXPECT_EQ(Bytes(avc1.begin() + 32, avc1.begin() + 36), (Bytes { 0x07, 0x80, 0x04, 0x38 }));
    // The depth of 24 and the field that is fixed at -1 close the fixed part, right before avcC.
    EXPECT_EQ(Bytes(avc1.begin() + 82, avc1.begin() + 86), (Bytes { 0x00, 0x18, 0xFF, 0xFF }));
    EXPECT_EQ(Bytes(avc1.begin() + 86, avc1.end()), box("avcC", Bytes { 1, 2, 3 }));

    // A lone chunk has no gap to take a duration from and gets 3000 ticks, a thirtieth of a
    // second. Its time of 500 microseconds would be 45 ticks, yet decoding starts at 0.
    auto single = write_video_sample_entry(2, 2, Bytes { 1 }, chunks_at({ 500 }));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->samples[0].duration, 3000u);
    EXPECT_EQ(single->samples[0].decode_time, 0u);
    // Equal times are accepted and give a sample of zero duration instead of a failure.
    auto equal = write_video_sample_entry(2, 2, Bytes { 1 }, chunks_at({ 0, 40'000, 40'000, 80'000 }));
    ASSERT_TRUE(equal);
    EXPECT_EQ(equal->samples[1].duration, 0u);
    // The chunks are 40,011 microseconds apart, or 3600.99 ticks. The expected 3600 pins down that
    // the fraction is cut; rounding would give 3601.
    auto truncated = write_video_sample_entry(2, 2, Bytes { 1 }, chunks_at({ -11, 40'000 }));
    ASSERT_TRUE(truncated);
    EXPECT_EQ(truncated->samples[1].decode_time, 3600u);

    // A track must open with a key chunk, as nothing before it could be decoded from. An empty
    // list is refused as well.
    auto not_key = chunks_at({ 0, 40'000 });
    not_key[0].key = false;
    EXPECT_FALSE(write_video_sample_entry(2, 2, Bytes { 1 }, not_key));
    EXPECT_FALSE(write_video_sample_entry(2, 2, Bytes { 1 }, {}));
    // A gap of 2^32 ticks between frames.
    EXPECT_FALSE(write_video_sample_entry(2, 2, Bytes { 1 }, chunks_at({ 0, 47'721'858'845 })));
}

TEST(ChunkTracks, SoundSamplesInFrameOrder)
{
    // The odd times and the cleared key flags must have no effect on sound: frames follow one
    // another at 1024 ticks each, and every one is a sync sample.
    std::vector<ChunkSpec> frames { { 7, 999, false }, { 9, -5, false } };
    auto track = write_sound_sample_entry(96'000, 2, Bytes { 0x11, 0x90 }, frames, 1000);
    ASSERT_TRUE(track);
    EXPECT_EQ(track->timescale, 96'000u);
    EXPECT_EQ(be32(track->mdhd.data() + 12), 96'000u);
    // Offsets start at the base passed in, 1000, and grow by the sizes: the second frame lies at
    // 1000 + 7.
    EXPECT_EQ(track->samples[0], (Mp4Sample { 1000, 0, 0, 7, 1024, true }));
    EXPECT_EQ(track->samples[1], (Mp4Sample { 1007, 1024, 0, 9, 1024, true }));
    // The volume is 8.8 fixed point, so 0x0100 is full volume.
    EXPECT_EQ(Bytes(track->tkhd.begin() + 36, track->tkhd.begin() + 38), (Bytes { 0x01, 0x00 }));
    Bytes mp4a(track->stsd.begin() + 16, track->stsd.end());
    EXPECT_EQ(Bytes(mp4a.begin() + 4, mp4a.begin() + 8), text("mp4a"));
    EXPECT_EQ(be16(mp4a.data() + 24), 2u);
    // The rate field is 16.16 and cannot hold 96,000, so it stays at the largest whole value,
    // 65,535. The true rate is in the timescale and mdhd checked above.
    EXPECT_EQ(be32(mp4a.data() + 32), 65'535u << 16);
    Bytes esds(mp4a.begin() + 36, mp4a.end());
    // The nested lengths depend on the config: 17 is 13 fixed bytes plus 2 + 2 for the config
    // descriptor, and 25 is 3 + (2 + 17) + 3 for the outer one.
    EXPECT_EQ(esds, full_box("esds", 0, Bytes { 3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x11, 0x90, 6, 1, 2 }));
    EXPECT_FALSE(write_sound_sample_entry(0, 2, Bytes { 1 }, frames, 0));
    EXPECT_FALSE(write_sound_sample_entry(48'000, 2, {}, frames, 0));
    EXPECT_FALSE(write_sound_sample_entry(48'000, 2, Bytes { 1 }, {}, 0));
}

TEST(Mp4Writer, MdatHeaderAndOffsetWidth)
{
    // The 32-bit size includes the 8-byte header, so 4,294,967,287 bytes are the most it can
    // describe. One byte more switches to size 1 and a 64-bit size after the type, and the header
    // then counts as 16.
    EXPECT_EQ(mdat_header(4'294'967'287), cat({ u32(4'294'967'295u), text("mdat") }));
    EXPECT_EQ(mdat_header(4'294'967'288), cat({ u32(1), text("mdat"), u64(4'294'967'304ull) }));
    EXPECT_EQ(mdat_header(0), cat({ u32(8), text("mdat") }));
    // The first three numbers add up to 1040 bytes. With the last one the sum is 2^32 - 1 here,
    // which a 32-bit offset can still hold, and exactly 2^32 on the next line.
    EXPECT_FALSE(needs_co64(32, 1000, 8, 4'294'967'296ull - 1041));
    EXPECT_TRUE(needs_co64(32, 1000, 8, 4'294'967'296ull - 1040));
}

namespace {

// A movie of one track with the given samples, built the way read_movie
// models one.
struct TableCase {
    std::string name;
    std::vector<Mp4Sample> samples;
    // In ticks of the track, how far into its samples playback starts.
    std::uint64_t lead;
    bool stss;
    // Expected version of ctts; no value means that the box must be absent. The media time below
    // follows the same rule for the edit list.
    std::optional<std::uint8_t> ctts_version;
    std::optional<std::uint32_t> media_time;
};

// The smallest track the writer accepts here, with a timescale of 1000 so that ticks read as
// milliseconds. A TrackWindow made from it stores its address, so the track has to outlive the
// window.
Mp4Track model_track(std::vector<Mp4Sample> samples)
{
    Mp4Track track;
    track.tkhd = new_tkhd_payload(16, 16);
    // An ID that numbering from 1 would not give to a first track, so a kept ID can be told from a
    // new one. The 9 in model_movie serves the same end for the next track ID.
    put_be32(track.tkhd.data() + 12, 7);
    track.mdhd = new_mdhd_payload(1000);
    track.hdlr = new_hdlr_box("vide"_box);
    track.minf_boxes = { new_vmhd_box(), new_dinf_box() };
    track.stsd = full_box("stsd", 0, u32(0));
    track.samples = std::move(samples);
    track.handler = "vide"_box;
    track.timescale = 1000;
    return track;
}

Mp4Movie model_movie()
{
    Mp4Movie movie;
    movie.ftyp = default_ftyp();
    // Differs from the track's 1000, so a duration copied without conversion shows up: 100 track
    // ticks are 60 here.
    movie.mvhd = new_mvhd_payload(600);
    put_be32(movie.mvhd.data() + 96, 9);
    movie.timescale = 600;
    return movie;
}

}

TEST(Mp4Writer, TablesAppearWhenDue)
{
    auto sample = [](std::uint64_t dt, std::int64_t co, bool sync) { return Mp4Sample { 0, dt, co, 4, 100, sync }; };
    // The expected media time is the earliest presentation time plus the lead, and there is no
    // edit list unless that is above zero. With offsets 200 and 300 it is 0 + 200; with the
    // negative offsets it is -100 + 150 = 50; without the lead it would be -100, so the box is
    // absent.
    std::vector<TableCase> cases {
        { "all sync, no offsets, no lead", { sample(0, 0, true), sample(100, 0, true) }, 0, false, std::nullopt, std::nullopt },
        { "a lead of 2000", { sample(0, 0, true), sample(100, 0, true) }, 2000, false, std::nullopt, 2000 },
        { "one non-sync sample", { sample(0, 0, true), sample(100, 0, false), sample(200, 0, true) }, 0, true, std::nullopt, std::nullopt },
        { "positive offsets", { sample(0, 200, true), sample(100, 300, false) }, 0, true, 0, 200 },
        // The earliest presentation lies before the first decode time; the
        // lead still says where playback starts.
        { "negative offsets", { sample(0, -100, true), sample(100, 100, false), sample(200, -100, false) }, 150, true, 1, 50 },
        { "negative offsets without a lead", { sample(0, -100, true), sample(100, 0, false) }, 0, true, 1, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto track = model_track(c.samples);
        auto movie = model_movie();
        TrackWindow entry { &track, track.samples, 0, c.lead };
        // One chunk at offset 48 holds all the samples. The stco and stsc checks at the end of the
        // loop rest on this.
        ChunkLayout const chunk { { std::uint32_t(c.samples.size()) }, { 48 } };
        // The first flag asks for 64-bit chunk offsets, the second for track IDs numbered from 1.
        auto moov = write_sample_tables(movie, std::span(&entry, 1), std::span(&chunk, 1), false, false);
        ASSERT_TRUE(moov);
        auto stbl = box_at(*moov, { "moov", "trak", "mdia", "minf", "stbl" });
        ASSERT_TRUE(stbl);
        EXPECT_EQ(box_at(*moov, { "moov", "trak", "mdia", "minf", "stbl", "stss" }).has_value(), c.stss);
        auto ctts = box_at(*moov, { "moov", "trak", "mdia", "minf", "stbl", "ctts" });
        // The first payload byte is the version: 0 for unsigned offsets, 1 as soon as one is
        // negative.
        EXPECT_EQ(ctts ? std::optional((*moov)[ctts->content_start]) : std::nullopt, c.ctts_version);
        auto elst = box_at(*moov, { "moov", "trak", "edts", "elst" });
        // After version, flags and entry count come the segment duration at 8 and the media time
        // at 12.
        auto media_time = elst ? std::optional(be32(moov->data() + elst->content_start + 12)) : std::nullopt;
        EXPECT_EQ(media_time, c.media_time);
        auto tkhd = payload_of(*moov, *box_at(*moov, { "moov", "trak", "tkhd" }));
        std::uint64_t d = 100 * c.samples.size();
        // What is left after the lead, in movie ticks. Three samples with a lead of 150 give (300
        // - 150) * 600 / 1000 = 90. The lead of 2000 exceeds the 200 ticks there are, so it must
        // give 0 and not wrap round.
        std::uint64_t span = (d > c.lead ? d - c.lead : 0) * 600 / 1000;
        EXPECT_EQ(be32(tkhd.data() + 20), span);
        if (elst)
            EXPECT_EQ(be32(moov->data() + elst->content_start + 8), span);
        EXPECT_EQ(be32(tkhd.data() + 12), 7u) << "track IDs stay without renumbering";
        auto mdhd = payload_of(*moov, *box_at(*moov, { "moov", "trak", "mdia", "mdhd" }));
        // The media duration counts all samples in track ticks; the lead shortens only the
        // presentation.
        EXPECT_EQ(be32(mdhd.data() + 16), d);
        auto mvhd = payload_of(*moov, *box_at(*moov, { "moov", "mvhd" }));
        EXPECT_EQ(be32(mvhd.data() + 16), span);
        EXPECT_EQ(be32(mvhd.data() + 96), 9u);
        EXPECT_EQ(payload_of(*moov, *box_at(*moov, { "moov", "trak", "mdia", "minf", "stbl", "stco" })), cat({ u32(0), u32(1), u32(48) }));
        // One run from chunk 1 on, with all samples in a chunk and the first sample description.
        EXPECT_EQ(payload_of(*moov, *box_at(*moov, { "moov", "trak", "mdia", "minf", "stbl", "stsc" })), cat({ u32(0), u32(1), u32(1), u32(std::uint32_t(c.samples.size())), u32(1) }));
    }

    // A lead beyond the samples' duration presents nothing; renumbering and
    // 64-bit offsets; a version byte of 2 reads like 0.
    auto long_track = model_track({ Mp4Sample { 0, 0, 0, 4, 300, true } });
    // Its 100 ticks are shorter than the lead of 500 it gets below, so it adds nothing to the
    // movie's length.
    auto short_track = model_track({ Mp4Sample { 0, 0, 0, 4, 100, true } });
    short_track.tkhd[0] = 2;
    auto movie = model_movie();
    TrackWindow entries[] = { { &long_track, long_track.samples, 0, 0 }, { &short_track, short_track.samples, 0, 500 } };
    ChunkLayout const offsets[] = { { { 1 }, { 5'000'000'000ull } }, { { 1 }, { 7 } } };
    auto moov = write_sample_tables(movie, entries, offsets, true, true);
    ASSERT_TRUE(moov);
    // The movie lasts as long as its longest track: 300 * 600 / 1000 = 180.
    EXPECT_EQ(be32(moov->data() + box_at(*moov, { "moov", "mvhd" })->content_start + 16), 180u);
    // The tracks are renumbered 1 and 2, so the next free ID is 3 and the 9 from the model is
    // replaced.
    EXPECT_EQ(be32(moov->data() + box_at(*moov, { "moov", "mvhd" })->content_start + 96), 3u);
    auto second_tkhd = payload_of(*moov, *box_at(*moov, { "moov", "trak", "tkhd" }, 1));
    EXPECT_EQ(be32(second_tkhd.data() + 12), 2u);
    EXPECT_EQ(be32(second_tkhd.data() + 20), 0u);
    EXPECT_EQ(payload_of(*moov, *box_at(*moov, { "moov", "trak", "mdia", "minf", "stbl", "co64" })), cat({ u32(0), u32(1), u64(5'000'000'000ull) }));
    EXPECT_FALSE(write_sample_tables(movie, entries, offsets, false, true)) << "a 32-bit offset cannot hold 5e9";
    EXPECT_FALSE(write_sample_tables(movie, {}, {}, false, true));
    auto track_with_two = model_track({ Mp4Sample { 0, 0, 0, 4, 100, true }, Mp4Sample { 4, 100, 0, 4, 100, true } });
    auto empty_mdhd = long_track;
    // Without its payload there is no place for the duration, so the writer has to refuse the
    // track.
    empty_mdhd.mdhd.clear();
    TrackWindow broken { &empty_mdhd, empty_mdhd.samples, 0, 0 };
    EXPECT_FALSE(write_sample_tables(movie, std::span(&broken, 1), std::span(offsets, 1), true, false));
    // One chunk of one sample, for a track that has two.
    ChunkLayout const too_few { { 1 }, { 7 } };
    TrackWindow two_samples { &track_with_two, track_with_two.samples, 0, 0 };
    EXPECT_FALSE(write_sample_tables(movie, std::span(&two_samples, 1), std::span(&too_few, 1), true, false))
        << "a layout must place every sample";
}

// A video track of 3 s (10 frames a second) and a sound track of 48 kHz in
// packets of 1,200 frames (25 ms), both in one source with all video first,
// as a camera may write them: the output interleaves them in half seconds,
// in time order, and every sample keeps its bytes.
TEST(Mp4Writer, InterleavesTracksInHalfSeconds)
{
    std::vector<Mp4Sample> video, sound;
    Bytes source_bytes;
    auto add = [&](std::vector<Mp4Sample>& to, std::uint64_t decode_time, std::uint32_t duration, std::uint32_t size) {
        // The offset is taken before the bytes are appended, so it is where this sample starts in
        // the source.
        to.push_back(Mp4Sample { source_bytes.size(), decode_time, 0, size, duration, true });
        for (std::uint32_t i = 0; i < size; ++i)
            source_bytes.push_back(std::uint8_t(source_bytes.size() * 7 + to.size()));
    };
    for (std::uint64_t i = 0; i < 30; ++i)
        add(video, i * 100, 100, 40 + std::uint32_t(i));
    for (std::uint64_t i = 0; i < 120; ++i)
        add(sound, i * 1200, 1200, 5 + std::uint32_t(i % 3));
    auto video_track = model_track(video);
    auto sound_track = model_track(sound);
    // The rate is held twice, in the mdhd payload and as a number, and both must agree.
    sound_track.mdhd = new_mdhd_payload(48000);
    sound_track.timescale = 48000;
    auto movie = model_movie();
    TrackWindow entries[] = { { &video_track, video_track.samples, 0, 0 }, { &sound_track, sound_track.samples, 0, 0 } };
    BufferSource source(source_bytes);
    ByteSource* sources[] = { &source };
    BytesOutput out;
    ASSERT_TRUE(MUST(write_trimmed_mp4(sources, movie, entries, true, out)));

    BufferSource written(out.data);
    auto read = MUST(read_movie(written, out.data.size()));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->tracks.size(), 2u);
    std::vector<std::pair<std::uint64_t, int>> order; // (offset, track) of every chunk's first sample
    for (int k = 0; k < 2; ++k) {
        auto const& original = k == 0 ? video : sound;
        auto const& samples = read->tracks[std::size_t(k)].samples;
        ASSERT_EQ(samples.size(), original.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Checked first, because the comparison below reads as many source bytes as the
            // written sample claims to have.
            ASSERT_EQ(samples[i].size, original[i].size);
            EXPECT_EQ(samples[i].decode_time, original[i].decode_time);
            EXPECT_TRUE(std::equal(out.data.begin() + samples[i].offset, out.data.begin() + samples[i].offset + samples[i].size,
                source_bytes.begin() + original[i].offset)) << "track " << k << " sample " << i;
            // Half a second is 5 video samples of 100 ms, or 20 packets of 1,200 frames at 48 kHz.
            // 30 / 5 and 120 / 20 make six chunks for either track, twelve in all.
            std::uint64_t const per_chunk = k == 0 ? 5 : 20;
            if (i % per_chunk == 0)
                order.emplace_back(samples[i].offset, k);
        }
    }
    // Sorting by offset gives the order in the file, where even places must be video and odd ones
    // sound.
    std::sort(order.begin(), order.end());
    ASSERT_EQ(order.size(), 12u);
    for (std::size_t c = 0; c < order.size(); ++c)
        EXPECT_EQ(order[c].second, int(c % 2)) << "chunk " << c << " alternates video and sound";
    // All sound chunks hold 20 packets, so a single run describes the six of them.
    auto stsc = box_at(out.data, { "moov", "trak", "mdia", "minf", "stbl", "stsc" }, 1);
    EXPECT_EQ(payload_of(out.data, *stsc), cat({ u32(0), u32(1), u32(1), u32(20), u32(1) }));
}

TEST(Mp4Writer, CopiesRunsAndStopsAtAShortSource)
{
    Bytes source_bytes(100);
    for (std::size_t i = 0; i < source_bytes.size(); ++i)
        source_bytes[i] = std::uint8_t(i);
    BufferSource source(source_bytes);
    // Two adjacent samples and one after a gap.
    auto track = model_track({ Mp4Sample { 10, 0, 0, 5, 100, true }, Mp4Sample { 15, 100, 0, 5, 100, true }, Mp4Sample { 40, 200, 0, 3, 100, true } });
    auto movie = model_movie();
    TrackWindow entry { &track, track.samples, 0, 0 };
    ByteSource* sources[] = { &source };
    BytesOutput out;
    ASSERT_TRUE(MUST(write_trimmed_mp4(sources, movie, std::span(&entry, 1), false, out)));
    // The media data comes last and is 5 + 5 + 3 bytes. The source bytes equal their own
    // positions, so the values show directly where each was read: 10 to 19, then 40 to 42.
    Bytes tail(out.data.end() - 13, out.data.end());
    EXPECT_EQ(tail, (Bytes { 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 40, 41, 42 }));
    auto stco = box_at(out.data, { "moov", "trak", "mdia", "minf", "stbl", "stco" });
    EXPECT_EQ(be32(out.data.data() + stco->content_start + 8), out.data.size() - 13);
    // Before the 13 bytes and the 8-byte mdat header there is nothing but ftyp and moov.
    EXPECT_EQ(out.data.size() - 13 - 8, movie.ftyp.size() + box_at(out.data, { "moov" })->end - box_at(out.data, { "moov" })->start);

    // The sample would end at 110 in a source of 100 bytes.
    auto past_end = model_track({ Mp4Sample { 90, 0, 0, 20, 100, true } });
    TrackWindow short_entry { &past_end, past_end.samples, 0, 0 };
    BytesOutput cut;
    // Kept as a result without MUST, since running out of source bytes is an error with a message.
    // The unknown source index below is instead a successful call that answers false.
    auto ended = write_trimmed_mp4(sources, movie, std::span(&short_entry, 1), false, cut);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "The video ended early");
    TrackWindow unknown_source { &track, track.samples, 1, 0 };
    EXPECT_FALSE(MUST(write_trimmed_mp4(sources, movie, std::span(&unknown_source, 1), false, cut)));
}

namespace {

class FileOutput final : public Mp4Output {
public:
    explicit FileOutput(std::string const& path)
        : m_out(path, std::ios::binary)
    {
    }
    Result<> write(ByteView bytes) override
    {
        m_out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        return {};
    }

private:
    std::ofstream m_out;
};

// Hashes the first decoded picture and not the file, so two files with different boxes compare
// equal when they show the same frame. A failed run returns its output, which then appears in the
// mismatch.
std::string first_frame_md5(std::string const& arguments)
{
    auto run = run_tool("ffmpeg -v error -nostdin " + arguments + " -map 0:v -frames:v 1 -f md5 - 2>&1");
    return run.status == 0 ? run.output : "ffmpeg failed: " + run.output;
}

double video_duration(std::string const& file)
{
    auto run = run_tool("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + file);
    // Text that is no number reads as 0, which fails the comparison with 3 seconds.
    return std::atof(run.output.c_str());
}

// A 6 s H.264/AAC fixture at 25 frames per second with keyframes every 36
// frames (0, 1.44, 2.88 s ...), so that a cut at 2 s lies inside a GOP.
::testing::AssertionResult make_av_mp4(std::string const& out, std::string const& extra)
{
    // Equal limits for the keyframe distance and no scene detection keep the keyframes at fixed
    // places. The B-frames make decode and presentation order differ, so the file needs
    // composition offsets.
    auto made = run_tool("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=160x96:rate=25:duration=6 "
                         "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=6 -map 0:v -map 1:a "
                         "-c:v libx264 -preset veryfast -bf 2 -g 36 -keyint_min 36 -sc_threshold 0 -pix_fmt yuv420p "
                         "-c:a aac -b:a 64k " + extra + " " + out + " 2>&1");
    if (made.status != 0)
        return ::testing::AssertionFailure() << made.output;
    return ::testing::AssertionSuccess();
}

}

// The parameter is passed to ffmpeg as extra options when the fixture is made.
class TrimFixture : public ::testing::TestWithParam<std::string> { };

TEST_P(TrimFixture, TrimmedCopyPlaysFromTheCut)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    std::string in = dir / "in.mp4", out = dir / "out.mp4";
    ASSERT_TRUE(make_av_mp4(in, GetParam()));
    {
        auto source = MUST(FileSource::open(in));
        // The block closes the output before ffmpeg opens it, so that buffered bytes have reached
        // the file.
        FileOutput file(out);
        ASSERT_TRUE(MUST(copy_trimmed_mp4(*source, 2000, 3000, file)));
    }
    // With -xerror ffmpeg stops with a failing status on an error, which makes the status a check
    // of the whole decode.
    auto decoded = run_tool("ffmpeg -v error -nostdin -xerror -i " + out + " -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    // Within one frame of the 3 s asked for, and the first frame shown is
    // the one at 2 s of the source.
    EXPECT_NEAR(video_duration(out), 3.0, 0.04 + 1e-6);
    // The picture at 2 s can only be decoded from the keyframe at 1.44 s. The copy therefore has
    // to hold the frames in between yet not show them, and a missing or wrong edit list would
    // bring up another picture.
    EXPECT_EQ(first_frame_md5("-i " + out), first_frame_md5("-ss 2 -i " + in));
    auto audio = run_tool("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 " + out);
    EXPECT_EQ(audio.output, "aac\n");
}

// ffmpeg's own layout (positive offsets and an edit list) and negative
// composition offsets (version 1 ctts, no edit list in the source).
INSTANTIATE_TEST_SUITE_P(Layouts, TrimFixture, ::testing::Values("", "-movflags +negative_cts_offsets"));
