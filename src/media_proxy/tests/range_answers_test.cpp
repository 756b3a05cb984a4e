/*
 * Checks how a Range header is read and how answers are cut from a body in memory or a file on
 * disk. parse_range_header yields a variant whose monostate means "no usable range"; the answer
 * functions then pick 200, 206 or 416 and set the matching headers. Memory and file answers differ
 * on HEAD, and files also differ by kind letter, so the cases pin down each combination.
 */
#include "src/media_proxy/range_answers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace tovix::media;

namespace {

std::string header(Response const& response, std::string_view name)
{
    auto const* value = response.headers.first(name);
    return value ? *value : std::string("<none>");
}

std::string body(Response const& response) { return std::string(response.owned_body.begin(), response.owned_body.end()); }

// Each digit equals its own offset, so an expected body can be read straight from the range.
MediaBody ten_bytes() { return MediaBody { "image/png", std::make_shared<std::string const>("0123456789") }; }

// Gives each test a new temporary folder and removes it with its contents afterwards.
class StoredFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/media-files-XXXXXX";
        m_dir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    // Writes a file whose byte at offset i is i * 7 modulo 256, so a byte read back shows where it
    // was taken from.
    std::filesystem::path file(std::string const& name, size_t size)
    {
        auto path = m_dir / name;
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 7));
        return path;
    }
    std::filesystem::path m_dir;
};

}

TEST(RangeAnswers, ParseRangeHeader)
{
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_range_header(std::nullopt)));
    // Malformed, reversed, multiple and overflowing ranges all count as no range, which leads to
    // an ordinary answer and not to an error.
    for (char const* none : { "0-5", "BYTES=0-5", "bytes= 0-5", "bytes=0-5,7-9", "bytes=5-1", "bytes=-", "bytes=a-", "bytes=0-5-", "bytes=99999999999999999999-" })
        EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_range_header(std::string_view(none)))) << none;
    auto from = parse_range_header(std::string_view("bytes=+7-"));
    ASSERT_TRUE(std::holds_alternative<RangeFrom>(from));
    EXPECT_EQ(std::get<RangeFrom>(from).start, 7u);
    EXPECT_EQ(std::get<RangeSuffix>(parse_range_header(std::string_view("bytes=-20"))).length, 20u);
    EXPECT_EQ(std::get<RangeBounded>(parse_range_header(std::string_view("bytes=3-3"))).end, 3u);
}

TEST(RangeAnswers, BytesRangeResponse)
{
    // An end past the body is clamped (8-100 gives 8-9), and a suffix longer than the body covers
    // all of it but stays a 206. A start at the length, 10, or a suffix of zero selects no byte
    // and gives 416.
    struct Case {
        char const* range;
        uint16_t status;
        char const* content_range;
        char const* body;
    } cases[] = {
        { nullptr, 200, "<none>", "0123456789" },
        { "bytes=0-0", 206, "bytes 0-0/10", "0" },
        { "bytes=-20", 206, "bytes 0-9/10", "0123456789" },
        { "bytes=8-100", 206, "bytes 8-9/10", "89" },
        { "bytes=10-", 416, "bytes */10", "" },
        { "bytes=-0", 416, "bytes */10", "" },
    };
    for (auto const& c : cases) {
        auto range = c.range ? std::optional<std::string_view>(c.range) : std::nullopt;
        auto response = bytes_range_response(ten_bytes(), range, HeadOnly::No, CacheControl::NoStore);
        EXPECT_EQ(response.status, c.status) << (c.range ? c.range : "none");
        EXPECT_EQ(header(response, "content-range"), c.content_range);
        EXPECT_EQ(body(response), c.body);
        EXPECT_EQ(header(response, "accept-ranges"), "bytes");
    }
    // For a body in memory, HEAD keeps the range: bytes 2 to 4 give a length of 3 with nothing
    // sent.
    auto head = bytes_range_response(ten_bytes(), std::string_view("bytes=2-4"), HeadOnly::Yes, CacheControl::LongLived);
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(header(head, "content-length"), "3");
    EXPECT_EQ(header(head, "cache-control"), "private, max-age=604800, immutable");
    EXPECT_TRUE(head.owned_body.empty());
    EXPECT_EQ(no_store_response(404).headers.first("cache-control") ? *no_store_response(404).headers.first("cache-control") : "", "no-store");
}

TEST_F(StoredFiles, KindsAndHead)
{
    auto big = file("big", 5242880);
    // Kind m without a Range is still answered in part: the first 2 MiB, offsets 0 to 2097151.
    auto m = local_media_answer({ big, "video/mp4", std::nullopt, HeadOnly::No, 'm' });
    auto& piece = std::get<Response>(m);
    EXPECT_EQ(piece.status, 206);
    EXPECT_EQ(header(piece, "content-range"), "bytes 0-2097151/5242880");
    EXPECT_EQ(piece.owned_body.size(), 2097152u);
    EXPECT_EQ(header(piece, "content-type"), "video/mp4");

    // The last ten bytes start at 5242880 - 10 = 5242870. Comparing the first byte shows that the
    // read really began there and not at the start of the file.
    auto tail = std::get<Response>(local_media_answer({ big, std::nullopt, "bytes=-10", HeadOnly::No, 'm' }));
    EXPECT_EQ(header(tail, "content-range"), "bytes 5242870-5242879/5242880");
    EXPECT_EQ(tail.owned_body[0], static_cast<uint8_t>(5242870 * 7));

    // An empty file has no first byte to give, so kind m answers 416 even though no range was
    // asked for.
    auto empty = file("empty", 0);
    auto none = std::get<Response>(local_media_answer({ empty, std::nullopt, std::nullopt, HeadOnly::No, 'm' }));
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(header(none, "content-range"), "bytes */0");

    auto small = file("small", 10);
    // Kind l without a Range sends the whole file with 200.
    auto whole = std::get<Response>(local_media_answer({ small, "image/png", std::nullopt, HeadOnly::No, 'l' }));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.owned_body.size(), 10u);
    EXPECT_EQ(header(whole, "cache-control"), "no-store");
    EXPECT_EQ(header(whole, "accept-ranges"), "bytes");

    // For stored files HEAD ignores the range and reports the full size with 200, unlike the
    // answer from memory above.
    for (char kind : { 'l', 'm' }) {
        auto head = std::get<Response>(local_media_answer({ big, std::nullopt, "bytes=0-1", HeadOnly::Yes, kind }));
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(header(head, "content-length"), "5242880");
        EXPECT_TRUE(head.owned_body.empty());
    }
    // A file that cannot be opened comes back as an error code in place of a Response, which
    // leaves the choice of status to the caller.
    auto missing = local_media_answer({ m_dir / "missing", std::nullopt, std::nullopt, HeadOnly::No, 'l' });
    EXPECT_EQ(std::get<std::error_code>(missing), std::errc::no_such_file_or_directory);
}
