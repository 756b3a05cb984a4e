/*
 * Checks how MP4 boxes, sample tables and time windows are read, on byte strings built in memory.
 * The tests climb from box walking, through the stts, ctts and stss tables, to a whole moov read
 * into a movie, and then to the video window and the audio windows that go with it. Two kinds of
 * failure are kept apart: an error with a message when bytes cannot be read, and an empty optional
 * when a movie can be read but not used. The window tests fill tracks by hand, so they depend on
 * no parsing.
 */
#include "src/media/movie.h"
#include "src/media/windows.h"

#include "src/media/tests/mp4_builder.h"

#include <gtest/gtest.h>

namespace tovix::media {
namespace {

using namespace test;

// Walks one level of boxes in [start, end) and keeps the types in file order. The result of
// list_boxes is dereferenced unchecked, so this is only for input whose walk succeeds; a walk that
// stops early on a bad box still counts as success and gives the boxes before it.
std::vector<BoxType> types_in(Bytes const& bytes, std::uint64_t start, std::uint64_t end)
{
    BufferSource source(bytes);
    std::vector<BoxType> types;
    auto spans = list_boxes(source, start, end);
    for (auto const& span : *spans)
        types.push_back(span.type);
    return types;
}

TEST(Boxes, SizesAndClamping)
{
    Bytes a = box("aaaa", Bytes(4, 1));
    // Size 0 runs to the end of the enclosing range, not of the buffer.
    Bytes zero = cat({ a, u32(0), text("zero"), Bytes(8, 0), box("tail", {}) });
    BufferSource source(zero);
    // The box "zero" starts at 12, after the 12 bytes of "aaaa", and the range ends at 28, where
    // "tail" begins. Its end must therefore be 28 although the buffer goes on to 36.
    auto found = *find_box(source, 0, 28, "zero"_box);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->end, 28u);

    // Size 1: a 64-bit size; below 16 it is no box and ends the walk.
    Bytes large = cat({ u32(1), text("larg"), u64(24), Bytes(8, 0), a });
    // The 64-bit size of 24 counts the 16 header bytes and 8 of content, so the next box is found
    // at 24.
    EXPECT_EQ(types_in(large, 0, large.size()), (std::vector { "larg"_box, "aaaa"_box }));
    // The declared 15 is less than the 16 bytes that the long header itself takes. The valid box
    // after it must stay unseen, because its start can no longer be worked out.
    Bytes small_large = cat({ a, u32(1), text("larg"), u64(15), a });
    EXPECT_EQ(types_in(small_large, 0, small_large.size()), std::vector { "aaaa"_box });
    // Sizes 2 to 7 are smaller than the plain 8-byte header. Sizes 0 and 1 are left out of the
    // loop because they have meanings of their own, tested above.
    for (std::uint32_t size = 2; size < 8; ++size) {
        Bytes bad = cat({ a, u32(size), text("badd"), a });
        EXPECT_EQ(types_in(bad, 0, bad.size()), std::vector { "aaaa"_box }) << size;
    }
    // An oversized box is cut to its range; fewer than 8 bytes end the walk.
    Bytes over = cat({ u32(100), text("over"), Bytes(8, 0) });
    BufferSource over_source(over);
    // The box declares 100 bytes but its range holds 16, so its end is 16.
    EXPECT_EQ((*find_box(over_source, 0, over.size(), "over"_box))->end, over.size());
    Bytes short_tail = cat({ a, Bytes(7, 0) });
    EXPECT_EQ(types_in(short_tail, 0, short_tail.size()), std::vector { "aaaa"_box });
    // A header past the end of the buffer is an error, not absent.
    Bytes cut = cat({ u32(1), text("larg") });
    BufferSource cut_source(cut);
    // The range claims 100 bytes while the buffer has 8. Size 1 calls for eight more header bytes,
    // and that read fails; with a range that ended at 8 the lack of bytes would be known
    // beforehand.
    auto error = list_boxes(cut_source, 0, 100);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "failed to fill whole buffer");
}

// A meta box occurs in two layouts: children directly after the 8-byte header, or after four more
// bytes of version and flags. A wrong guess would shift the start of each child by four bytes.
TEST(Boxes, MetaIsWalkedByItsFirstBytes)
{
    Bytes child = box("hdlr", Bytes(4, 0));
    Bytes plain = box("meta", child);
    Bytes full = full_box("meta", 0, child);
    BufferSource plain_source(plain), full_source(full);
    // In the plain layout the child's size field stands at 8, right behind the header; in the full
    // one it stands at 12.
    EXPECT_EQ((*find_box(plain_source, 0, plain.size(), "meta"_box))->content_start, 8u);
    EXPECT_EQ((*find_box(full_source, 0, full.size(), "meta"_box))->content_start, 12u);
}

TEST(Boxes, SpanLimit)
{
    // One byte above the limit, so that a span can be too long and still lie within the buffer.
    Bytes big(max_span_bytes + 1, 0);
    BufferSource source(big);
    EXPECT_EQ(read_span(source, 0, max_span_bytes)->size(), max_span_bytes);
    // The bytes exist, so only the length limit can refuse this read.
    EXPECT_EQ(read_span(source, 0, max_span_bytes + 1).error().message(), "A video header box is too large");
    // This span is both too long and past the end of the buffer. The length message must win,
    // which shows that the limit is checked before the read.
    EXPECT_EQ(read_span(source, 1, max_span_bytes + 2).error().message(), "A video header box is too large");
    // Here the length is exactly the limit but the span ends one byte past the buffer, so the
    // refusal comes from the read.
    EXPECT_EQ(read_span(source, 2, max_span_bytes + 2).error().message(), "failed to fill whole buffer");
}

// Feeds whole boxes to parse_sample_times, which takes payloads. An absent ctts or stss is passed
// on as absent, not as an empty table, since the two can mean different things.
std::optional<std::vector<Mp4Sample>> times(Bytes const& stts, std::optional<Bytes> ctts = {},
    std::optional<Bytes> stss = {}, std::uint64_t budget = max_track_samples)
{
    SampleBudget left(budget);
    // Drops the 8 bytes of size and type. The view points into the caller's bytes, which live
    // until the call returns.
    auto payload = [](Bytes const& b) { return ByteView(b).subspan(8); };
    return parse_sample_times(payload(stts), ctts ? std::optional(payload(*ctts)) : std::nullopt,
        stss ? std::optional(payload(*stss)) : std::nullopt, left);
}

TEST(SampleTables, TimesTable)
{
    // The stts runs give decode times 0, 10 and 20. The ctts covers one sample only, and the stss
    // counts from 1, so its 3 names the sample at index 2.
    auto run = times(pair_table("stts", 0, { { 2, 10 }, { 1, 5 } }), pair_table("ctts", 1, { { 1, 0xFFFFFFFF } }),
        list_table("stss", { 3 }));
    ASSERT_TRUE(run);
    ASSERT_EQ(run->size(), 3u);
    EXPECT_EQ((*run)[2].decode_time, 20u);
    // Version 1 of ctts holds signed offsets, so 0xFFFFFFFF reads as -1.
    EXPECT_EQ((*run)[0].composition_offset, -1);
    // Samples beyond the last ctts run get offset 0; a table that is too short is accepted, unlike
    // one that is too long.
    EXPECT_EQ((*run)[1].composition_offset, 0);
    EXPECT_EQ(std::vector<bool>({ (*run)[0].sync, (*run)[1].sync, (*run)[2].sync }), std::vector<bool>({ false, false, true }));

    // The same word in a version 0 table is unsigned. The offset field must be wider than 32 bits
    // to hold it.
    EXPECT_EQ((*times(pair_table("stts", 0, { { 1, 1 } }), pair_table("ctts", 0, { { 1, 0xFFFFFFFF } })))[0].composition_offset,
        4294967295);
    // A ctts entry past the last sample, an stss naming sample 0 or past the end.
    EXPECT_FALSE(times(pair_table("stts", 0, { { 1, 1 } }), pair_table("ctts", 0, { { 2, 0 } })));
    EXPECT_FALSE(times(pair_table("stts", 0, { { 2, 1 } }), std::nullopt, list_table("stss", { 0 })));
    EXPECT_FALSE(times(pair_table("stts", 0, { { 2, 1 } }), std::nullopt, list_table("stss", { 3 })));
    // An stss that is present but empty means that no sample is a sync sample.
    auto no_sync = times(pair_table("stts", 0, { { 2, 1 } }), std::nullopt, list_table("stss", {}));
    ASSERT_TRUE(no_sync);
    EXPECT_FALSE((*no_sync)[0].sync || (*no_sync)[1].sync);
    // A count that the payload does not hold.
    Bytes lying = full_box("stts", 0, cat({ u32(2), u32(1), u32(1) }));
    // The table claims two runs, which need 16 bytes, and holds the 8 bytes of one.
    EXPECT_FALSE(times(lying));
}

TEST(SampleTables, TrackLimitAndMovieBudget)
{
    // The limit of 2^24 samples is inclusive. A single 8-byte run can ask for that many, so the
    // count has to be bounded apart from the size of the table.
    EXPECT_EQ(times(pair_table("stts", 0, { { 16'777'216, 1 } }))->size(), 16'777'216u);
    // The limit applies to the sum over the runs: the second run adds the one sample too many.
    EXPECT_FALSE(times(pair_table("stts", 0, { { 16'777'216, 1 }, { 1, 1 } })));
    // Well below the track limit, but one sample above the budget of 10 given here.
    EXPECT_FALSE(times(pair_table("stts", 0, { { 11, 1 } }), std::nullopt, std::nullopt, 10));

    // Two tracks of 10 samples with 15 left for the movie: the second is refused.
    SampleBudget budget(15);
    Bytes stts = pair_table("stts", 0, { { 10, 1 } });
    EXPECT_TRUE(parse_sample_times(ByteView(stts).subspan(8), std::nullopt, std::nullopt, budget));
    // The first track took its 10 samples out of the shared budget, so 5 are left and the next 10
    // do not fit.
    EXPECT_EQ(budget.left(), 5u);
    EXPECT_FALSE(parse_sample_times(ByteView(stts).subspan(8), std::nullopt, std::nullopt, budget));
}

// A movie with one video track of n samples (size 100, one chunk at `offset`).
Bytes movie_bytes(std::uint32_t n, std::uint32_t offset, Bytes const& extra_stbl = {}, bool with_co64 = false)
{
    Bytes stbl_extra = extra_stbl;
    // This co64 has version and flags but not even an entry count. It stands beside the stco of
    // the track, so a reader that prefers 64-bit offsets meets it and has to cope.
    if (with_co64)
        stbl_extra = cat({ stbl_extra, full_box("co64", 0, Bytes {}) });
    return boxes("moov", { mvhd(1000), track("vide", 1000, n, 100, 40, offset, visual_stsd("avc1", 64, 48), stbl_extra) });
}

TEST(Movie, SampleEndsAtTheFileLength)
{
    Bytes moov = movie_bytes(3, 1000);
    // The source holds the moov alone. The file length is a separate argument, so sample offsets
    // can be checked against a file whose media bytes are not there.
    BufferSource source(moov);
    // Three samples of 100 bytes from 1000 on end at 1300, which is still inside a file of 1300
    // bytes.
    auto exact = *read_movie(source, 1300);
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->tracks.size(), 1u);
    EXPECT_EQ(exact->tracks[0].samples[2].offset, 1200u);
    // With no ftyp in the source, the movie carries the default one.
    EXPECT_EQ(exact->ftyp, default_ftyp());
    // One byte less cuts the last sample. The only track is then unusable and the movie is absent,
    // but the call itself succeeds, as the dereference relies on.
    EXPECT_FALSE(*read_movie(source, 1299));
}

TEST(Movie, ShortCo64FallsBackToStco)
{
    Bytes moov = movie_bytes(3, 1000, {}, true);
    BufferSource source(moov);
    auto movie = *read_movie(source, 2000);
    ASSERT_TRUE(movie);
    // The offset 1000 can only have come from the stco.
    EXPECT_EQ(movie->tracks[0].samples[0].offset, 1000u);
}

TEST(Movie, LeavesOutOtherHandlersAndNeedsStsd)
{
    Bytes text_track = track("text", 1000, 1, 10, 1, 0, full_box("stsd", 0, u32(0)));
    // Both stsd boxes have zero entries: the box has to be present for the sound track to be kept,
    // but need not describe anything.
    Bytes moov = boxes("moov", { mvhd(600), text_track, track("soun", 48000, 2, 10, 1024, 0, full_box("stsd", 0, u32(0))) });
    BufferSource source(moov);
    auto movie = *read_movie(source, 100);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->tracks.size(), 1u);
    EXPECT_EQ(movie->tracks[0].handler, "soun"_box);
    // The movie timescale is the 600 of mvhd, not the 48000 of the remaining track.
    EXPECT_EQ(movie->timescale, 600u);

    // The other sample tables are complete and the sample fits in 100 bytes, so the missing stsd
    // is the one thing that can make this track unusable.
    Bytes stbl = boxes("stbl", { pair_table("stts", 0, { { 1, 1 } }), stsz(1, 1), stsc({ { 1, 1, 1 } }), list_table("stco", { 0 }) });
    Bytes no_stsd = boxes("moov", { mvhd(600),
        boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("vide"), boxes("minf", { stbl }) }) }) });
    BufferSource bad(no_stsd);
    EXPECT_FALSE(*read_movie(bad, 100));

    // A description index other than 1 is not usable.
    Bytes switching = boxes("moov", { mvhd(600), boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("vide"),
        boxes("minf", { boxes("stbl", { visual_stsd("avc1", 2, 2), pair_table("stts", 0, { { 1, 1 } }), stsz(1, 1),
            stsc({ { 1, 1, 2 } }), list_table("stco", { 0 }) }) }) }) }) });
    BufferSource switching_source(switching);
    // The stsc run points at description 2. With its only track refused, the movie is absent.
    EXPECT_FALSE(*read_movie(switching_source, 100));
}

TEST(Movie, QuarterTurnComparesRawWords)
{
    // The words are 16.16 fixed point, so 0x10000 is 1 and 0xFFFF0000 is -1. Both directions of a
    // quarter turn count, and the last row shows that b alone, with c at zero, does not.
    for (auto [a, b, c, d, turned] : std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool>> {
             { 0x10000, 0, 0, 0x10000, false },
             { 0, 0x10000, 0xFFFF0000, 0, true },
             { 0, 0xFFFF0000, 0x10000, 0, true },
             { 0, 0x10000, 0, 0, false },
         }) {
        Bytes trak = boxes("trak", { tkhd(a, b, c, d) });
        BufferSource source(trak);
        // The span is made by hand for a trak that fills the buffer: content from 8, after the
        // header, to the end.
        BoxSpan span { 0, 8, trak.size(), 8, "trak"_box };
        EXPECT_EQ(*is_quarter_turned(source, span), turned);
    }
}

// A video track at 1000 ticks per second: samples of 40 ms, keyframes every
// `gop` samples.
Mp4Track video_track(std::uint32_t n, std::uint32_t gop)
{
    // At 1000 ticks per second, ticks and milliseconds are the same number, so the tables below
    // compare them directly. The gop must not be 0, since it is the divisor of the keyframe test.
    Mp4Track track { .handler = "vide"_box, .timescale = 1000 };
    // Offsets lie 1000 apart while samples are 100 bytes long, so the samples do not touch in the
    // file.
    for (std::uint32_t i = 0; i < n; ++i)
        track.samples.push_back({ .offset = 1000ull * i, .decode_time = 40ull * i, .size = 100, .duration = 40, .sync = i % gop == 0 });
    return track;
}

TEST(Windows, VideoWindowTable)
{
    auto track = video_track(50, 10); // keyframes at 0, 400, 800, ...
    struct Case {
        std::uint64_t start_ms, max_ms;
        std::optional<std::array<std::uint64_t, 4>> expected; // first index, start, lead, end
    };
    // A window starts at the last keyframe at or before start_ms and ends with the last sample
    // that ends by start_ms + max_ms. For 500 and 40 that is keyframe 400 (index 10), lead 100,
    // and end 520, as the next sample would end at 560, past 540. Nothing may end only before the
    // start: 500 and 19 gives no window because the sample around 500 ends at 520. A start past
    // the track's 2000 ms gives none either, and the UINT64_MAX rows show that the sum must not
    // wrap.
    for (auto const& c : std::initializer_list<Case> {
             { 0, 80, std::array<std::uint64_t, 4> { 0, 0, 0, 80 } },
             { 400, 40, std::array<std::uint64_t, 4> { 10, 400, 0, 440 } },
             { 500, 40, std::array<std::uint64_t, 4> { 10, 400, 100, 520 } },
             { 500, 0, std::nullopt },
             { 500, 19, std::nullopt },
             { 500, 21, std::array<std::uint64_t, 4> { 10, 400, 100, 520 } },
             { 0, 0, std::nullopt },
             { 0, 39, std::nullopt },
             { 5000, 100, std::nullopt },
             { 1900, UINT64_MAX, std::array<std::uint64_t, 4> { 40, 1600, 300, 2000 } },
             { UINT64_MAX, UINT64_MAX, std::nullopt },
         }) {
        auto window = select_video_window(track, c.start_ms, c.max_ms);
        ASSERT_EQ(window.has_value(), c.expected.has_value()) << c.start_ms << " " << c.max_ms;
        if (!window)
            continue;
        // The window's samples are a view into the track, so subtracting pointers gives the index
        // of its first sample. The track must therefore outlive the window and keep its sample
        // vector in place.
        EXPECT_EQ(window->samples.data() - track.samples.data(), (*c.expected)[0]) << c.start_ms;
        EXPECT_EQ(window->start, (*c.expected)[1]) << c.start_ms;
        EXPECT_EQ(window->lead, (*c.expected)[2]) << c.start_ms;
        EXPECT_EQ(window->end, (*c.expected)[3]) << c.start_ms;
    }

    // Before the first keyframe: the first sync sample, lead 0.
    auto late = video_track(20, 10);
    late.samples[0].sync = false;
    late.samples[0].decode_time = 0;
    // Sample 5, at 200 ms, becomes the only sync sample, so a start of 0 has no keyframe before
    // it.
    for (std::size_t i = 1; i < late.samples.size(); ++i)
        late.samples[i].sync = i == 5;
    auto window = select_video_window(late, 0, 1000);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start, 200u);
    // The lead is start time minus keyframe time, which would be negative here, so it stops at 0.
    EXPECT_EQ(window->lead, 0u);

    for (auto& sample : late.samples)
        sample.sync = false;
    // Without a sync sample there is nowhere to begin decoding.
    EXPECT_FALSE(select_video_window(late, 0, 1000));
}

TEST(Windows, AudioAtTheEdges)
{
    Mp4Movie movie;
    movie.tracks.push_back(video_track(50, 10));
    // 48 kHz sound in samples of 1024 ticks (21.33 ms).
    Mp4Track sound { .handler = "soun"_box, .timescale = 48000 };
    for (std::uint32_t i = 0; i < 200; ++i)
        sound.samples.push_back({ .offset = 500'000ull + 10 * i, .decode_time = 1024ull * i, .size = 10, .duration = 1024 });
    movie.tracks.push_back(sound);
    // Taken only after both tracks are in the vector, since a later push_back could move them and
    // leave this reference dangling.
    auto const& video = movie.tracks[0];
    // The window reaches back to keyframe 400, and the audio has to cover the same stretch, not
    // just the 500 to 600 ms asked for.
    auto window = *select_video_window(video, 500, 100); // [400, 600) at 1000 Hz, lead 100
    auto windows = select_audio_windows(movie, video, window, 7);
    ASSERT_EQ(windows.size(), 1u);
    auto const& audio = windows[0];
    // The last argument comes back unchanged in each window as its source number.
    EXPECT_EQ(audio.source, 7u);
    // First sample starting at or after 400 ms = 19200 ticks: index 19 (19456).
    EXPECT_EQ(audio.samples.front().decode_time, 19456u);
    // Last sample ending by 600 ms = 28800 ticks: index 27 ends at 28672, 28 at 29696.
    EXPECT_EQ(audio.samples.back().decode_time + audio.samples.back().duration, 28672u);
    // The lead counts in the sound track's own ticks: the requested 500 ms are 24000 ticks, so
    // 4544 ticks come before it.
    EXPECT_EQ(audio.lead, 24000u - 19456u);

    // Sound that all starts before the keyframe, or whose first candidate ends too late.
    Mp4Movie early = movie;
    // Ten samples remain, the last starting at 9216 ticks, well before the 19200 where the window
    // begins.
    early.tracks[1].samples.resize(10);
    EXPECT_TRUE(select_audio_windows(early, early.tracks[0], window, 0).empty());
    Mp4Movie coarse = movie;
    // Each sample now lasts one second. The first candidate still starts at 19456 but would end at
    // 67456, beyond 28800, so the track gives no window instead of an empty one.
    for (auto& sample : coarse.tracks[1].samples)
        sample.duration = 48000;
    EXPECT_TRUE(select_audio_windows(coarse, coarse.tracks[0], window, 0).empty());
}

}
}
