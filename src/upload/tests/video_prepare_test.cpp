// Upload preparation and the streamed body read from a staged file: the type
// check, size and duration, the change check and the progress cadence.

#include "src/media/tests/media_tools.h"
#include "src/upload/tests/mp4_files.h"
#include "src/upload/video_prepare.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>

using namespace tovix;
using namespace tovix::media;
using namespace tovix::media::test;
using namespace tovix::upload;

namespace {

class PreparedFile : public ::testing::Test {
protected:
    std::string write(Bytes const& bytes, std::string const& name = "video.mp4")
    {
        // Calls that leave out the name write to the same path, which is how a test replaces a
        // file it has already prepared.
        auto path = m_dir / name;
        write_file(path, bytes);
        return path;
    }
    Result<PreparedVideo> prepare(Bytes const& bytes) { return prepare_video_upload(write(bytes)); }

    FixtureDir m_dir;
};

// Reads until the reader answers 0 or fails. An error is not passed on: it shows up as fewer
// bytes, so callers check the size or the content. `step` sets how much is asked for at a time.
Bytes read_all(api::BodyReader& reader, std::size_t step = 65536)
{
    Bytes out;
    Bytes buffer(step);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n || *n == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
    }
    return out;
}

}

TEST_F(PreparedFile, BrandTable)
{
    // One valid movie follows the brand in the table, so the brand alone decides those cases.
    Bytes const movie = box("moov", cat({ mvhd_with(0, 600, 6000), video_trak(64, 48) }));
    struct Case {
        Bytes head;
        bool accepted;
    };
    auto with_brand = [&](std::string_view brand) { return cat({ ftyp(brand), movie }); };
    // The brand is matched with its padding: "qt" followed by two spaces is accepted, plain "qt"
    // is not. The last entry has the letters isom at bytes 8 to 11, where a brand would stand, but
    // in a `free` box, so it is refused.
    Case const cases[] = {
        { with_brand("isom"), true }, { with_brand("iso6"), true }, { with_brand("mp42"), true }, { with_brand("3gp5"), true },
        { with_brand("qt  "), true }, { with_brand("M4V "), true }, { with_brand("avc1"), true }, { with_brand("f4v "), true },
        { with_brand("mmp4"), true }, { with_brand("heic"), false }, { with_brand("mif1"), false }, { with_brand("M4A "), false },
        { with_brand("qt") , false }, { text("\0\0\0\x0c" "ftypiso"), false }, { cat({ box("free", text("isomisom")), movie }), false },
    };
    for (auto const& c : cases) {
        // Twelve bytes cover the box size, its type and the brand; the minimum keeps the iterator
        // inside a shorter head.
        EXPECT_EQ(is_accepted_video_brand(c.head), c.accepted) << std::string(c.head.begin(), c.head.begin() + std::min<std::size_t>(12, c.head.size()));
        // Preparation has to refuse the same heads, which shows that it applies the brand check
        // itself.
        if (!c.accepted) {
            auto refused = prepare(c.head);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), "not_media");
        }
    }
    // A good brand is not enough: without a `moov` box the file is refused with the same message.
    auto no_moov = prepare(cat({ ftyp("isom"), box("mdat", Bytes(10, 0)) }));
    ASSERT_FALSE(no_moov);
    EXPECT_EQ(no_moov.error().message(), "not_media");
    auto missing = prepare_video_upload(m_dir / "gone.mp4");
    ASSERT_FALSE(missing);
    // A file that cannot be opened keeps the system's own text, so it can be told apart from a
    // file of the wrong type.
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(PreparedFile, DisplaySizeAndDuration)
{
    Bytes sound = track("soun", 48000, 1, 4, 1024, 0, visual_stsd("mp4a", 0, 0));
    // Sound first, then a video track whose entry gives width 0, then the one that counts.
    auto sized = MUST(prepare(movie_file("isom", { mvhd_with(0, 600, 6000), sound, video_trak(0, 48), video_trak(640, 360) })));
    EXPECT_EQ(sized.width, 640u);
    EXPECT_EQ(sized.height, 360u);
    // 6000 ticks at 600 per second are 10 seconds.
    EXPECT_EQ(sized.duration_ms, 10000u);
    auto const length = movie_file("isom", { mvhd_with(0, 600, 6000), sound, video_trak(0, 48), video_trak(640, 360) }).size();
    // The length to send equals the file's size, because stripping overwrites metadata and does
    // not shorten the file.
    EXPECT_EQ(sized.length, length);

    // A portrait recording stored on its side.
    auto turned = MUST(prepare(movie_file("mp42", { mvhd_with(0, 600, 6000), video_trak(1920, 1080, tkhd(0, 65536, 0xFFFF0000, 0)) })));
    // The matrix holds 16.16 fixed-point numbers: 65536 is 1 and 0xFFFF0000 is -1, a quarter turn,
    // so the stored 1920 by 1080 is shown as 1080 by 1920.
    EXPECT_EQ(turned.width, 1080u);
    EXPECT_EQ(turned.height, 1920u);

    // Version 1 of the box has a 64-bit duration field, version 0 a 32-bit one.
    auto mehd = [](std::uint8_t version, std::uint64_t value) {
        return boxes("mvex", { version == 1 ? full_box("mehd", 1, u64(value)) : full_box("mehd", 0, u32(std::uint32_t(value))) });
    };
    struct Case {
        std::string name;
        std::vector<Bytes> extra;
        std::optional<std::uint64_t> duration_ms;
    };
    // The movie header's duration comes first: 4321 ticks at 1000 per second are 4321 ms. If it is
    // 0, or all ones in the 32-bit field, the fragment duration takes over: 3000 / 600 gives 5000
    // ms. A timescale of 0 cannot be divided by, and the last value times 1000 does not fit 64
    // bits, so both leave the duration empty.
    std::vector<Case> cases {
        { "version 1", { mvhd_with(1, 1000, 4321) }, 4321 },
        { "fragment duration", { mvhd_with(0, 600, 0), mehd(0, 3000) }, 5000 },
        { "64-bit fragment duration", { mvhd_with(0, 600, 0xFFFFFFFF), mehd(1, 6000) }, 10000 },
        { "no fragment duration either", { mvhd_with(0, 600, 0), mehd(0, 0) }, std::nullopt },
        { "timescale 0", { mvhd_with(0, 0, 6000) }, std::nullopt },
        { "no mvhd", {}, std::nullopt },
        { "quotient past 64 bits", { mvhd_with(1, 1, 0xFFFFFFFFFFFFFFF0ull) }, std::nullopt },
    };
    for (auto& c : cases) {
        // With a video track present, preparation succeeds in all these cases: an unknown duration
        // is no reason to refuse.
        c.extra.push_back(video_trak(16, 16));
        EXPECT_EQ(MUST(prepare(movie_file("isom", c.extra))).duration_ms, c.duration_ms) << c.name;
    }
}

TEST_F(PreparedFile, ReadersDeliverTheStrippedBytesWithProgress)
{
    Bytes bytes = movie_file("isom", { mvhd_with(0, 600, 6000), video_trak(64, 48), box("udta", text("QVMARKER")) }, 1'000'000);
    auto path = write(bytes);
    auto prepared = MUST(prepare_video_upload(path));
    ASSERT_EQ(prepared.length, 1'000'000u);
    std::vector<std::uint64_t> reports;
    FileUploadSource source(path, prepared.strip_plan, prepared.length, [&](std::uint64_t sent) { reports.push_back(sent); });
    EXPECT_EQ(source.len(), 1'000'000u);

    auto first = MUST(source.open());
    auto delivered = read_all(*first);
    // One report per 262144 bytes, which is four reads of 65536, and a last one at the end: 3 x
    // 262144 = 786432, then the remaining 213568 bytes.
    EXPECT_EQ(reports, (std::vector<std::uint64_t> { 262144, 524288, 786432, 1000000 }));
    // After its end a reader keeps answering 0 and reporting the total.
    Bytes one(1);
    EXPECT_EQ(MUST(first->read(one)), 0u);
    EXPECT_EQ(reports.back(), 1'000'000u);

    EXPECT_EQ(delivered.size(), bytes.size());
    EXPECT_EQ(count_of(delivered, "QVMARKER"), 0u);
    auto expected = strip_mp4_bytes(bytes, 0);
    ASSERT_TRUE(expected);
    // The plan's times differ; everything else is the in-memory strip.
    EXPECT_EQ(count_of(*expected, "QVMARKER"), 0u);
    // Reads of 1000 bytes fall at other offsets than those of 65536, so the strip must not depend
    // on where a read begins or ends.
    auto second = MUST(source.open());
    EXPECT_EQ(read_all(*second, 1000), delivered) << "two readers give the same bytes";
    Bytes digest(32);
    SHA256(delivered.data(), delivered.size(), digest.data());
    // The digest is taken over the stripped bytes, as they are sent, not over the file on disk.
    auto hashed = MUST(source.digest());
    EXPECT_EQ(Bytes(hashed.begin(), hashed.end()), digest);

    // An empty body reports once, with 0.
    write(Bytes {}, "empty.mp4");
    std::vector<std::uint64_t> empty_reports;
    // The plan was made for another file, but with a length of 0 no byte is due to be read through
    // it.
    FileUploadSource empty(m_dir / "empty.mp4", prepared.strip_plan, 0, [&](std::uint64_t sent) { empty_reports.push_back(sent); });
    EXPECT_TRUE(read_all(*MUST(empty.open())).empty());
    EXPECT_EQ(empty_reports, (std::vector<std::uint64_t> { 0 }));
}

TEST_F(PreparedFile, AFileThatChangedSizeAfterPreparation)
{
    Bytes bytes = movie_file("isom", { mvhd_with(0, 600, 6000), video_trak(64, 48) }, 200'000);
    auto path = write(bytes);
    auto prepared = MUST(prepare_video_upload(path));

    std::filesystem::resize_file(path, bytes.size() - 1);
    FileUploadSource shrunk(path, prepared.strip_plan, prepared.length);
    auto reader = MUST(shrunk.open());
    Bytes buffer(65536);
    api::IoResult<size_t> n;
    // `read_all` would swallow the error, so this loop keeps the last result: it ends on a failure
    // or on 0, and the test wants the failure.
    do
        n = reader->read(buffer);
    while (n && *n > 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "That file changed while it was uploading");
    EXPECT_EQ(n.error().category, api::IoError::Category::UnexpectedEof);
    // The digest has to read the same file to its prepared length, so it fails as well.
    EXPECT_FALSE(shrunk.digest());

    write(cat({ bytes, Bytes(5000, 1) }));
    FileUploadSource grown(path, prepared.strip_plan, prepared.length);
    // Bytes past the prepared length are left out: the file now has 5000 more, and the body still
    // ends where it was announced to end.
    EXPECT_EQ(read_all(*MUST(grown.open())).size(), bytes.size());
}
