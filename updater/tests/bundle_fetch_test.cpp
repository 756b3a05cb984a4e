// Fetching bundles from the fake update host: retries on the driven clock,
// the size limit with and without a length, progress.

#include "updater/bundle_fetch.h"

#include "tovix-api/src/stream/streaming_http.h"
#include "tovix-api/tests/fake_service_fixture.h"
#include "updater/tests/test_signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace tovix::updater {
namespace {

using nlohmann::json;

// Owns the HTTP client for one test and collects the progress reports of its downloads. Time for
// the code under test comes from m_clock, which moves when a test advances it.
class BundleFetch : public api::test_support::ClockedServiceTest {
protected:
    // The client's own thread completes into the runtime, so it ends first.
    void TearDown() override
    {
        m_http.reset();
        ClockedServiceTest::TearDown();
    }

    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here before a client is built on a half-made fixture.
        if (HasFatalFailure())
            return;
        m_http = MUST(api::StreamingHttp::create({}));
    }

    void seed_bundle(std::string const& bytes)
    {
        // The seed travels as JSON, which cannot carry arbitrary bytes, so the bundle is encoded
        // as base64.
        auto encoded = testing::base64(bytes);
        ASSERT_TRUE(service().seed({ { "ota", { { "bundles", { { "b.tgz", encoded } } } } } }));
    }

    // Blocks the test thread until the download ends and does not advance m_clock meanwhile. Its
    // callers pass max_retries = 0, since a back-off delay would have nobody to move the clock
    // past it.
    Result<std::string, HotswapError> fetch(std::string const& query, FetchSettings settings)
    {
        auto task = fetch_bundle(*m_http, m_clock, service().url("/ota/bundles/b.tgz" + query), {}, settings,
            [this](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                // The callback may run on another thread than the test. The tests read m_progress
                // without the lock, but only after fetch() has returned and the task is over.
                std::lock_guard guard(m_mutex);
                m_progress.emplace_back(downloaded, total);
            });
        return MUST(runtime().block_on(std::move(task)));
    }

    std::shared_ptr<api::StreamingHttp> m_http;
    std::mutex m_mutex;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> m_progress;
};

TEST(BundleFetchSchedule, BackOffDoublesUpToSixteenSeconds)
{
    std::vector<long> delays;
    for (std::uint32_t attempt = 1; attempt <= 6; ++attempt)
        delays.push_back(retry_delay(attempt).count());
    // The delay is 2^(attempt - 1) seconds with a ceiling: attempt 5 gives 16, and attempt 6 would
    // give 32 but stays at 16.
    EXPECT_EQ(delays, (std::vector<long> { 1, 2, 4, 8, 16, 16 }));
}

TEST_F(BundleFetch, EveryAttemptFailsThenTheLastFailureIsAnswered)
{
    testing::LogCapture log;
    seed_bundle("bundle");
    // Four scripted failures cover the first attempt and three retries. The real bundle is seeded
    // behind them, so a fifth request would succeed and the test would notice.
    ASSERT_TRUE(service().script("GET /ota/bundles/b.tgz", json { { "status", 503 } }, 4));
    auto started = m_clock.now();
    // Spawned rather than blocked on, because this thread has to advance the clock while the
    // download sleeps between attempts.
    auto pending = runtime().spawn(fetch_bundle(*m_http, m_clock, service().url("/ota/bundles/b.tgz"), {}, { .max_retries = 3 }, [](auto, auto) {}));
    for (int delay : { 1, 2, 4 }) {
        // The timer must be registered before the clock moves. Advancing first would make the
        // delay count from the later time, and the download would then sleep past the moment this
        // loop reaches.
        m_clock.wait_for_timer_due_within(std::chrono::seconds(delay));
        m_clock.advance(std::chrono::seconds(delay));
    }
    auto outcome = MUST(pending.join_blocking());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "HTTP 503: bundle download failed");
    // 1 + 2 + 4 seconds: no delay follows the last attempt.
    EXPECT_EQ(m_clock.now() - started, std::chrono::seconds(7));
    for (auto const* line : { "[hotswap] Retry 1/3 after 1s", "[hotswap] Retry 2/3 after 2s", "[hotswap] Retry 3/3 after 4s",
             "[hotswap] Download attempt 4 failed: HTTP 503: bundle download failed" })
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(MUST(service().journal("path=/ota/bundles/b.tgz")).size(), 4u);
}

TEST_F(BundleFetch, TheLimitHoldsWithAndWithoutALength)
{
    std::string bundle(200000, 'b');
    seed_bundle(bundle);
    // The limit is inclusive, so 200000 bytes pass a limit of 200000.
    auto exact = fetch("", { .max_retries = 0, .max_bundle_size = bundle.size() });
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, bundle);
    ASSERT_FALSE(m_progress.empty());
    EXPECT_EQ(m_progress.back(), std::make_pair(std::uint64_t(bundle.size()), std::optional<std::uint64_t>(bundle.size())));

    m_progress.clear();
    auto chunked = fetch("?chunked=1", { .max_retries = 0, .max_bundle_size = bundle.size() });
    ASSERT_TRUE(chunked);
    // A chunked answer announces no length, so the progress has a running count but no total.
    EXPECT_EQ(m_progress.back(), std::make_pair(std::uint64_t(bundle.size()), std::optional<std::uint64_t>()));

    // With a length announced, the message can name the full size of 200000. The chunked case
    // below can only notice the excess by counting what arrives, so just its kind is compared.
    auto announced = fetch("", { .max_retries = 0, .max_bundle_size = bundle.size() - 1 });
    ASSERT_FALSE(announced);
    EXPECT_EQ(announced.error().message(), "bundle too large: 200000 bytes exceeds limit of 199999 bytes");

    auto counted = fetch("?chunked=1", { .max_retries = 0, .max_bundle_size = bundle.size() - 1 });
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().kind(), HotswapError::Kind::BundleTooLarge);
}

TEST_F(BundleFetch, ATrickledBundleReportsItsProgressPieceByPiece)
{
    std::string bundle(4 * 65536, 't');
    seed_bundle(bundle);
    auto whole = fetch("?pieceBytes=65536&trickleMs=30", { .max_retries = 0 });
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, bundle);
    // Four pieces are sent, but the transport may split them further, so the count is a lower
    // bound. What must hold is that each report is strictly larger than the one before.
    ASSERT_GE(m_progress.size(), 4u);
    for (std::size_t i = 1; i < m_progress.size(); ++i)
        EXPECT_GT(m_progress[i].first, m_progress[i - 1].first);
    EXPECT_EQ(m_progress.back().first, bundle.size());
}

// The attempt's limit runs on the runtime clock: a bundle still trickling in
// after 300 s fails as a transport failure, and not a second earlier.
TEST_F(BundleFetch, AnAttemptStillArrivingAfterThreeHundredSecondsFails)
{
    // 64 pieces at 250 ms apart take about 16 seconds of real time, long enough for the body to be
    // still arriving when the driven clock jumps.
    std::string bundle(64 * 65536, 's');
    seed_bundle(bundle);
    std::atomic<std::uint64_t> received = 0;
    auto pending = runtime().spawn(fetch_bundle(*m_http, m_clock, service().url("/ota/bundles/b.tgz?pieceBytes=65536&trickleMs=250"), {},
        { .max_retries = 0 }, [&](std::uint64_t downloaded, auto) { received = downloaded; }));
    // Polls in real time for up to 200 * 50 ms = 10 seconds. The clock may only jump once bytes
    // are flowing, otherwise the test would show a timeout before the body and not during it.
    for (int i = 0; i < 200 && received == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(received.load(), 0u) << "the bundle never started to arrive";
    m_clock.wait_for_timer_due_within(std::chrono::seconds(300));
    m_clock.advance(std::chrono::seconds(299));
    EXPECT_FALSE(pending.is_finished());
    m_clock.advance(std::chrono::seconds(1));
    auto outcome = MUST(pending.join_blocking());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), HotswapError::Kind::Network);
    // Fewer bytes than the bundle holds shows that the attempt was cut off midway and did not fail
    // after a complete download.
    EXPECT_LT(received.load(), bundle.size());
}

TEST_F(BundleFetch, RedirectsToPlainHttpAreRefused)
{
    seed_bundle("bundle");
    // Same host and port with only the scheme changed, so the refusal can come from nothing but
    // the missing TLS.
    std::string plain = "http://" + service().origin().substr(std::string("https://").size()) + "/ota/bundles/b.tgz";
    ASSERT_TRUE(service().script("GET /ota/bundles/b.tgz", json { { "status", 302 }, { "headers", { { "Location", plain } } } }));
    auto refused = fetch("", { .max_retries = 0 });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HotswapError::Kind::InsecureUrl);

    // A relative Location keeps the https scheme and is followed. The script answers one request,
    // so the redirected one reaches the seeded bundle.
    ASSERT_TRUE(service().script("GET /ota/bundles/b.tgz", json { { "status", 302 }, { "headers", { { "Location", "/ota/bundles/b.tgz?again=1" } } } }));
    EXPECT_EQ(fetch("", { .max_retries = 0 }).value(), "bundle");
}

}
}
