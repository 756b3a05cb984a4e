// A 300 MB video upload through the command, the client and the fake service
// grows the process's peak memory by a bounded amount, and the service gets
// exactly the stripped file. Not run under the sanitizers, whose shadow
// memory and quarantine keep freed memory resident on purpose.

#include "src/media/strip.h"
#include "src/upload/tests/upload_fixture.h"
#include "tovix-api/tests/process_memory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

using namespace tovix;
using namespace tovix::media::test;
using namespace tovix::upload::test;
using nlohmann::json;

TEST_F(UploadTest, ThreeHundredMegabytesInBoundedMemory)
{
    ASSERT_TRUE(storage::write_session(minted_session("301")));
    start_client();
    std::vector<media::Bytes> const moov { timeless_video_trak(1280, 720), box("udta", text("QVMARKER-udta")) };

    // Connection, TLS and the first request are set up before measuring.
    auto warm = call("upload_staged_album_video", { { "stagedId", stage(movie_file("isom", moov, 100'000)) }, { "onProgress", "__CHANNEL__:1" },
                                                      { "albumId", 3 }, { "announce", true } });
    ASSERT_FALSE(warm.answer.contains("error")) << warm.answer.dump();

    constexpr std::uint64_t size = 300'000'000;
    auto id = MUST(media::create_staged_file(m_staged));
    write_large_movie(staged_path(id), moov, size);

    api::test_support::reset_peak_rss();
    long const before = api::test_support::status_kib("VmRSS");
    // No maxBodySize: album videos have no limit of their own.
    auto outcome = call("upload_staged_album_video", { { "stagedId", id }, { "onProgress", "__CHANNEL__:2" }, { "albumId", 3 }, { "announce", true } });
    long const growth = api::test_support::status_kib("VmHWM") - before;
    ASSERT_FALSE(outcome.answer.contains("error")) << outcome.answer.dump();
    RecordProperty("peak_growth_kib", std::to_string(growth));
    std::printf("peak RSS growth over a 300 MB video upload: %ld KiB\n", growth);
    EXPECT_LT(growth, 16 * 1024);
    EXPECT_EQ(outcome.answer["received"], size);
    EXPECT_EQ(outcome.progress.front(), record("uploading", 0, size));
    EXPECT_EQ(outcome.progress.back(), record("uploading", size, size));
    EXPECT_EQ(outcome.progress.size(), 2 + size / 262144);

    // The stripped file: its head as the in-memory strip makes it, then the
    // untouched media data.
    media::Bytes head = movie_file("isom", moov, 0);
    auto stripped_head = media::strip_mp4_bytes(head, 0);
    ASSERT_TRUE(stripped_head);
    head.resize(head.size() - 8);
    stripped_head->resize(head.size());
    EXPECT_EQ(count_of(*stripped_head, "QVMARKER"), 0u);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    EVP_DigestUpdate(context.get(), stripped_head->data(), stripped_head->size());
    media::Bytes mdat = cat({ u32(std::uint32_t(size - head.size())), text("mdat") });
    EVP_DigestUpdate(context.get(), mdat.data(), mdat.size());
    media::Bytes zeros(1 << 20, 0);
    for (std::uint64_t left = size - head.size() - 8; left > 0;) {
        auto piece = std::min<std::uint64_t>(left, zeros.size());
        EVP_DigestUpdate(context.get(), zeros.data(), piece);
        left -= piece;
    }
    unsigned char digest[32];
    unsigned int digest_size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &digest_size);
    EXPECT_EQ(outcome.answer["sha256"], api::base64url_encode(std::span<unsigned char const>(digest, 32)));
    EXPECT_TRUE(staged_files().empty());
}
