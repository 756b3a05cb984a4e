// Matroska reading: byte-built files for the edge cases, and ffmpeg-made
// WebM and MKV files checked frame by frame against ffprobe.

#include "src/media/decode_window.h"
#include "src/media/matroska.h"
#include "src/media/media_error.h"
#include "src/media/tests/ebml_builder.h"
#include "src/media/tests/media_tools.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovix::media {
namespace {

using namespace test;

// Bytes 1 to 3 carry the 64, 00 and 1F that the expected codec string avc1.64001F is made of.
Bytes const avc_private { 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1 };

// The source ends with this call, yet the plan can be returned: its samples carry offsets and
// sizes that the tests look up in the file bytes themselves.
Maybe<DecodeWindowPlan> window_of(Bytes const& file, std::uint64_t start_ms, std::uint64_t max_ms)
{
    BufferSource source(file);
    return decode_window_matroska(source, start_ms, max_ms);
}

std::vector<std::int64_t> timestamps(DecodeWindowPlan const& plan)
{
    std::vector<std::int64_t> out;
    for (auto const& s : plan.samples)
        out.push_back(s.timestamp_us);
    return out;
}

TEST(MatroskaHead, ProbeFromTheHead)
{
    struct Case {
        char const* name;
        Bytes file;
        std::optional<VideoProbe> probe;
    };
    auto probe = [](std::uint64_t ms, std::uint32_t w, std::uint32_t h) {
        // A probe from the head knows only duration and size. Keyframes and bytes per second stay
        // empty, since they would need the clusters.
        return VideoProbe { .duration_ms = ms, .keyframes_ms = {}, .width = w, .height = h, .compatible = false, .container = "matroska", .bytes_by_second = {} };
    };
    // The second Video element adds a display size of 1920 by 1080, which is expected in place of
    // the 1280 by 720 pixels.
    Bytes sized = video_track(1, "V_VP9", {}, 1280, 720, { el(ebml::Video, { uint_el(ebml::PixelWidth, 1280), uint_el(ebml::PixelHeight, 720), uint_el(ebml::DisplayWidth, 1920), uint_el(ebml::DisplayHeight, 1080) }) });
    Bytes whole = matroska({ info(std::nullopt, 12345.0), el(ebml::Tracks, video_track(1, "V_VP8")) });
    Bytes withcluster = matroska({ info(std::nullopt, 12345.0), el(ebml::Tracks, video_track(1, "V_VP8")), cluster(0, { simple_block(1, 0, 0x80, Bytes(40, 1)) }) });
    // Durations count in ticks of 1 ms unless a scale says otherwise: 12345 ticks of 100,000 ns
    // are 1234.5 ms, cut to 1234. A missing or negative duration gives 0 and does not spoil the
    // probe. The first usable video track decides the size, and it has to be complete before the
    // first cluster; a cut later than that, inside a cluster, does not matter.
    Case cases[] = {
        { "duration in ms ticks", whole, probe(12345, 64, 48) },
        { "a finer tick", matroska({ info(100'000, 12345.0), el(ebml::Tracks, video_track(1, "V_VP8")) }), probe(1234, 64, 48) },
        { "scale 0 is ignored", matroska({ info(0, 10.0), el(ebml::Tracks, video_track(1, "V_VP8")) }), probe(10, 64, 48) },
        { "no duration", matroska({ info(std::nullopt, std::nullopt), el(ebml::Tracks, video_track(1, "V_VP8")) }), probe(0, 64, 48) },
        { "negative duration", matroska({ info(std::nullopt, -5.0), el(ebml::Tracks, video_track(1, "V_VP8")) }), probe(0, 64, 48) },
        { "display size", matroska({ el(ebml::Tracks, sized) }), probe(0, 1920, 1080) },
        { "audio first", matroska({ el(ebml::Tracks, { audio_track(1), video_track(2, "V_VP8", {}, 30, 20) }) }), probe(0, 30, 20) },
        { "two video tracks", matroska({ el(ebml::Tracks, { video_track(1, "V_VP8", {}, 30, 20), video_track(2, "V_VP8") }) }), probe(0, 30, 20) },
        { "no video track", matroska({ el(ebml::Tracks, audio_track(1)) }), std::nullopt },
        { "zero pixel width", matroska({ el(ebml::Tracks, video_track(1, "V_VP8", {}, 0, 20)) }), std::nullopt },
        { "track number 0", matroska({ el(ebml::Tracks, video_track(0, "V_VP8")) }), std::nullopt },
        { "tracks after the first cluster", matroska({ cluster(0, {}), el(ebml::Tracks, video_track(1, "V_VP8")) }), std::nullopt },
        { "no EBML header", el(ebml::Segment, el(ebml::Tracks, video_track(1, "V_VP8"))), std::nullopt },
        { "head cut inside Tracks", Bytes(whole.begin(), whole.end() - 3), std::nullopt },
        { "head cut after Tracks", Bytes(withcluster.begin(), withcluster.end() - 3), probe(12345, 64, 48) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = probe_video_bytes(c.file);
        // Each of these files must be handled without an error. Input that cannot be used, even
        // one cut in the middle of Tracks, gives an empty probe.
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        ASSERT_EQ(got->has_value(), c.probe.has_value()) << c.name;
        if (c.probe) {
            // Compared as JSON, so a mismatch prints readable text.
            EXPECT_EQ(to_json(**got), to_json(*c.probe)) << c.name;
        }
    }
    // An Info body above 16 MiB is an error, not absent.
    Bytes big = matroska({ el(ebml::Info, Bytes(max_span_bytes + 1, 0)) });
    // The body is one byte longer than the limit, and the message names the element size, not a
    // failed read.
    auto refused = trim_points_matroska(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), matroska_element_too_large_text);
}

TEST(MatroskaCodec, TheCodecTable)
{
    // The flag tells whether the private data is handed on as description. Ids are matched with
    // case, but NUL bytes at the end are dropped; that id is built with an explicit length of 7,
    // as a plain literal would stop at the first NUL. VP9 gets a fixed string whatever its private
    // bytes are. For AV1, 0x08 is level 8 and the bit 0x40 in 0x4C turns the depth into 10; with
    // two bytes that part is missing and there is no codec.
    struct Case {
        std::string id;
        Bytes codec_private;
        std::optional<std::string> codec;
        bool description;
    } cases[] = {
        { "V_MPEG4/ISO/AVC", avc_private, "avc1.64001F", true },
        { "V_MPEG4/ISO/AVC", { 1, 0x64, 0 }, std::nullopt, false },
        { "V_VP8", {}, "vp8", false },
        { std::string("V_VP8\0\0", 7), {}, "vp8", false },
        { "V_VP9", { 1, 2, 3 }, "vp09.00.10.08", false },
        { "V_AV1", { 0x81, 0x08, 0x4C }, "av01.0.08M.10", true },
        { "V_AV1", { 0x81, 0x08 }, std::nullopt, false },
        { "V_MPEGH/ISO/HEVC", { 1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93 }, "hvc1.1.6.L93.90", true },
        { "V_THEORA", {}, std::nullopt, false },
        { "v_vp8", {}, std::nullopt, false },
    };
    for (auto const& c : cases) {
        // parse_tracks takes the content of a Tracks element, so the entry is passed without its
        // wrapper.
        auto track = parse_tracks(el(ebml::TrackEntry, { uint_el(ebml::TrackNumber, 1), uint_el(ebml::TrackType, 1), el(ebml::CodecID, text(c.id)),
            el(ebml::CodecPrivate, c.codec_private), el(ebml::Video, { uint_el(ebml::PixelWidth, 8), uint_el(ebml::PixelHeight, 8) }) }));
        // The track must parse even with an unknown codec; only the codec lookup afterwards may
        // come back empty.
        ASSERT_TRUE(track) << c.id;
        auto codec = matroska_codec(*track);
        ASSERT_EQ(codec.has_value(), c.codec.has_value()) << c.id;
        if (!codec)
            continue;
        EXPECT_EQ(codec->first, *c.codec);
        // VP9 has private bytes in the table and must still give an empty description.
        EXPECT_EQ(codec->second, c.description ? c.codec_private : Bytes {}) << c.id;
    }
}

TEST(MatroskaWindow, FramesKeysAndTimes)
{
    // The audio track stands first but has number 2. Blocks are matched by track number, so
    // picking by position would take the wrong ones. Block sizes from 10 to 15 and distinct fill
    // bytes identify each video frame.
    auto tracks = el(ebml::Tracks, { audio_track(2), video_track(1, "V_MPEG4/ISO/AVC", avc_private, 1280, 720) });
    // Keys at 0, 100, 200 ms (clusters of one key and one delta frame each);
    // audio blocks between them, laced, are skipped.
    auto file = matroska({ info(std::nullopt, std::nullopt), tracks,
        cluster(0, { simple_block(1, 0, 0x80, Bytes(10, 1)), simple_block(2, 0, 0x86, Bytes(4, 2)), simple_block(1, 33, 0, Bytes(11, 3)) }),
        cluster(100, { simple_block(1, 0, 0x80, Bytes(12, 4)), simple_block(1, 33, 0, Bytes(13, 5)) }),
        cluster(200, { simple_block(1, 0, 0x80, Bytes(14, 6)), simple_block(1, 33, 0, Bytes(15, 7)) }) });

    // The window begins at the last key at or before 120 ms, which is 100, and runs up to the
    // first key at or after 170 ms, which is 200. The 20 ms between key and request become the
    // lead.
    auto plan = window_of(file, 120, 50);
    ASSERT_TRUE(plan && *plan);
    EXPECT_EQ((*plan)->codec, "avc1.64001F");
    EXPECT_EQ((*plan)->description, avc_private);
    EXPECT_EQ((*plan)->coded_width, 1280u);
    EXPECT_EQ((*plan)->rotation, 0);
    EXPECT_EQ((*plan)->lead_us, 20'000u);
    ASSERT_EQ((*plan)->samples.size(), 2u);
    // Times count from the key at 100 ms, so the frame at 133 ms is at 33,000 microseconds.
    EXPECT_EQ(timestamps(**plan), (std::vector<std::int64_t> { 0, 33'000 }));
    EXPECT_EQ((*plan)->samples[0].size, 12u);
    // The fill byte shows that the offset points at the frame data itself, behind the element and
    // block headers.
    EXPECT_EQ(file[(*plan)->samples[0].offset], 4);
    EXPECT_EQ(file[(*plan)->samples[1].offset], 5);
    // The track has no DefaultDuration, so the frame gets 33,333 microseconds, although the next
    // one is 67 ms away.
    EXPECT_EQ((*plan)->samples[1].duration_us, 33'333u);
    EXPECT_TRUE((*plan)->samples[0].key);
    EXPECT_FALSE((*plan)->samples[1].key);

    // A span of 0 does not let the first key close its own window; the next key does, so two
    // frames come out. For 99 and 1 the window ends at the key at exactly 100 ms, while for 0 and
    // 150 the key at 100 is too early to end it and four frames remain.
    struct Case {
        std::uint64_t start, span;
        std::size_t first_size, count;
    } cases[] = {
        { 0, 0, 10, 2 }, // maxMs 0: up to the first key at or after the start
        { 0, 150, 10, 4 },
        { 5000, 10, 14, 2 }, // past the end: the last key and what follows
        { 100, 100, 12, 2 },
        { 99, 1, 10, 2 },
    };
    for (auto const& c : cases) {
        auto p = window_of(file, c.start, c.span);
        ASSERT_TRUE(p && *p);
        EXPECT_EQ((*p)->samples.front().size, c.first_size) << c.start << "+" << c.span;
        EXPECT_EQ((*p)->samples.size(), c.count) << c.start << "+" << c.span;
    }

    // Lacing on the chosen track fails the window.
    auto laced = matroska({ tracks, cluster(0, { simple_block(1, 0, 0x82, Bytes(10, 1)) }) });
    auto refused = window_of(laced, 0, 100);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), laced_frames_text);
}

TEST(MatroskaWindow, BlockGroupsDurationsAndClusters)
{
    auto tracks = [](std::initializer_list<Bytes> more) { return el(ebml::Tracks, video_track(1, "V_VP9", {}, 64, 48, more)); };
    // A BlockGroup is key exactly when it holds no ReferenceBlock, whatever its flags.
    auto groups = matroska({ tracks({ uint_el(ebml::DefaultDuration, 41'666'666) }),
        cluster(std::nullopt, { block_group(1, 0, false, 0), block_group(1, 40, true, 0x80), block_group(1, 80, false, 0) }) });
    // The first key at or after 10 ms is at 80, so the frames at 0 and 40 remain.
    auto plan = window_of(groups, 0, 10);
    ASSERT_TRUE(plan && *plan);
    ASSERT_EQ((*plan)->samples.size(), 2u);
    EXPECT_TRUE((*plan)->samples[0].key);
    EXPECT_FALSE((*plan)->samples[1].key);
    EXPECT_EQ((*plan)->samples[1].timestamp_us, 40'000);
    // 41,666,666 ns are cut, not rounded, to 41,666 microseconds.
    EXPECT_EQ((*plan)->samples[0].duration_us, 41'666u);
    EXPECT_EQ((*plan)->samples[0].size, 5u);
    EXPECT_EQ(groups[(*plan)->samples[0].offset], 0xAB);

    // Unknown-size clusters: the next cluster's header ends the scan.
    auto unknown = matroska({ tracks({}), el_unknown(ebml::Cluster, cat({ uint_el(ebml::Timecode, 0), simple_block(1, 0, 0x80, Bytes(3, 1)), simple_block(1, 10, 0, Bytes(3, 1)) })),
        el_unknown(ebml::Cluster, cat({ uint_el(ebml::Timecode, 20), simple_block(1, 0, 0x80, Bytes(3, 1)) })) });
    plan = window_of(unknown, 0, 1000);
    ASSERT_TRUE(plan && *plan);
    // The key at 20 ms in the second cluster is left out, although the window would reach far
    // beyond it.
    EXPECT_EQ((*plan)->samples.size(), 2u);

    // Negative block timecodes in a later cluster come before its timestamp.
    auto reordered = matroska({ tracks({}), cluster(100, { simple_block(1, 0, 0x80, Bytes(3, 1)), simple_block(1, -20, 0, Bytes(3, 1)) }) });
    plan = window_of(reordered, 100, 100);
    ASSERT_TRUE(plan && *plan);
    // The second block lies at 100 - 20 = 80 ms. It keeps its place after the key, in decode
    // order, and gets a negative time instead of being sorted or dropped.
    EXPECT_EQ(timestamps(**plan), (std::vector<std::int64_t> { 0, -20'000 }));

    // The frame list has a cap: beyond it the file has no window.
    BufferSource source(groups);
    auto head = read_matroska_head(source, groups.size());
    ASSERT_TRUE(head && *head);
    // Three frames fit a cap of exactly three.
    EXPECT_EQ((*read_matroska_frames(source, **head, 3))->size(), 3u);
    // A list cut at the cap would look complete and give wrong windows, so the whole list is
    // absent instead.
    EXPECT_FALSE(*read_matroska_frames(source, **head, 2));

    // No key frame at all, an unknown-size child and a codec outside the table: absent.
    auto no_key = matroska({ tracks({}), cluster(0, { simple_block(1, 0, 0, Bytes(3, 1)) }) });
    auto unknown_child = matroska({ tracks({}), cluster(0, { el_unknown(ebml::SimpleBlock, {}) }) });
    auto theora = matroska({ el(ebml::Tracks, video_track(1, "V_THEORA")), cluster(0, { simple_block(1, 0, 0x80, Bytes(3, 1)) }) });
    // All three return without an error, which keeps them apart from the laced file.
    for (auto const* file : { &no_key, &unknown_child, &theora }) {
        auto none = window_of(*file, 0, 100);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
}

TEST(BufferedSource, ReadsAsItsSource)
{
    // The second term changes the pattern every 251 bytes. With the first term alone it would
    // repeat every 256, and a read from a wrong place at that distance would go unnoticed.
    Bytes bytes(20'000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i * 7 + i / 251);
    BufferSource plain(bytes);
    BufferedSource buffered(plain);
    // All reads go through the same BufferedSource, so each meets what the ones before it left
    // behind. One ends exactly at 8192, the next crosses that offset, one is 9000 bytes long, and
    // the last goes back to the start. Near the end, a read up to byte 20,000 and an empty read
    // there succeed, while one running past it fails.
    struct Read {
        std::uint64_t offset;
        std::size_t size;
    } reads[] = { { 0, 12 }, { 8180, 12 }, { 8190, 12 }, { 5, 9000 }, { 19'990, 10 }, { 19'995, 10 }, { 20'000, 0 }, { 20'001, 1 }, { 100, 0 }, { 4, 4 } };
    for (auto const& r : reads) {
        Bytes a(r.size), b(r.size);
        auto want = plain.read_at(r.offset, a);
        auto got = buffered.read_at(r.offset, b);
        // Success has to match before the bytes are compared, since a failed read leaves nothing
        // defined to compare.
        ASSERT_EQ(got.has_value(), want.has_value()) << r.offset;
        if (want)
            EXPECT_EQ(a, b) << r.offset;
        else
            EXPECT_EQ(got.error().message(), end_of_data_text);
    }
}

// One encoding to test: the file name, whose extension selects the container, the ffmpeg options,
// and how the codec string must begin.
struct Fixture {
    char const* name;
    char const* args;
    char const* codec_prefix;
};

TEST(MatroskaWindow, AgreesWithFfprobe)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    Fixture fixtures[] = {
        { "vp8.webm", "-c:v libvpx -g 12 -b:v 200k -c:a libopus", "vp8" },
        { "h264.mkv", "-c:v libx264 -preset ultrafast -g 12 -bf 2 -pix_fmt yuv420p -c:a aac", "avc1." },
    };
    for (auto const& f : fixtures) {
        SCOPED_TRACE(f.name);
        std::string path = dir / f.name;
        // The sine input adds an audio track, so the reader has to pick the video blocks out of
        // mixed clusters. At 25 frames per second and at most 12 frames per group, keys are no
        // more than 480 ms apart.
        auto made = run_tool(std::string("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=96x64:rate=25:duration=3 -f lavfi -i sine=duration=3 ") + f.args + " " + path + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        auto packets = probed_video_packets(path);
        ASSERT_GT(packets.size(), 50u);

        // The page probes the head of the file only: up to the first cluster.
        auto bytes = read_file(path);
        Bytes cluster_id { 0x1F, 0x43, 0xB6, 0x75 };
        // The first match of the cluster id ends the head. The probe must succeed on the bytes
        // before it alone.
        auto first_cluster = std::search(bytes.begin(), bytes.end(), cluster_id.begin(), cluster_id.end());
        auto probe = probe_video_bytes(Bytes(bytes.begin(), first_cluster));
        ASSERT_TRUE(probe && *probe);
        EXPECT_EQ((*probe)->width, 96u);
        EXPECT_EQ((*probe)->height, 64u);
        // A tolerance of one frame, 40 ms, since audio and video need not end together.
        EXPECT_NEAR(double((*probe)->duration_ms), 3000.0, 40.0);

        auto file = FileSource::open(path);
        ASSERT_TRUE(file);
        auto head = read_matroska_head(**file, (*file)->length());
        ASSERT_TRUE(head) << head.error().message();
        ASSERT_TRUE(*head && (*head)->track);
        auto frames = read_matroska_frames(**file, **head);
        ASSERT_TRUE(frames && *frames);
        // The frame list covers the whole file and must have no audio block in it and no video
        // block missing.
        ASSERT_EQ((*frames)->size(), packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            auto const& frame = (**frames)[i];
            // Frame times are in nanoseconds and packet times in microseconds.
            EXPECT_EQ(frame.timestamp / 1000, packets[i].pts_us) << i;
            EXPECT_EQ(frame.size, packets[i].size) << i;
            EXPECT_EQ(frame.key, packets[i].key) << i;
            EXPECT_LE(packets[i].pos, frame.offset) << i;
            // ffprobe reports a position at or before the frame data, so the two are not equal;
            // fewer than 16 bytes of headers may lie between them.
            EXPECT_LT(frame.offset - packets[i].pos, 16u) << i;
        }

        // The window from 1000 ms for 400 ms, chosen by hand from ffprobe's list.
        std::size_t k = 0, e = packets.size();
        // No break here: the last key at or before 1000 ms wins.
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].key && packets[i].pts_us <= 1'000'000)
                k = i;
        }
        // The search starts after k, and here the first hit counts. If no key follows 1400 ms, e
        // stays at the packet count and the window runs to the end. Keys at 960 and 1440 ms, for
        // example, would give 12 frames and a lead of 40 ms.
        for (std::size_t i = k + 1; i < packets.size(); ++i) {
            if (packets[i].key && packets[i].pts_us >= 1'400'000) {
                e = i;
                break;
            }
        }
        auto plan = decode_window_matroska(**file, 1000, 400);
        ASSERT_TRUE(plan && *plan);
        EXPECT_TRUE((*plan)->codec.starts_with(f.codec_prefix)) << (*plan)->codec;
        EXPECT_EQ((*plan)->coded_width, 96u);
        EXPECT_EQ((*plan)->lead_us, std::uint64_t(1'000'000 - packets[k].pts_us));
        ASSERT_EQ((*plan)->samples.size(), e - k);
        for (std::size_t i = 0; i < e - k; ++i) {
            // Unlike the MP4 window, times count from the key frame and not from the
            // earliest-presented one.
            EXPECT_EQ((*plan)->samples[i].timestamp_us, packets[k + i].pts_us - packets[k].pts_us);
            EXPECT_EQ((*plan)->samples[i].key, packets[k + i].key);
        }

        // The command's reader: the first batch under a small budget, read from the file.
        auto config = read_decode_window(path, { 1000, 400, 0, 1 });
        ASSERT_TRUE(config && *config);
        EXPECT_EQ((*config)->total, e - k);
        ASSERT_EQ((*config)->samples.size(), 1u);
        // The data must have the full size of the key packet: the budget limits how many frames
        // come, and does not cut one short.
        EXPECT_EQ((*config)->samples[0].data.size(), packets[k].size);
    }
}

}
}
