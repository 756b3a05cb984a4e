// The scheme's road for remote videos against the fake media host over real
// TLS: media sessions, their ranges and their upstream reads. Deadlines and
// stalls run on the virtual clock.

#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/scheme.h"
#include "src/media_proxy/session.h"
#include "src/media_proxy/sessioned.h"

#include "src/media_proxy/tests/media_service_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::media;
using nlohmann::json;
using tovix::media::test::blob_byte;
using tovix::media::test::is_blob_from;

namespace {

constexpr uint64_t s_mib = 1048576;

std::string body_of(Response const& response) { return std::string(response.owned_body.begin(), response.owned_body.end()); }

std::string header(Response const& response, std::string_view name)
{
    auto const* value = response.headers.first(name);
    return value ? *value : "<none>";
}

class VideoServiceTest : public test::MediaServiceTest {
protected:
    void TearDown() override
    {
        m_proxy->reset_media_proxy();
        MediaServiceTest::TearDown();
    }

    std::string media_uri(std::string const& path, bool video = true) { return "qvmedia://localhost" + remote_media_path(service().url(path), video); }

    Response fetch(std::string const& path, std::optional<std::string> range, std::string method = "GET") { return fetch_uri(media_uri(path), std::move(range), std::move(method)); }

    Response fetch_uri(std::string uri, std::optional<std::string> range, std::string method = "GET")
    {
        webview::SchemeRequest request;
        request.method = std::move(method);
        request.uri = std::move(uri);
        request.path = *media_uri_path(request.uri);
        if (range)
            request.headers["range"] = *range;
        auto handling = runtime().spawn(handle_media_request(context(), "main", std::move(request)));
        auto answer = join_bounded(handling);
        EXPECT_TRUE(answer);
        return answer ? std::move(*answer) : Response {};
    }

    // A read straight on a session, as the scheme road makes it.
    SessionedRead read(SessionSlot& slot, std::string const& path, uint64_t offset, uint64_t length)
    {
        SessionSource source { .url = service().url(path), .video = true };
        auto reading = runtime().spawn([&]() -> Task<SessionedRead> {
            auto const media = context();
            auto running = run_media_session(media, slot, source, offset, length);
            co_return co_await std::move(running);
        });
        auto result = join_bounded(reading);
        EXPECT_TRUE(result);
        return result ? std::move(*result) : std::unexpected(SessionFailure {});
    }

    std::size_t gets(std::string const& path) const { return service().journal("path=" + path)->size(); }
};

TEST_F(VideoServiceTest, SequentialPiecesOfAVideoCostOneGet)
{
    std::string const path = "/media/stream/20971520";
    // No Range and "bytes=0-" both give the first 2 MiB.
    auto first = fetch(path, std::nullopt);
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(header(first, "content-range"), "bytes 0-2097151/20971520");
    EXPECT_EQ(first.owned_body.size(), 2 * s_mib);
    for (uint64_t offset = 0; offset < 20 * s_mib; offset += 2 * s_mib) {
        SCOPED_TRACE(offset);
        auto piece = fetch(path, "bytes=" + std::to_string(offset) + "-");
        EXPECT_EQ(piece.status, 206);
        EXPECT_EQ(header(piece, "content-range"), fmt::format("bytes {}-{}/20971520", offset, offset + 2 * s_mib - 1));
        EXPECT_EQ(header(piece, "content-security-policy"), "sandbox");
        EXPECT_EQ(header(piece, "x-vexa-stream"), "<none>");
        EXPECT_EQ(piece.owned_body.size(), 2 * s_mib);
        EXPECT_TRUE(is_blob_from(body_of(piece), offset));
    }
    EXPECT_EQ(gets(path), 1u);
    // The range holds the last byte: its reader and permit are gone already.
    EXPECT_EQ(m_proxy->upstream_permits().available(), MediaProxy::upstream_permit_count);
    auto journal = service().journal("path=" + path);
    for (auto const& pair : journal->front()["headers"])
        EXPECT_NE(pair[0].get<std::string>(), "range");

    // Behind the position, within the trail: from memory.
    auto back = fetch(path, "bytes=19922944-19923967");
    EXPECT_EQ(back.status, 206);
    EXPECT_EQ(header(back, "content-range"), "bytes 19922944-19923967/20971520");
    EXPECT_TRUE(is_blob_from(body_of(back), 19922944));
    // HEAD: the same answer without its body.
    auto head = fetch(path, "bytes=19922944-19923967", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(header(head, "content-length"), "1024");
    EXPECT_TRUE(head.owned_body.empty());
    // At the known total: 416 at once.
    auto past = fetch(path, "bytes=20971520-");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(header(past, "content-range"), "bytes */20971520");
    EXPECT_EQ(gets(path), 1u);
    EXPECT_EQ(m_proxy->sessions().size(), 1u);
}

TEST_F(VideoServiceTest, RangesAreReusedWithinReachAndTheOldestIsReplaced)
{
    std::string const path = "/media/stream/41943040";
    SessionSlot slot;
    auto first = read(slot, path, 0, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body.size(), 1000u);
    EXPECT_EQ(first->total, 41943040u);

    // 1 MiB past the open range's end is read through.
    uint64_t const reach = slot.session.ranges[0].end() + s_mib;
    auto through = read(slot, path, reach, 1000);
    ASSERT_TRUE(through);
    EXPECT_TRUE(is_blob_from(through->body, reach));
    EXPECT_EQ(gets(path), 1u);
    EXPECT_EQ(slot.session.ranges.size(), 1u);

    // One byte further opens a second range.
    m_clock.advance(100ms);
    uint64_t const beyond = slot.session.ranges[0].end() + s_mib + 1;
    auto second = read(slot, path, beyond, 1000);
    ASSERT_TRUE(second);
    EXPECT_TRUE(is_blob_from(second->body, beyond));
    EXPECT_EQ(gets(path), 2u);
    ASSERT_EQ(slot.session.ranges.size(), 2u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 18u);

    // The first is used again; a third range then replaces the second.
    m_clock.advance(100ms);
    ASSERT_TRUE(read(slot, path, 500, 10));
    m_clock.advance(100ms);
    auto third = read(slot, path, 30 * s_mib, 1000);
    ASSERT_TRUE(third);
    EXPECT_TRUE(is_blob_from(third->body, 30 * s_mib));
    EXPECT_EQ(gets(path), 3u);
    ASSERT_EQ(slot.session.ranges.size(), 2u);
    EXPECT_EQ(slot.session.ranges[0].start, 0u);
    EXPECT_EQ(slot.session.ranges[1].start, 30 * s_mib);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 18u);

    // Ranges idle for 250 ms go when another opens: the new one is alone.
    m_clock.advance(250ms);
    ASSERT_TRUE(read(slot, path, 20 * s_mib, 10));
    EXPECT_EQ(slot.session.ranges.size(), 1u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 19u);

    // A read of nothing succeeds with nothing; one past the total is refused.
    auto nothing = read(slot, path, 20 * s_mib, 0);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->body.empty());
    auto refused = read(slot, path, 41943040, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SessionFailure::Kind::Status);
    EXPECT_EQ(refused.error().status, 416);
    EXPECT_EQ(gets(path), 4u);
}

TEST_F(VideoServiceTest, AnImageTakesThePermitOfAnIdleRange)
{
    // The last free permit is held by the open range of a video nobody reads.
    ASSERT_EQ(fetch("/media/stream/20971520", "bytes=0-").status, 206);
    std::vector<Permit> held;
    while (auto permit = m_proxy->upstream_permits().try_acquire())
        held.push_back(std::move(*permit));
    ASSERT_EQ(held.size(), MediaProxy::upstream_permit_count - 1);
    m_clock.advance(session_range_idle);
    auto image = fetch_uri(media_uri("/media/blob/64", false), std::nullopt);
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.owned_body.size(), 64u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 1u);
}

TEST_F(VideoServiceTest, AStallClosesTheSiblingRangeAndTheReadGoesOn)
{
    std::string const path = "/media/stream/20971520?pauseAfter=3145728&pauseMs=1500";
    SessionSlot slot;
    ASSERT_TRUE(read(slot, path, 0, 2 * s_mib));
    ASSERT_TRUE(read(slot, path, 10 * s_mib, 2 * s_mib));
    EXPECT_EQ(m_proxy->upstream_permits().available(), 18u);
    // This piece runs into the host's pause at 13 MiB.
    SessionSource source { .url = service().url(path), .video = true };
    auto reading = runtime().spawn([&]() -> Task<SessionedRead> {
        auto const media = context();
        auto running = run_media_session(media, slot, source, 12 * s_mib, 2 * s_mib);
        co_return co_await std::move(running);
    });
    // A second on the clock without a piece is a stall, however the clock
    // gets there; the host's pause keeps the read waiting meanwhile.
    for (int i = 0; i < 1000 && m_proxy->upstream_permits().available() != 19 && !reading.is_finished(); ++i) {
        m_clock.advance(1s);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(m_proxy->upstream_permits().available(), 19u);
    auto piece = join_bounded(reading);
    ASSERT_TRUE(piece && *piece);
    EXPECT_EQ((*piece)->body.size(), 2 * s_mib);
    EXPECT_TRUE(is_blob_from((*piece)->body, 12 * s_mib));
    ASSERT_EQ(slot.session.ranges.size(), 2u);
    EXPECT_FALSE(slot.session.ranges[0].is_open());
    // Its bytes stay: the start is still served from memory.
    ASSERT_TRUE(read(slot, path, 0, 1000));
    EXPECT_EQ(service().journal("path=/media/stream/20971520")->size(), 2u);
}

TEST_F(VideoServiceTest, FailuresAndSuffixRanges)
{
    // A suffix needs the total: a 1-byte probe learns it.
    auto tail = fetch("/media/stream/5000", "bytes=-500");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(header(tail, "content-range"), "bytes 4500-4999/5000");
    EXPECT_TRUE(is_blob_from(body_of(tail), 4500));
    auto longer = fetch("/media/stream/5001", "bytes=-9000");
    EXPECT_EQ(header(longer, "content-range"), "bytes 0-5000/5001");
    // Without a total the probe cannot learn it: 416 and no Content-Range.
    auto unknown = fetch("/media/stream/5000?chunked=1", "bytes=-500");
    EXPECT_EQ(unknown.status, 416);
    EXPECT_EQ(header(unknown, "content-range"), "<none>");

    // A host that ignores the Range: the bytes before the offset are dropped.
    auto skipped = fetch("/media/stream/5000?ignoreRange=1", "bytes=1000-1999");
    EXPECT_EQ(skipped.status, 206);
    EXPECT_EQ(header(skipped, "content-range"), "bytes 1000-1999/5000");
    EXPECT_TRUE(is_blob_from(body_of(skipped), 1000));
    // ... and without a length it cannot be placed.
    auto unsized = fetch("/media/stream/5000?ignoreRange=1&chunked=1", "bytes=1000-");
    EXPECT_EQ(unsized.status, 502);
    std::string const host = url_host(service().origin());
    EXPECT_NE(m_log.str().find("[media] video read failed for " + host + ": unsized answer to a seek"), std::string::npos);

    ASSERT_TRUE(service().script("GET /media/blob/404", json { { "status", 404 }, { "body", "gone" } }));
    EXPECT_EQ(fetch("/media/blob/404", std::nullopt).status, 404);
    ASSERT_TRUE(service().script("GET /media/blob/302", json { { "status", 302 }, { "headers", { { "location", "/media/blob/302" } } } }, 6));
    EXPECT_EQ(fetch("/media/blob/302", std::nullopt).status, 502);

    // Every permit is out (the sessions above give theirs back first): the
    // wait counts against the 45 s.
    m_proxy->reset_media_proxy();
    std::vector<Permit> held;
    for (std::size_t i = 0; i < MediaProxy::upstream_permit_count; ++i)
        held.push_back(*m_proxy->upstream_permits().try_acquire());
    webview::SchemeRequest request;
    request.method = "GET";
    request.uri = media_uri("/media/stream/10");
    request.path = *media_uri_path(request.uri);
    auto waiting = runtime().spawn(handle_media_request(context(), "main", std::move(request)));
    // Other timers (reapers) come and go: move on a second at a time.
    for (int i = 0; i < 120 && !waiting.is_finished(); ++i) {
        m_clock.advance(1s);
        std::this_thread::sleep_for(5ms);
    }
    auto timed_out = join_bounded(waiting);
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->status, 504);
    EXPECT_NE(m_log.str().find("[media] video read timed out for " + host + ": no headers within 45s"), std::string::npos);
    EXPECT_TRUE(service().journal("path=/media/stream/10")->empty());
    // No log line carries a URL.
    EXPECT_EQ(m_log.str().find("/media/"), std::string::npos);
}

TEST_F(VideoServiceTest, ASessionChangeEmptiesTheTable)
{
    ASSERT_EQ(fetch("/media/stream/5000000", "bytes=0-").status, 206);
    EXPECT_EQ(m_proxy->sessions().size(), 1u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 19u);
    m_proxy->reset_media_proxy();
    EXPECT_EQ(m_proxy->sessions().size(), 0u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 20u);
}

}
