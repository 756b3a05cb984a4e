/*
 * Checks what the probe reports about an MP4 file and which byte ranges are needed to play a
 * window of it. The first tests build small moov boxes by hand, where each sample's time, size and
 * offset is known, and compare exact values. The fixture tests then run on generated files and
 * work out the same answers from the packets ffprobe lists, so the expected values do not come
 * from the code under test. Both parts work from the moov without needing the sample data itself.
 */
#include "src/media/needed_ranges.h"
#include "src/media/probe.h"

#include "src/media/tests/media_tools.h"
#include "src/media/tests/mp4_builder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>
#include <sstream>

namespace tovix::media {
namespace {

using namespace test;

// The object type in the esds tells the codecs that share the mp4a format apart. The descriptor
// length is written in the padded form 0x80, 0x80, 0x19, which still means 25, so the reader has
// to follow the continuation bits.
Bytes audio_stsd(std::string_view format, std::uint8_t object_type)
{
    Bytes esds = full_box("esds", 0, Bytes { 3, 0x80, 0x80, 0x19, 0, 1, 0, 4, 0x11, object_type, 0x15, 0, 0, 0 });
    // The entry always states two channels, 16 bits and 44,100 Hz (0xAC44), whatever timescale the
    // track gets.
    Bytes entry = cat({ Bytes(6, 0), Bytes { 0, 1 }, Bytes(8, 0), Bytes { 0, 2, 0, 16 }, Bytes(4, 0), Bytes { 0xAC, 0x44, 0, 0 }, esds });
    return full_box("stsd", 0, cat({ u32(1), box(format, entry) }));
}

// The traks keep the order given, which matters where the first video track decides the result.
Bytes movie(std::initializer_list<Bytes> traks)
{
    Bytes moov = cat({ mvhd(1000) });
    for (auto const& trak : traks)
        moov = cat({ moov, trak });
    return box("moov", moov);
}

// Separates an error from an absent answer: an error fails the test with its message, while absent
// is returned for the caller to judge.
std::optional<VideoProbe> probe(Bytes const& bytes)
{
    auto result = probe_video_bytes(bytes);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : std::nullopt;
}

// By default 25 samples of 100 bytes and 40 ms, which make one second.
Bytes avc_video(std::uint32_t n = 25, std::uint16_t width = 64, std::uint16_t height = 48)
{
    return track("vide", 1000, n, 100, 40, 0, visual_stsd("avc1", width, height));
}

TEST(Probe, CompatibleAndSized)
{
    struct Case {
        char const* name;
        Bytes moov;
        bool compatible;
    };
    // The sample format alone does not settle compatibility: mp4a passes with object types 0x40
    // and 0x67 but not with 0x6B.
    for (auto const& c : std::initializer_list<Case> {
             { "h264 aac", movie({ avc_video(), track("soun", 44100, 10, 10, 1024, 0, audio_stsd("mp4a", 0x40)) }), true },
             { "h264 alone", movie({ avc_video() }), true },
             { "hevc", movie({ track("vide", 1000, 5, 100, 40, 0, visual_stsd("hvc1", 64, 48)) }), false },
             { "ac-3", movie({ avc_video(), track("soun", 48000, 10, 10, 1536, 0, audio_stsd("ac-3", 0)) }), false },
             { "mp3 in mp4a", movie({ avc_video(), track("soun", 48000, 10, 10, 1152, 0, audio_stsd("mp4a", 0x6B)) }), false },
             { "mpeg-2 aac lc", movie({ avc_video(), track("soun", 48000, 10, 10, 1024, 0, audio_stsd("mp4a", 0x67)) }), true },
         }) {
        auto result = probe(c.moov);
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->compatible, c.compatible) << c.name;
        EXPECT_EQ(result->container, "mp4");
    }

    // The first sized video track gives the size; the first video track the times.
    Bytes unsized = track("vide", 1000, 2, 100, 500, 0, visual_stsd("avc1", 0, 48));
    auto sized = probe(movie({ unsized, avc_video(3, 1920, 1080) }));
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->width, 1920u);
    EXPECT_EQ(sized->height, 1080u);
    // 2 samples of 500 ms from the unsized track, which comes first. The sized track would have
    // given 3 * 40 = 120 ms.
    EXPECT_EQ(sized->duration_ms, 1000u);
    EXPECT_EQ(sized->keyframes_ms, (std::vector<std::uint64_t> { 0, 500 }));

    Bytes turned = boxes("trak", { tkhd(0, 0x10000, 0xFFFF0000, 0), boxes("mdia", { mdhd(1000), hdlr("vide"), boxes("minf", {
        boxes("stbl", { visual_stsd("avc1", 1920, 1080), pair_table("stts", 0, { { 1, 40 } }), stsz(10, 1),
            stsc({ { 1, 1, 1 } }), list_table("stco", { 0 }) }) }) }) });
    // The matrix passed to tkhd has 1.0 and -1.0 off the diagonal (0x10000 and 0xFFFF0000 in
    // 16.16), a quarter turn, so width and height must trade places.
    auto portrait = probe(movie({ turned }));
    ASSERT_TRUE(portrait);
    EXPECT_EQ(portrait->width, 1080u);
    EXPECT_EQ(portrait->height, 1920u);
    EXPECT_EQ(to_json(*portrait).dump(),
        R"({"durationMs":40,"keyframesMs":[0],"width":1080,"height":1920,"compatible":true,"container":"mp4","bytesBySecond":[0,10]})");
}

TEST(Probe, AbsentAndContainerChoice)
{
    EXPECT_FALSE(probe({}));
    // The four-byte EBML mark cut after three bytes, and below it the whole mark with an empty
    // header. Neither holds a video to report.
    EXPECT_FALSE(probe(Bytes { 0x1A, 0x45, 0xDF }));
    EXPECT_FALSE(probe(Bytes { 0x1A, 0x45, 0xDF, 0xA3, 0x80 }));
    // Sound alone is no video, even in a compatible format.
    EXPECT_FALSE(probe(movie({ track("soun", 48000, 10, 10, 1024, 0, audio_stsd("mp4a", 0x40)) })));
    // A head cut inside the first video track's stts answers null.
    Bytes whole = movie({ avc_video() });
    auto at = std::search(whole.begin(), whole.end(), std::string_view("stts").begin(), std::string_view("stts").end()) - whole.begin();
    // The position found is that of the type letters. Ten bytes on are the 4 letters, 4 of version
    // and flags, and 2 of the 4 bytes of the entry count.
    EXPECT_FALSE(probe(Bytes(whole.begin(), whole.begin() + at + 10)));
}

TEST(Probe, BytesBySecond)
{
    // Video at 1000 Hz, samples 0, 500, 1000 ms (a sample at exactly 1 s counts
    // towards element 2); sound at 48 kHz, samples of 24000 ticks.
    Bytes video = track("vide", 1000, 3, 100, 500, 0, visual_stsd("avc1", 64, 48));
    Bytes sound = track("soun", 48000, 3, 7, 24000, 0, audio_stsd("mp4a", 0x40));
    auto result = probe(movie({ video, sound }));
    ASSERT_TRUE(result);
    // A running total with a leading 0. Second 0 holds two video and two sound samples, 200 + 14 =
    // 214, and the samples at exactly 1 s add 100 + 7 to make 321.
    EXPECT_EQ(result->bytes_by_second, (std::vector<std::uint64_t> { 0, 214, 321 }));

    // An unreadable sound stsz empties the table only.
    Bytes bad_sound = boxes("trak", { tkhd(), boxes("mdia", { mdhd(48000), hdlr("soun"), boxes("minf", { boxes("stbl", {
        audio_stsd("mp4a", 0x40), pair_table("stts", 0, { { 3, 1024 } }), stsz(0, 3), stsc({ { 1, 3, 1 } }),
        list_table("stco", { 0 }) }) }) }) });
    // The size box announces three separate sizes but is given no list of them. Duration and
    // compatibility do not depend on it and must survive: 3 * 500 = 1500 ms.
    auto partial = probe(movie({ video, bad_sound }));
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->bytes_by_second.empty());
    EXPECT_EQ(partial->duration_ms, 1500u);
    EXPECT_TRUE(partial->compatible);

    // Sample times beyond 7 days make the sizes unreadable, not a huge table.
    Bytes far = track("vide", 1, 2, 100, 604'800, 0, visual_stsd("avc1", 64, 48));
    // The second sample starts at 604,800 s, exactly 7 days, which is already too far. Its
    // keyframe time is still reported.
    auto far_result = probe(movie({ far }));
    ASSERT_TRUE(far_result);
    EXPECT_TRUE(far_result->bytes_by_second.empty());
    EXPECT_EQ(far_result->keyframes_ms, (std::vector<std::uint64_t> { 0, 604'800'000 }));
    Bytes near = track("vide", 1, 2, 100, 604'799, 0, visual_stsd("avc1", 64, 48));
    // One second earlier is accepted: seconds 0 to 604,799 and the leading 0 make 604,801
    // elements.
    EXPECT_EQ(probe(movie({ near }))->bytes_by_second.size(), 604'801u);
}

// One video track whose samples sit at the given offsets (size 10, 40 ms, all sync).
Bytes placed_moov(std::vector<std::uint32_t> const& offsets, std::uint32_t size = 10)
{
    // Every chunk holds one sample, so the n-th offset is the place of the n-th sample. A common
    // size of 0 in stsz means that a list follows, so empty samples need an explicit list of
    // zeros.
    std::uint32_t n = static_cast<std::uint32_t>(offsets.size());
    return movie({ boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("vide"), boxes("minf", { boxes("stbl", {
        visual_stsd("avc1", 64, 48), pair_table("stts", 0, { { n, 40 } }),
        size ? stsz(size, n) : stsz(0, n, std::vector<std::uint32_t>(n, 0)), stsc({ { 1, 1, 1 } }),
        list_table("stco", offsets) }) }) }) }) });
}

// The JSON answer, "null" when absent.
std::string ranges(Bytes const& moov, std::uint64_t file_size, std::uint64_t start_ms, std::uint64_t max_ms)
{
    auto result = needed_ranges(moov, file_size, start_ms, max_ms);
    // The message takes the place of the JSON, so an unexpected error is visible in the failed
    // comparison.
    if (!result)
        return result.error().message();
    return *result ? to_json(**result).dump() : "null";
}

TEST(NeededRanges, MergeTable)
{
    // The first sample ends at 10 and the second starts at 65,546, a gap of exactly 65,536 bytes,
    // which is still bridged. One byte more on the next line keeps two ranges.
    EXPECT_EQ(ranges(placed_moov({ 0, 10 + 65'536 }), 200'000, 0, 80), "[[0,65556]]");
    EXPECT_EQ(ranges(placed_moov({ 0, 10 + 65'537 }), 200'000, 0, 80), "[[0,10],[65547,65557]]");
    // Repeated and overlapping samples out of order become one range, from 95 to 100 + 10.
    EXPECT_EQ(ranges(placed_moov({ 100, 100, 95 }), 200'000, 0, 120), "[[95,110]]");
    // Empty samples keep their empty ranges, and the answer is sorted by offset, not by time.
    EXPECT_EQ(ranges(placed_moov({ 100'000, 100 }, 0), 200'000, 0, 80), "[[100,100],[100000,100000]]");
    // The second sample would end at 200,005, past the end of the file, and that voids the whole
    // answer.
    EXPECT_EQ(ranges(placed_moov({ 0, 199'995 }), 200'000, 0, 80), "null");
    EXPECT_EQ(ranges({}, 100, 0, 80), "null");
    EXPECT_EQ(ranges(placed_moov({ 0, 20 }), 100, 0, 0), "null");
    // Two samples of 40 ms end at 80 ms, so a start there leaves nothing to play. The next line
    // asks for the longest possible window, whose conversion to ticks must not overflow.
    EXPECT_EQ(ranges(placed_moov({ 0, 20 }), 100, 80, 1000), "null");
    EXPECT_EQ(ranges(placed_moov({ 0, 20 }), 100, 0, UINT64_MAX), "[[0,30]]");
}

// The packets of one stream as ffprobe reads them, edit lists ignored so that
// times are the raw decode times of the sample tables.
struct Packet {
    // Times are in ticks of the stream's own timescale, size and position in bytes of the file.
    std::uint64_t dts, duration, size, pos;
    bool key;
};

std::vector<Packet> packets_of(std::string const& file, std::string const& stream)
{
    auto run = run_tool("ffprobe -v error -ignore_editlist 1 -select_streams " + stream
        + " -show_entries packet=dts,duration,size,pos,flags -of csv=p=0 " + file);
    std::vector<Packet> packets;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        Packet p {};
        char flags[8] = {};
        // Lines without all five fields, for instance with N/A for a number, are left out. The
        // width of 7 leaves room in flags for the closing zero.
        if (std::sscanf(line.c_str(), "%lu,%lu,%lu,%lu,%7s", &p.dts, &p.duration, &p.size, &p.pos, flags) == 5) {
            p.key = flags[0] == 'K';
            packets.push_back(p);
        }
    }
    return packets;
}

std::uint32_t timescale_of(std::string const& file, std::string const& stream)
{
    auto run = run_tool("ffprobe -v error -select_streams " + stream + " -show_entries stream=time_base -of csv=p=0 " + file);
    // The time base is printed as a fraction such as 1/12800, whose lower part is the timescale.
    unsigned one = 0, ts = 0;
    std::sscanf(run.output.c_str(), "%u/%u", &one, &ts);
    return ts;
}

class ProbeFixture : public ::testing::TestWithParam<std::string> { };

TEST_P(ProbeFixture, AgreesWithFfprobe)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    ASSERT_TRUE(make_marked_mp4(dir, "in.mp4", GetParam()));
    std::string file = dir / "in.mp4";
    Bytes bytes = read_file(file);
    auto video = packets_of(file, "v:0");
    auto audio = packets_of(file, "a:0");
    auto packet_count = run_tool("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets,width,height -of csv=p=0 " + file);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    std::uint32_t vts = timescale_of(file, "v:0"), ats = timescale_of(file, "a:0");

    // The head through the moov is enough, whatever lies after it.
    BufferSource source(bytes);
    auto moov = **find_box(source, 0, bytes.size(), "moov"_box);
    // Cut from the start of the file to the end of the moov, so that any sample data after it is
    // gone.
    Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(moov.end));
    auto result = probe(head);
    ASSERT_TRUE(result);
    // The packet count comes from a separate ffprobe run, so this also shows that packets_of
    // dropped no line.
    EXPECT_EQ(fmt::format("{},{},{}\n", result->width, result->height, video.size()), packet_count.output);

    std::uint64_t total = 0;
    std::vector<std::uint64_t> keyframes;
    for (auto const& p : video) {
        total += p.duration;
        if (p.key)
            keyframes.push_back(p.dts * 1000 / vts);
    }
    // Ticks are summed before the one division, as converting each packet to milliseconds would
    // add up the rounding losses.
    EXPECT_EQ(result->duration_ms, total * 1000 / vts);
    EXPECT_EQ(result->keyframes_ms, keyframes);
    EXPECT_GT(keyframes.size(), 2u);
    EXPECT_TRUE(result->compatible);

    std::vector<std::uint64_t> per_second;
    auto add = [&](std::vector<Packet> const& packets, std::uint32_t ts) {
        for (auto const& p : packets) {
            // Grows the table up to the packet's second; seconds without packets stay 0.
            if (per_second.size() <= p.dts / ts)
                per_second.resize(p.dts / ts + 1);
            per_second[p.dts / ts] += p.size;
        }
    };
    add(video, vts);
    add(audio, ats);
    // Turns the sums per second into the running total that the probe reports, one element longer
    // than the number of seconds.
    std::vector<std::uint64_t> cumulative { 0 };
    for (auto s : per_second)
        cumulative.push_back(cumulative.back() + s);
    EXPECT_EQ(result->bytes_by_second, cumulative);

    // Needed ranges from the moov alone cover exactly the window's packets.
    Bytes moov_only(bytes.begin() + static_cast<std::ptrdiff_t>(moov.start), bytes.begin() + static_cast<std::ptrdiff_t>(moov.end));
    std::uint64_t start_ms = 1000, max_ms = 400;
    auto got = needed_ranges(moov_only, bytes.size(), start_ms, max_ms);
    ASSERT_TRUE(got && *got);
    // The last keyframe at or before the start, from which decoding has to begin.
    std::size_t key = 0;
    for (std::size_t i = 0; i < video.size(); ++i) {
        if (video[i].key && video[i].dts * 1000 / vts <= start_ms)
            key = i;
    }
    std::uint64_t d = video[key].dts;
    // Ticks from the keyframe to the start. Equal milliseconds count as no lead, because the
    // division cuts: with a timescale of 12,800 a keyframe at tick 12,801 is also at 1000 ms, and
    // 12,800 - 12,801 would wrap round.
    std::uint64_t lead = start_ms == d * 1000 / vts ? 0 : start_ms * vts / 1000 - d;
    std::uint64_t limit = lead + max_ms * vts / 1000;
    std::uint64_t end = d;
    auto covered = [&](Packet const& p) {
        // A packet has to lie whole within one range; being split over two does not count.
        return std::ranges::any_of(**got, [&](ByteRange const& r) { return r.start <= p.pos && p.pos + p.size <= r.end; });
    };
    // A packet belongs to the window only if it ends within the limit, counted from the keyframe.
    // The end of the last one also bounds the sound below.
    for (std::size_t i = key; i < video.size() && video[i].dts - d + video[i].duration <= limit; ++i) {
        EXPECT_TRUE(covered(video[i])) << "video packet " << i;
        end = video[i].dts + video[i].duration;
    }
    std::size_t audio_in = 0;
    for (auto const& p : audio) {
        // The two streams have different timescales, so the times are compared as cross products,
        // which avoids the rounding of a division.
        if (p.dts * vts >= d * ats && (p.dts + p.duration) * vts <= end * ats) {
            EXPECT_TRUE(covered(p)) << "audio packet at " << p.dts;
            ++audio_in;
        }
    }
    // Guards against a window that matched hardly any sound, where the loop would have checked
    // next to nothing.
    EXPECT_GT(audio_in, 5u);
    // Ranges are in ascending order, so the last one reaches farthest.
    EXPECT_LE((*got)->back().end, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProbeFixture, ::testing::Values("faststart", "end"));

}
}
