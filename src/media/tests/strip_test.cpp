/*
 * Checks that stripping an MP4 blanks its metadata and sets its times without changing the file's
 * length. Planning reads a source and gives a list of patches, or no plan when the file cannot be
 * stripped; a reader then lays the patches over the original bytes. The unit tests build small
 * files box by box, pass them through plan_of and stripped, and compare byte ranges. The tests at
 * the end work on files made with external media tools and need those tools installed.
 */
#include "src/media/strip.h"

#include "src/media/tests/media_tools.h"
#include "src/media/tests/mp4_builder.h"

#include <gtest/gtest.h>

namespace tovix::media {
namespace {

using namespace test;

// Above the signed 32-bit limit but within the unsigned one (4,294,967,295), so version 0 boxes
// can hold it exactly.
constexpr std::uint64_t strip_time = 3'800'000'000;

// An error fails the test and also ends up as nullopt; a successful answer without a plan returns
// nullopt silently, so callers must test for it.
std::optional<StripPlan> plan_of(Bytes const& bytes, std::uint64_t time = strip_time)
{
    BufferSource source(bytes);
    auto plan = plan_mp4_strip(source, time);
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? *plan : std::nullopt;
}

// The stripped bytes, read in pieces of `piece` bytes.
Bytes stripped(Bytes const& bytes, std::size_t piece = 1 << 16, std::uint64_t time = strip_time)
{
    auto plan = plan_of(bytes, time);
    if (!plan)
        return {};
    auto reader = StripReader::over_bytes(bytes, *plan);
    Bytes out;
    Bytes buffer(piece);
    // A read of 0 marks the end. The last piece may be short, so just n bytes are taken and the
    // buffer's stale tail is left out.
    while (auto n = *reader.read(buffer))
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// Gives the offset of the first match, or the size when there is none. A box type is found 4 bytes
// past the box start, after the size field.
std::ptrdiff_t find_at(Bytes const& bytes, std::string_view needle)
{
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) - bytes.begin();
}

// Comes to 20 bytes: an 8-byte header and three 4-byte fields. Offsets further down rely on that
// figure.
Bytes ftyp()
{
    return box("ftyp", cat({ text("isom"), u32(0x200), text("isom") }));
}

// ftyp, moov with one video track of three 100-byte samples, mdat, with
// optional extra boxes inside the moov.
Bytes small_file(Bytes const& moov_extra = {}, Bytes const& trak_extra = {}, std::size_t mdat_size = 300)
{
    // The chunk offset depends on the moov's size, so the head is built twice: with 0 to measure
    // it, then with the real offset. Both builds must have the same size.
    auto build = [&](std::uint32_t offset) {
        // The finished track is reopened below: its 8 header bytes are replaced by new ones, whose
        // size is the old total plus the extras.
        Bytes video = track("vide", 1000, 3, 100, 40, offset, visual_stsd("avc1", 64, 48));
        // Extra boxes go at the end of the trak payload.
        Bytes trak = cat({ u32(static_cast<std::uint32_t>(video.size() + trak_extra.size())), text("trak"),
            Bytes(video.begin() + 8, video.end()), trak_extra });
        return cat({ ftyp(), boxes("moov", { mvhd(1000), trak, moov_extra }) });
    };
    Bytes head = build(0);
    return cat({ build(static_cast<std::uint32_t>(head.size() + 8)), box("mdat", Bytes(mdat_size, 0xAB)) });
}

TEST(StripPlan, UnstrippableInputs)
{
    Bytes empty;
    BufferSource empty_source(empty);
    EXPECT_FALSE(*plan_mp4_strip(empty_source, strip_time));
    Bytes no_moov = cat({ ftyp(), box("mdat", Bytes(10, 1)) });
    BufferSource no_moov_source(no_moov);
    EXPECT_FALSE(*plan_mp4_strip(no_moov_source, strip_time));
    // An mdat running past the end before the moov.
    Bytes file = small_file();
    // The moov's bytes are present, but the 100,000 bytes declared for the mdat cover them, so
    // stepping from box to box never reaches a moov.
    Bytes early = cat({ ftyp(), u32(100000), text("mdat"), Bytes(16, 0), Bytes(file.begin() + 20, file.end()) });
    BufferSource early_source(early);
    EXPECT_FALSE(*plan_mp4_strip(early_source, strip_time));
}

TEST(StripPlan, TrailingBytesBecomeFreeSpace)
{
    Bytes file = small_file();
    // Five bytes cannot hold an 8-byte box header, so they turn into plain zeros.
    Bytes five = cat({ file, Bytes { 1, 2, 3, 4, 5 } });
    Bytes out = stripped(five);
    ASSERT_EQ(out.size(), five.size());
    EXPECT_EQ(Bytes(out.end() - 5, out.end()), Bytes(5, 0));

    // A size of 4 is below the 8 bytes of a header, so the rest is no box. All 20 bytes become one
    // free box: 8 of header, 12 of zeros.
    Bytes twenty = cat({ file, u32(4), Bytes(16, 0xEE) });
    out = stripped(twenty);
    ASSERT_EQ(out.size(), twenty.size());
    EXPECT_EQ(Bytes(out.end() - 20, out.end()), cat({ u32(20), text("free"), Bytes(12, 0) }));

    // A final mdat declared past the end is no box: all of it becomes free space.
    Bytes cut = cat({ file, u32(5000), text("mdat"), Bytes(30, 0xCD) });
    out = stripped(cut);
    EXPECT_EQ(Bytes(out.end() - 38, out.end()), cat({ u32(38), text("free"), Bytes(30, 0) }));
}

TEST(StripPlan, MetaInsideMoovAndTimes)
{
    // This box takes 28 bytes: 12 for header, version and flags, 16 for the inner box. Its
    // replacement must be as long, or chunk offsets into the mdat would be wrong.
    Bytes meta = full_box("meta", 0, box("ilst", text("QVMARKER")));
    Bytes file = small_file(meta);
    Bytes out = stripped(file);
    ASSERT_EQ(out.size(), file.size());
    EXPECT_EQ(count_of(out, "QVMARKER"), 0u);
    auto at = std::search(file.begin(), file.end(), meta.begin(), meta.end()) - file.begin();
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + static_cast<std::ptrdiff_t>(meta.size())),
        cat({ u32(static_cast<std::uint32_t>(meta.size())), text("free"), Bytes(meta.size() - 8, 0) }));
    // Everything outside the patches is untouched, the sample bytes included.
    EXPECT_EQ(Bytes(out.end() - 300, out.end()), Bytes(300, 0xAB));

    // mvhd of version 0: creation and modification time, 4 bytes each.
    auto mvhd_at = find_at(file, "mvhd");
    // From the type field, 4 bytes of type and 4 of version and flags come first, so the two times
    // lie at +8 to +16.
    auto times_of = [&](Bytes const& b) { return Bytes(b.begin() + mvhd_at + 8, b.begin() + mvhd_at + 16); };
    EXPECT_EQ(times_of(out), cat({ u32(3'800'000'000), u32(3'800'000'000) }));
    // 2^32 does not fit a 4-byte field and is held at the largest value instead of wrapping to 0.
    EXPECT_EQ(times_of(stripped(file, 1 << 16, 1ull << 32)), cat({ u32(0xFFFFFFFF), u32(0xFFFFFFFF) }));

    // Version 1 takes 8 bytes each.
    Bytes v1 = cat({ ftyp(), boxes("moov", { full_box("mvhd", 1, cat({ u64(1), u64(2), u32(1000), u64(0), Bytes(80, 0) })) }) });
    // The times occupy bytes 40 to 56, after 20 of ftyp, 8 of moov header and 12 of mvhd header,
    // version and flags. Reading 7 at a time cuts that patch at 42 and 49.
    Bytes v1_out = stripped(v1, 7, 5'000'000'000);
    EXPECT_EQ(Bytes(v1_out.begin() + 20 + 8 + 12, v1_out.begin() + 20 + 8 + 28), cat({ u64(5'000'000'000), u64(5'000'000'000) }));
}

TEST(StripPlan, ShortTkhdStaysAndUdtaGoes)
{
    Bytes file = small_file({}, box("udta", text("QVMARKER")));
    // Replace the track's tkhd by one of version 0 with an 11-byte payload.
    Bytes shortened = cat({ ftyp(), boxes("moov", { mvhd(1000), boxes("trak", { full_box("tkhd", 0, Bytes(7, 0x11)),
        boxes("mdia", { mdhd(1000), hdlr("vide") }), box("udta", text("QVMARKER")) }) }) });
    Bytes out = stripped(shortened);
    auto at = find_at(shortened, "tkhd");
    // Version 0 times need 12 payload bytes, version and flags included, and there are 11, so the
    // whole 19-byte box must come through unchanged.
    EXPECT_EQ(Bytes(out.begin() + at - 4, out.begin() + at + 15), Bytes(shortened.begin() + at - 4, shortened.begin() + at + 15));
    EXPECT_EQ(count_of(out, "QVMARKER"), 0u);
    EXPECT_EQ(count_of(stripped(file), "QVMARKER"), 0u);
}

TEST(StripPlan, RemovedTracksLoseTheirSamples)
{
    Bytes meta_track = track("meta", 1000, 3, 100, 1, 1000, full_box("stsd", 0, u32(0)));
    Bytes file = small_file(meta_track, {}, 2000);
    auto plan = plan_of(file);
    ASSERT_TRUE(plan);
    // Three samples of 100 bytes from offset 1000 give the range 1000 to 1300. A patch without
    // replacement bytes fills its range with zeros.
    EXPECT_TRUE(std::ranges::find((**plan), StripPatch { std::nullopt, 1000, 1300 }) != (*plan)->end());
    Bytes out = stripped(file);
    EXPECT_EQ(Bytes(out.begin() + 1000, out.begin() + 1300), Bytes(300, 0));
    EXPECT_EQ(count_of(out, "meta"), 0u);
    EXPECT_EQ(count_of(out, "hdlr"), 1u);

    // Two chunks that touch merge into one zero-fill.
    Bytes two_chunks = boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("meta"), boxes("minf", { boxes("stbl", {
        full_box("stsd", 0, u32(0)), pair_table("stts", 0, { { 4, 1 } }), stsz(100, 4), stsc({ { 1, 2, 1 } }),
        list_table("stco", { 1200, 1000 }) }) }) }) });
    // Two samples of 100 bytes per chunk give 1200 to 1400 and 1000 to 1200. The offsets are
    // listed in descending order, so merging must not depend on the table's order.
    auto merged = plan_of(small_file(two_chunks, {}, 2000));
    ASSERT_TRUE(merged);
    EXPECT_TRUE(std::ranges::find((**merged), StripPatch { std::nullopt, 1000, 1400 }) != (*merged)->end());

    // Without chunk offsets the samples cannot be found: unstrippable. Without
    // minf the track is only blanked.
    Bytes lost = boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("meta"), boxes("minf", { boxes("stbl", {
        pair_table("stts", 0, { { 1, 1 } }), stsz(100, 1), stsc({ { 1, 1, 1 } }) }) }) }) });
    Bytes lost_file = small_file(lost);
    BufferSource lost_source(lost_file);
    EXPECT_FALSE(*plan_mp4_strip(lost_source, strip_time));
    Bytes bare = boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("meta") }) });
    EXPECT_TRUE(plan_of(small_file(bare)).has_value());
    // Samples that would end past the file are unstrippable too.
    Bytes past = track("meta", 1000, 3, 100, 1, 100000, full_box("stsd", 0, u32(0)));
    Bytes past_file = small_file(past);
    BufferSource past_source(past_file);
    EXPECT_FALSE(*plan_mp4_strip(past_source, strip_time));
}

TEST(StripPlan, Fragments)
{
    Bytes fragment = boxes("moof", { full_box("mfhd", 0, u32(1)), full_box("meta", 0, text("QVMARKER")),
        boxes("traf", { full_box("tfhd", 0, u32(1)), box("udta", text("QVMARKER")) }) });
    Bytes file = cat({ small_file(), fragment, box("mdat", Bytes(10, 7)) });
    Bytes out = stripped(file);
    EXPECT_EQ(out.size(), file.size());
    EXPECT_EQ(count_of(out, "QVMARKER"), 0u);
    EXPECT_EQ(count_of(out, "tfhd"), 1u);
    EXPECT_EQ(count_of(out, "mfhd"), 1u);

    // A removed track whose samples may live in fragments: unstrippable.
    Bytes meta_track = track("meta", 1000, 1, 10, 1, 0, full_box("stsd", 0, u32(0)));
    // The moov's sample tables do not cover samples described in a moof, so blanking by table
    // could miss some.
    Bytes removed = cat({ small_file(meta_track), fragment });
    BufferSource source(removed);
    EXPECT_FALSE(*plan_mp4_strip(source, strip_time));
}

TEST(StripReader, PiecesAndLimit)
{
    Bytes file = cat({ small_file(full_box("meta", 0, text("QVMARKER"))), Bytes { 1, 2, 3 } });
    Bytes whole = stripped(file, file.size());
    for (std::size_t piece : { 1, 3, 7, 64, 4096 })
        EXPECT_EQ(stripped(file, piece), whole) << piece;

    FixtureDir dir;
    write_file(dir / "in.mp4", file);
    auto plan = plan_of(file);
    // The limit of 100 caps the whole output, not one read: the second read gives 0 although the
    // file goes on.
    auto reader = StripReader::open_file(dir / "in.mp4", *plan, 100);
    ASSERT_TRUE(reader);
    Bytes buffer(1000);
    EXPECT_EQ(*reader->read(buffer), 100u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), Bytes(whole.begin(), whole.begin() + 100));
    EXPECT_EQ(*reader->read(buffer), 0u);
    EXPECT_EQ(strip_mp4_bytes(file)->size(), file.size());
}

class StripFixture : public ::testing::TestWithParam<std::string> { };

TEST_P(StripFixture, RemovesMetadataAndKeepsEverySample)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    ASSERT_TRUE(make_marked_mp4(dir, "in.mp4", GetParam()));
    Bytes input = read_file(dir / "in.mp4");
    ASSERT_GT(count_of(input, "QVMARKER"), 2u);
    auto source = FileSource::open(dir / "in.mp4");
    ASSERT_TRUE(source);
    auto plan = plan_mp4_strip(**source, strip_time);
    ASSERT_TRUE(plan && *plan);
    EXPECT_LT((*source)->bytes_read(), 100'000u);

    auto reader = StripReader::open_file(dir / "in.mp4", **plan, input.size());
    ASSERT_TRUE(reader);
    Bytes output;
    Bytes buffer(65536);
    while (auto n = *reader->read(buffer))
        output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    write_file(dir / "out.mp4", output);

    EXPECT_EQ(output.size(), input.size());
    EXPECT_EQ(count_of(output, "QVMARKER"), 0u);
    auto tags_of = [&](std::string const& file) {
        return run_tool("exiftool -a -G1 -s -gps:all -xmp:all -ItemList:all -Keys:all -UserData:all " + file).output;
    };
    // Shows that the query finds tags before stripping, so the empty answer for the output means
    // something.
    EXPECT_NE(tags_of(dir / "in.mp4"), "");
    EXPECT_EQ(tags_of(dir / "out.mp4"), "");
    // 3,800,000,000 s after 1904 is 2024-05-31 11:33:20 UTC.
    auto created = run_tool("ffprobe -v error -show_entries format_tags=creation_time -of csv=p=0 " + (dir / "out.mp4"));
    EXPECT_EQ(created.output, "2024-05-31T11:33:20.000000Z\n");
    auto decoded = run_tool("ffmpeg -v error -nostdin -xerror -i " + (dir / "out.mp4") + " -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
    for (std::string stream : { "0:v", "0:a" }) {
        auto md5 = [&](std::string const& file) {
            return run_tool("ffmpeg -v error -nostdin -i " + file + " -map " + stream + " -f md5 - 2>&1").output;
        };
        EXPECT_EQ(md5(dir / "in.mp4"), md5(dir / "out.mp4")) << stream;
        // Error text goes into the same output, so two equal failures would pass the comparison;
        // this demands a real checksum.
        EXPECT_NE(md5(dir / "out.mp4").find("MD5="), std::string::npos);
    }
    auto streams = run_tool("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + (dir / "out.mp4"));
    EXPECT_EQ(streams.output, "video\naudio\n");
    EXPECT_EQ(strip_mp4_bytes(input)->size(), input.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, StripFixture, ::testing::Values("faststart", "end"));

TEST(StripFixtureFragments, RemovedTrackInFragmentsIsRefused)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    ASSERT_TRUE(make_marked_mp4(dir, "in.mp4", "end"));
    auto made = run_tool("ffmpeg -v error -nostdin -y -i " + (dir / "in.mp4") + " -map 0 -c copy -movflags frag_keyframe+empty_moov "
        + (dir / "frag.mp4") + " && ffmpeg -v error -nostdin -y -i " + (dir / "in.mp4")
        + " -map 0:v -map 0:a -c copy -movflags frag_keyframe+empty_moov " + (dir / "frag_av.mp4") + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    auto with_subtitles = FileSource::open(dir / "frag.mp4");
    // -map 0 carried over every stream, including those that stripping removes, and their samples
    // now lie in fragments. The second file holds just picture and sound, so stripping it works.
    EXPECT_FALSE(*plan_mp4_strip(**with_subtitles, strip_time));
    Bytes av = read_file(dir / "frag_av.mp4");
    auto out = strip_mp4_bytes(av);
    ASSERT_TRUE(out);
    EXPECT_EQ(count_of(*out, "QVMARKER"), 0u);
    write_file(dir / "out.mp4", *out);
    auto decoded = run_tool("ffmpeg -v error -nostdin -xerror -i " + (dir / "out.mp4") + " -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0) << decoded.output;
}

}
}
