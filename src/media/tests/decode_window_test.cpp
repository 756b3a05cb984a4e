// The decode window of MP4 files: decoder configuration from sample entries,
// rotation, the batch rule over a real file, the MessagePack answer, and an
// ffmpeg-made file with B-frames checked against ffprobe.

#include "src/media/decode_window.h"
#include "src/media/tests/media_tools.h"
#include "src/media/tests/mp4_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tovix::media {
namespace {

using namespace test;

// An stsd whose one visual entry carries the given child boxes.
Bytes stsd_with(std::string_view format, std::uint16_t w, std::uint16_t h, Bytes const& children)
{
    // The fixed part of a visual sample entry: six reserved bytes, a data reference index of 1, 16
    // bytes not read here, width and height as big-endian 16-bit numbers, then 50 more. That makes
    // 78 bytes before the children. A width of 640 is written as 02 80.
    Bytes entry = cat({ Bytes(6, 0), Bytes { 0, 1 }, Bytes(16, 0),
        Bytes { std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(h >> 8), std::uint8_t(h) }, Bytes(50, 0), children });
    return full_box("stsd", 0, cat({ u32(1), box(format, entry) }));
}

TEST(DecoderConfig, CodecStringsFromSampleEntries)
{
    // The three bytes after the version become the hex digits of the codec string: 64, 00, 1F.
    Bytes avcc { 1, 0x64, 0, 0x1F, 0xFF };
    // The second byte gives profile 1. The four compatibility bytes are printed with their bits
    // reversed, so 0x60000000 becomes 6. Of the six constraint bytes only 90 is printed, as
    // trailing zero bytes are dropped, and byte 12 is the level, 93.
    Bytes hvcc { 1, 1, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0 };
    // All constraint bytes are zero, so the string ends after the level. The array also stops
    // there, which makes 13 bytes enough.
    Bytes hvcc_plain { 1, 1, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 93 };
    // In 0x22 the bit 0x20 selects the high tier, printed as H in place of L, and the low bits
    // give profile 2. The compatibility word 0x20000000 reverses to 4.
    Bytes hvcc_high { 1, 0x22, 0x20, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0, 150 };
    // After four bytes of version and flags come profile 0 and level 31; the upper half of 0x80 is
    // the bit depth, 8.
    Bytes vpcc { 1, 0, 0, 0, 0, 31, 0x80, 0, 0, 0, 0, 0 };
    // The low five bits of 0x04 are level 4, and 0x0C has the high-bit-depth flag clear, hence 08
    // at the end.
    Bytes av1c { 0x81, 0x04, 0x0C, 0 };
    // An empty codec means that no configuration is expected. The description is the payload of
    // the configuration box without its header; for vp09 it stays empty. An avc3 entry is reported
    // with the avc1 prefix, whereas hev1 keeps its own name.
    struct Case {
        char const* name;
        Bytes stsd;
        std::optional<std::string> codec;
        Bytes description;
    } cases[] = {
        { "avc1", stsd_with("avc1", 640, 360, box("avcC", avcc)), "avc1.64001F", avcc },
        { "avc3", stsd_with("avc3", 640, 360, box("avcC", avcc)), "avc1.64001F", avcc },
        { "avc1 after another child", stsd_with("avc1", 640, 360, cat({ box("pasp", u64(0)), box("avcC", avcc) })), "avc1.64001F", avcc },
        { "avcC of 11 bytes", stsd_with("avc1", 640, 360, box("avcC", Bytes { 1, 0x64, 0 })), std::nullopt, {} },
        { "no avcC", stsd_with("avc1", 640, 360, box("pasp", u64(0))), std::nullopt, {} },
        { "hvc1", stsd_with("hvc1", 640, 360, box("hvcC", hvcc)), "hvc1.1.6.L93.90", hvcc },
        { "hev1 without constraints", stsd_with("hev1", 640, 360, box("hvcC", hvcc_plain)), "hev1.1.6.L93", hvcc_plain },
        { "hvc1 main 10 high tier", stsd_with("hvc1", 640, 360, box("hvcC", hvcc_high)), "hvc1.2.4.H150.B0", hvcc_high },
        { "vp09", stsd_with("vp09", 640, 360, box("vpcC", vpcc)), "vp09.00.31.08", {} },
        { "av01", stsd_with("av01", 640, 360, box("av1C", av1c)), "av01.0.04M.08", av1c },
        { "mp4v", stsd_with("mp4v", 640, 360, box("esds", u64(0))), std::nullopt, {} },
        { "child past the entry", stsd_with("avc1", 640, 360, cat({ u32(200), text("avcC") })), std::nullopt, {} },
    };
    for (auto const& c : cases) {
        // The whole stsd goes in, with its 8-byte header, unlike the tkhd payload that
        // track_rotation takes.
        auto setup = decoder_config_from_stsd(c.stsd);
        ASSERT_EQ(setup.has_value(), c.codec.has_value()) << c.name;
        if (!setup)
            continue;
        EXPECT_EQ(setup->codec, *c.codec) << c.name;
        EXPECT_EQ(setup->description, c.description) << c.name;
        // The size comes from the sample entry, so it is the same in each case that succeeds,
        // whatever the codec.
        EXPECT_EQ(setup->coded_width, 640u);
        EXPECT_EQ(setup->coded_height, 360u);
    }
    // Too short for even the header of a first entry, which would end at byte 24.
    EXPECT_FALSE(decoder_config_from_stsd(Bytes(19, 0)));
}

TEST(DecoderConfig, RotationFromTheMatrix)
{
    auto payload = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        auto whole = tkhd(a, b, c, d);
        return Bytes(whole.begin() + 8, whole.end());
    };
    // Here b is 1 and c is -1, read as 90 degrees. With the signs exchanged, the next line gives
    // 270.
    EXPECT_EQ(track_rotation(payload(0, 0x10000, 0xFFFF0000, 0)), 90);
    EXPECT_EQ(track_rotation(payload(0, 0xFFFF0000, 0x10000, 0)), 270);
    EXPECT_EQ(track_rotation(payload(0xFFFF0000, 0, 0, 0xFFFF0000)), 180);
    EXPECT_EQ(track_rotation(payload(0x10000, 0, 0, 0x10000)), 0);
    // Equal signs in b and c describe a mirrored picture, which no rotation can express, so the
    // answer falls back to 0.
    EXPECT_EQ(track_rotation(payload(0, 0x10000, 0x10000, 0)), 0);
    // In a version 0 tkhd payload the word d ends at byte 60. With 59 bytes the matrix is
    // incomplete and counts as no rotation, as does an empty payload.
    EXPECT_EQ(track_rotation(Bytes(59, 0)), 0);
    EXPECT_EQ(track_rotation({}), 0);
}

// These 20 bytes are both written to the file and counted in the chunk offset, so the two cannot
// drift apart.
Bytes const small_ftyp = box("ftyp", cat({ text("isom"), u32(0), text("isom") }));

// The moov of one avc1 track whose samples lie in one chunk after ftyp and
// the mdat header.
Bytes movie_moov(std::vector<std::uint32_t> const& sizes)
{
    // The one count feeds the stts run, the stsz and the stsc chunk, which have to agree for the
    // track to be usable.
    auto n = std::uint32_t(sizes.size());
    // Each sample lasts 100 ticks at 1000 per second. The stsz gets a common size of 0, so the
    // listed sizes apply, and the chunk begins at 20 + 8 = 28, just after the mdat header.
    Bytes stbl = boxes("stbl", { stsd_with("avc1", 32, 16, box("avcC", Bytes { 1, 0x42, 0, 0x0A })), pair_table("stts", 0, { { n, 100 } }),
        stsz(0, n, sizes), stsc({ { 1, n, 1 } }), list_table("stco", { std::uint32_t(small_ftyp.size() + 8) }) });
    Bytes trak = boxes("trak", { tkhd(), boxes("mdia", { mdhd(1000), hdlr("vide"), boxes("minf", { stbl }) }) });
    return boxes("moov", { mvhd(1000), trak });
}

// A small MP4 file: ftyp, mdat with the samples (sample i filled with i + 1), moov.
Bytes small_movie(std::vector<std::uint32_t> const& sizes)
{
    Bytes data;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        data.insert(data.end(), sizes[i], std::uint8_t(i + 1));
    // The moov comes last, so its own length does not shift the sample data. The mdat must follow
    // the ftyp directly, as the chunk offset assumes.
    return cat({ small_ftyp, box("mdat", data), movie_moov(sizes) });
}

TEST(DecodeWindow, BatchesWithinTheByteBudget)
{
    FixtureDir dir;
    std::string path = dir / "movie.mp4";
    write_file(path, small_movie({ 100, 200, 50 }));
    // A batch takes the sample at `from` whatever its size, then goes on while the sum stays
    // within max_bytes. With 300 the first two fit exactly; with 0 the first still comes, so a
    // caller can always make progress. A `from` at or past the total of 3 gives an empty batch,
    // not an absent window.
    struct Case {
        std::uint64_t from, max_bytes;
        std::vector<std::size_t> sizes;
    } cases[] = {
        { 0, 250, { 100 } }, // the second does not fit; the third, which would, is not tried
        { 0, 0, { 100 } },
        { 0, 300, { 100, 200 } },
        { 0, 350, { 100, 200, 50 } },
        { 1, 0, { 200 } },
        { 2, 1000, { 50 } },
        { 3, 1000, {} },
        { 1000, 1000, {} },
    };
    for (auto const& c : cases) {
        auto config = read_decode_window(path, { 0, 1000, c.from, c.max_bytes });
        ASSERT_TRUE(config && *config) << c.from;
        EXPECT_EQ((*config)->codec, "avc1.42000A");
        // The total counts the whole window, not the batch, so a caller can tell when it has
        // everything.
        EXPECT_EQ((*config)->total, 3u);
        std::vector<std::size_t> sizes;
        for (auto const& sample : (*config)->samples) {
            sizes.push_back(sample.data.size());
            // Each sample is filled with one value, so equal ends show that the read did not slip
            // over into a neighbour.
            EXPECT_EQ(sample.data.front(), sample.data.back());
        }
        EXPECT_EQ(sizes, c.sizes) << c.from << " " << c.max_bytes;
    }
    // Fill value 2 identifies the second sample. Its time of 100 ms is measured from the start of
    // the window, not of the batch, so batches can be joined without adjusting times.
    auto config = read_decode_window(path, { 0, 1000, 1, 0 });
    EXPECT_EQ((*config)->samples[0].data[0], 2);
    EXPECT_EQ((*config)->samples[0].timestamp_us, 100'000);
    EXPECT_EQ((*config)->samples[0].duration_us, 100'000u);

    // A sample too large to read whole is refused, not allocated: the file
    // is sparse, so the test writes only its head and tail.
    std::uint32_t huge = max_window_sample_bytes + 1;
    {
        // The inner block closes the stream before the file is read again; otherwise the tail
        // could still sit in its buffer.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        Bytes head = cat({ small_ftyp, u32(huge + 8), text("mdat") });
        out.write(reinterpret_cast<char const*>(head.data()), std::streamsize(head.size()));
        // Seeking over the media data leaves a hole, and the moov lands at 28 + huge, exactly
        // where the declared mdat size ends.
        out.seekp(std::streamoff(head.size()) + huge);
        Bytes moov = movie_moov({ 10, huge });
        out.write(reinterpret_cast<char const*>(moov.data()), std::streamsize(moov.size()));
    }
    // The budget of 10 is used up by the first sample. The huge one is not part of the batch, so
    // it does no harm yet.
    auto sparse = read_decode_window(path, { 0, 1000, 0, 10 });
    ASSERT_TRUE(sparse && *sparse);
    EXPECT_EQ((*sparse)->samples.size(), 1u);
    // Now the huge sample comes first, where the budget does not hold it back. The separate size
    // limit must stop it, and does so with an error instead of an empty batch.
    auto refused = read_decode_window(path, { 0, 1000, 1, 0 });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), sample_too_large_text);
    // A file that cannot be opened is an error as well, and the text of the system error is part
    // of what is checked.
    auto none = read_decode_window(dir / "missing.mp4", { 0, 1000, 0, 0 });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");
}

TEST(DecodeWindow, MessagePackAnswer)
{
    // No window is answered with the single nil byte, so a reader can tell it from a window
    // without samples.
    EXPECT_EQ(decode_window_msgpack(std::nullopt), (Bytes { 0xC0 }));
    // The values are picked for their codings: 96 fits in one byte and 300 needs a 16-bit form.
    // The total of 300 differs from the two samples present, so it must be copied, not counted.
    VideoDecoderConfig config { "vp8", {}, 96, 300, 90, 0, 300, {} };
    // The time -20000 takes the signed 16-bit form D1 B1 E0, and 33333 the unsigned CD 82 35.
    config.samples.push_back({ Bytes { 7, 8 }, -20'000, 33'333, true });
    config.samples.push_back({ Bytes {}, 5, 0, false });
    // Compared byte for byte, so key order and the choice of the shortest number form are fixed
    // too. 0x88 opens a map of eight entries and each 0x84 one of four; a key starts with 0xA0
    // plus its length, as in A5 for "codec". Binary data has C4 and a length even when empty, and
    // C3 and C2 are true and false.
    Bytes want = cat({ Bytes { 0x88, 0xA5 }, text("codec"), Bytes { 0xA3 }, text("vp8"), Bytes { 0xAB }, text("description"), Bytes { 0xC4, 0 },
        Bytes { 0xAA }, text("codedWidth"), Bytes { 96 }, Bytes { 0xAB }, text("codedHeight"), Bytes { 0xCD, 0x01, 0x2C },
        Bytes { 0xA8 }, text("rotation"), Bytes { 90 }, Bytes { 0xA6 }, text("leadUs"), Bytes { 0 }, Bytes { 0xA5 }, text("total"),
        Bytes { 0xCD, 0x01, 0x2C }, Bytes { 0xA7 }, text("samples"), Bytes { 0x92 },
        Bytes { 0x84, 0xA4 }, text("data"), Bytes { 0xC4, 2, 7, 8 }, Bytes { 0xAB }, text("timestampUs"), Bytes { 0xD1, 0xB1, 0xE0 },
        Bytes { 0xAA }, text("durationUs"), Bytes { 0xCD, 0x82, 0x35 }, Bytes { 0xA3 }, text("key"), Bytes { 0xC3 },
        Bytes { 0x84, 0xA4 }, text("data"), Bytes { 0xC4, 0 }, Bytes { 0xAB }, text("timestampUs"), Bytes { 5 },
        Bytes { 0xAA }, text("durationUs"), Bytes { 0 }, Bytes { 0xA3 }, text("key"), Bytes { 0xC2 } });
    EXPECT_EQ(decode_window_msgpack(config), want);
}

TEST(DecodeWindow, Mp4AgreesWithFfprobe)
{
    REQUIRE_MEDIA_TOOLS();
    FixtureDir dir;
    std::string path = dir / "bframes.mp4";
    // At most 12 frames lie between keyframes and up to two B-frames in a row are allowed, so
    // decode order and display order differ. The pixel format is set so that the encoder does not
    // choose one from the test source.
    auto made = run_tool("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=96x64:rate=25:duration=3 -c:v libx264 -preset fast "
                         "-g 12 -bf 2 -pix_fmt yuv420p " + path + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    auto packets = probed_video_packets(path);
    // Three seconds at 25 frames per second; another count would make the comparison below
    // meaningless.
    ASSERT_EQ(packets.size(), 75u);

    auto file = FileSource::open(path);
    ASSERT_TRUE(file);
    auto plan = decode_window_mp4(**file, 1000, 400);
    ASSERT_TRUE(plan && *plan);
    EXPECT_TRUE((*plan)->codec.starts_with("avc1.")) << (*plan)->codec;
    EXPECT_EQ((*plan)->coded_width, 96u);
    auto const& samples = (*plan)->samples;
    ASSERT_FALSE(samples.empty());
    std::size_t first = 0;
    // The window is lined up with the ffprobe list by file position, which does not depend on the
    // timestamps under test.
    while (first < packets.size() && packets[first].pos != samples[0].offset)
        ++first;
    // If no packet matched, `first` equals the packet count and this fails, since the window is
    // not empty. It also keeps the loops below within the list.
    ASSERT_LT(first + samples.size(), packets.size() + 1);
    // Sample times count from the earliest-presented frame in the window, which B-frames can place
    // anywhere in decode order, so the minimum has to be searched for.
    std::int64_t base = packets[first].pts_us;
    for (std::size_t i = 0; i < samples.size(); ++i)
        base = std::min(base, packets[first + i].pts_us);
    bool zero_seen = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto const& p = packets[first + i];
        EXPECT_EQ(samples[i].offset, p.pos) << i;
        EXPECT_EQ(samples[i].size, p.size) << i;
        EXPECT_EQ(samples[i].key, p.key) << i;
        // Both sides were converted to microseconds on their own, so a rounding difference of one
        // is allowed.
        EXPECT_NEAR(double(samples[i].timestamp_us), double(p.pts_us - base), 1.0) << i;
        zero_seen |= samples[i].timestamp_us == 0;
    }
    EXPECT_TRUE(samples[0].key);
    EXPECT_TRUE(zero_seen);
    // With B-frames the earliest-presented frame need not be the first in decode order.
    EXPECT_NE(samples[1].timestamp_us, 40'000);

    // Rotation through a stream copy that writes a display matrix (the
    // muxer's rotate tag turns the other way from the matrix's reading).
    for (auto [degrees, want] : { std::pair { "90", 270 }, std::pair { "270", 90 }, std::pair { "180", 180 } }) {
        std::string turned = dir / (std::string("turned") + degrees + ".mp4");
        // The stream is copied, not encoded again, so only the metadata of the track changes.
        auto copied = run_tool("ffmpeg -v error -nostdin -y -i " + path + " -c copy -metadata:s:v:0 rotate=" + degrees + " " + turned + " 2>&1");
        ASSERT_EQ(copied.status, 0) << copied.output;
        auto turned_file = FileSource::open(turned);
        auto turned_plan = decode_window_mp4(**turned_file, 0, 100);
        ASSERT_TRUE(turned_plan && *turned_plan);
        EXPECT_EQ((*turned_plan)->rotation, want) << degrees;
        // The coded width stays 96 even after a quarter turn: rotation is reported beside the size
        // and does not swap it.
        EXPECT_EQ((*turned_plan)->coded_width, 96u);
    }
}

}
}
