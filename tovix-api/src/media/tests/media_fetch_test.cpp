// Media fetches against the fake media host over real TLS. Head and body
// deadlines run on a virtual clock the tests move.

#include "tovix-api/src/media/media_client.h"

#include "tovix-api/tests/fake_service_fixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using namespace tovix::api;
using nlohmann::json;

namespace {

// The expected byte of a blob at an offset, so that a shifted range shows: offset 10 gives 317 &
// 0xff = 61.
uint8_t blob_byte(size_t offset) { return static_cast<uint8_t>((offset * 31 + 7) & 0xff); }

class MediaFetchTest : public test_support::ClockedServiceTest {
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before the service is used.
        if (HasFatalFailure())
            return;
        MediaClient::Options options;
        // The fake service is admitted only as the media origin, by exact scheme, host and port;
        // its address is not among the GIF hosts.
        options.rule = MediaHostRule { { "media0.gifs.test" }, m_service->origin() };
        auto client = MediaClient::create(m_clock, options, "tovix1/1.0.0;0;Free;Linux;PC;unknown", default_device_info());
        ASSERT_TRUE(client) << client.error().message();
        m_client = *client;
    }

    void TearDown() override
    {
        // The client holds a reference to the clock, so it goes before the base fixture is taken
        // down.
        m_client.reset();
        ClockedServiceTest::TearDown();
    }

    // Starts fetch_media; the result is read with `finish`.
    tovix::TaskHandle<void> start_fetch(std::string path, std::optional<std::string> range, uint64_t limit, std::optional<ApiResult<MediaResponse>>& out)
    {
        // Path and range are copied because this function returns while the task is still running.
        // The result is written through a reference, so the caller's optional must outlive the
        // task.
        return m_runtime->handle().spawn([this, path, range, limit, &out]() -> tovix::Task<void> {
            out.emplace(co_await m_client->fetch_media(service().url(path), range, limit, MediaHeaderProfile::Bare));
        });
    }

    ApiResult<MediaResponse> fetch(std::string path, std::optional<std::string> range = std::nullopt, uint64_t limit = media_proxy_limit)
    {
        std::optional<ApiResult<MediaResponse>> out;
        EXPECT_TRUE(start_fetch(std::move(path), std::move(range), limit, out).join_blocking());
        return std::move(*out);
    }

    // The journal entries whose path begins with the prefix, in journal order. A prefix also
    // matches longer paths: "/media/redirect" covers "/media/redirect-to".
    json requests(std::string const& path_prefix) const
    {
        json found = json::array();
        auto journal = service().journal();
        EXPECT_TRUE(journal);
        for (auto const& entry : *journal)
            if (entry["path"].get<std::string>().starts_with(path_prefix))
                found.push_back(entry);
        return found;
    }

    // The service has seen `count` requests below the prefix (real time: the
    // request travels over loopback; no time-out is waited out).
    void await_requests(std::string const& path_prefix, size_t count) const
    {
        // Gives up after 500 waits of 10 ms, about 5 s, and leaves the verdict to the assertion
        // below.
        for (int i = 0; i < 500 && requests(path_prefix).size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(requests(path_prefix).size(), count);
    }

    // Compares against the lower-cased header name, so `name` must be given in lower case. The
    // first match wins, and an absent header gives nullopt rather than an empty string.
    static std::optional<std::string> header(json const& entry, std::string const& name)
    {
        for (auto const& pair : entry["headers"]) {
            std::string key = pair[0];
            for (auto& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name)
                return pair[1].get<std::string>();
        }
        return std::nullopt;
    }

    std::shared_ptr<MediaClient> m_client;
};

}

TEST_F(MediaFetchTest, RangedAndWholeFetchesCarryTheirHeadersAndReturnTheAnswer)
{
    // Both ends of a byte range are included, so 10-19 asks for ten bytes.
    auto ranged = fetch("/media/blob/1000?type=video/mp4", "bytes=10-19");
    ASSERT_TRUE(ranged) << ranged.error().display();
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->content_range, "bytes 10-19/1000");
    EXPECT_EQ(ranged->accept_ranges, "bytes");
    EXPECT_EQ(ranged->content_type, "video/mp4");
    ASSERT_EQ(ranged->body.size(), 10u);
    EXPECT_EQ(static_cast<uint8_t>(ranged->body[0]), blob_byte(10));

    auto whole = fetch("/media/blob/300");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 300u);

    auto sent = requests("/media/blob");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header(sent[0], "range"), "bytes=10-19");
    // A ranged request offers no compression, while the whole fetch below offers gzip.
    EXPECT_EQ(header(sent[0], "accept-encoding"), std::nullopt);
    EXPECT_EQ(header(sent[1], "range"), std::nullopt);
    EXPECT_EQ(header(sent[1], "accept-encoding"), "gzip");
    EXPECT_EQ(header(sent[1], "authorization"), std::nullopt);

    // An HTTP error status is still an answer: the call succeeds and hands on the 404 with its
    // body.
    auto missing = fetch("/media/nothing-here");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->body.empty());
}

TEST_F(MediaFetchTest, RedirectsFollowFiveAllowedHopsAndStopAtOthers)
{
    auto five = fetch("/media/redirect/5");
    ASSERT_TRUE(five) << five.error().display();
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->body.size(), 16u);

    // Empties the journal, so that the count below covers this fetch alone.
    ASSERT_TRUE(service().reset());
    auto six = fetch("/media/redirect/6");
    ASSERT_TRUE(six);
    EXPECT_EQ(six->status, 302) << "the sixth redirect is the answer";
    // The first request and five followed redirects make six; the target of the sixth redirect is
    // not requested.
    EXPECT_EQ(requests("/media/redirect").size(), 6u);

    // Same port, another host name: not the media origin.
    ASSERT_TRUE(service().reset());
    // Both names lead to this machine, but the rule compares host names and not addresses.
    std::string elsewhere = service().origin();
    elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
    auto refused = fetch("/media/redirect-to?to=" + elsewhere + "/media/blob/4");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 302);
    // The wide prefix would also catch the blob request, so a count of one shows that the redirect
    // was not followed.
    EXPECT_EQ(requests("/media").size(), 1u);
}

TEST_F(MediaFetchTest, TheCapAdmitsExactlyTheLimit)
{
    struct Case {
        char const* path;
        bool fits;
    };
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not, with or without an
    // announced length.
    Case const cases[] = {
        { "/media/blob/1000", true },
        { "/media/blob/1000?chunked=1", true },
        { "/media/blob/1001", false },
        // No length announced: fails when the crossing chunk arrives.
        { "/media/blob/1001?chunked=1", false },
        { "/media/blob/200000?chunked=1", false },
    };
    for (auto const& [path, fits] : cases) {
        auto result = fetch(path, std::nullopt, 1000);
        if (fits) {
            ASSERT_TRUE(result) << path << ": " << result.error().display();
            EXPECT_EQ(result->body.size(), 1000u) << path;
        } else {
            ASSERT_FALSE(result) << path;
            // The message names the limit and not the body's size, so it is the same for 1001 and
            // 200000 bytes.
            EXPECT_EQ(result.error().display(), "media body exceeds 1000 bytes") << path;
        }
    }
}

TEST_F(MediaFetchTest, RefusedUrlsFailBeforeAnythingIsSent)
{
    // Takes a whole URL, where `fetch` puts the service's origin before a path. The task may
    // capture by reference because it is joined before the lambda returns.
    auto fetch_url = [&](std::string url) {
        std::optional<ApiResult<MediaResponse>> out;
        auto task = m_runtime->handle().spawn([&]() -> tovix::Task<void> {
            out.emplace(co_await m_client->fetch_media(url, std::nullopt, 10, MediaHeaderProfile::Bare));
        });
        EXPECT_TRUE(task.join_blocking());
        return std::move(*out);
    };
    // The bracket of the IPv6 address is not closed, so parsing fails before the host rule is
    // asked.
    auto bad = fetch_url("https://[::1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ApiError::Kind::InvalidRequest);
    EXPECT_TRUE(bad.error().text().starts_with("media url https://[::1: ")) << bad.error().text();

    auto elsewhere = fetch_url("https://localhost:1/x");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().text(), "media url is not on an allowed host: https://localhost:1/x");
    // Every path begins with "/", so this covers whatever the service may have received.
    EXPECT_TRUE(requests("/").empty());
}

// A stall on a fresh connection says nothing a new client could fix; one on a
// pooled connection does. So each stall here follows a completed fetch.
TEST_F(MediaFetchTest, AStalledHeadOnAPooledConnectionIsRetriedOnceOnARebuiltClient)
{
    ASSERT_TRUE(fetch("/media/blob/8"));
    // Puts the first answer strictly before the next attempt's start; at the same instant the host
    // would count as alive and no rebuild would follow.
    m_clock.advance(1s);
    // Stalls one request only, so the retry gets a normal answer.
    ASSERT_TRUE(service().script("GET /media/blob/8", { { "stall", "before-head" } }, 1));
    // Holding the old handle also keeps its address from being reused, which makes the comparison
    // below reliable.
    auto first_http = m_client->config()->http;
    std::optional<ApiResult<MediaResponse>> out;
    auto task = start_fetch("/media/blob/8", std::nullopt, 100, out);
    // One request from the first fetch and the stalled one. The clock may move only after the
    // attempt has begun, or its deadline would be counted from the later time and not be reached.
    await_requests("/media/blob/8", 2);
    // The default head time-out; nothing was heard from the host in these 20 s, so the registry
    // grants the rebuild.
    m_clock.advance(20s);
    ASSERT_TRUE(task.join_blocking());
    ASSERT_TRUE(*out) << out->error().display();
    EXPECT_EQ((*out)->status, 200);
    EXPECT_NE(m_client->config()->http, first_http);
    EXPECT_EQ(m_client->liveness().snapshot().rebuilds, 1u);

    // The answer re-armed the registry: the next stall rebuilds at once, and
    // a stall on the retry too ends the call.
    m_clock.advance(1s);
    ASSERT_TRUE(service().reset());
    // Two stalls, one for the first attempt and one for its retry.
    ASSERT_TRUE(service().script("GET /media/blob/8", { { "stall", "before-head" } }, 2));
    out.reset();
    task = start_fetch("/media/blob/8", std::nullopt, 100, out);
    await_requests("/media/blob/8", 1);
    m_clock.advance(20s);
    // The retry sets its own 20 s deadline when it starts, so the clock is moved in two steps with
    // a wait between them; one step of 40 s would expire the first attempt alone.
    await_requests("/media/blob/8", 2);
    m_clock.advance(20s);
    ASSERT_TRUE(task.join_blocking());
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().display(), "timed out: no response in time");
    // The retry's time-out adds no third rebuild: the registry is unarmed by then, and 20 s is
    // short of the 120 s spacing.
    EXPECT_EQ(m_client->liveness().snapshot().rebuilds, 2u);
}

TEST_F(MediaFetchTest, ABodyThatDoesNotFinishInTimeIsTooSlow)
{
    // Ten of the 64 bytes are sent before the stall. The whole body would fit the limit of 100, so
    // only the deadline can end this fetch.
    ASSERT_TRUE(service().script("GET /media/blob/64", { { "status", 200 }, { "body", std::string(64, 'x') }, { "stall", "after-head" }, { "sendBytes", 10 } }, 1));
    std::optional<ApiResult<MediaResponse>> out;
    auto task = start_fetch("/media/blob/64", std::nullopt, 100, out);
    await_requests("/media/blob/64", 1);
    // Let the head land over loopback; from then on the body's deadline runs.
    std::this_thread::sleep_for(200ms);
    // The default body time-out, which is separate from the 20 s allowed for the head.
    m_clock.advance(120s);
    ASSERT_TRUE(task.join_blocking());
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().display(), "timed out: the transfer did not finish in time");
}
