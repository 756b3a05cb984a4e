// Streamed uploads against the fake service over real TLS, watched on a
// virtual clock that the tests step in ticks of the watch.

#include "tovix-api/src/stream/watchdog.h"

#include "tovix-api/tests/fake_service_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;
using namespace tovix::api;
using nlohmann::json;

namespace {

// Delivers `good` bytes, then blocks until released, like a disk that hangs.
class HangingSource final : public BodySource {
public:
    HangingSource(uint64_t size, uint64_t good)
        : m_size(size)
        , m_good(good)
    {
    }
    // Wakes a reader that is still blocked, so that its thread can finish.
    ~HangingSource() override { release(); }
    uint64_t len() const override { return m_size; }
    IoResult<std::unique_ptr<BodyReader>> open() const override { return std::make_unique<Reader>(*this); }
    IoResult<Sha256Digest> digest() const override { return std::unexpected(IoError { IoError::Category::Other, "not used" }); }
    // Releasing is permanent: later reads past the good bytes fail at once instead of blocking.
    void release() const
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool released { false };
    };
    struct Reader final : BodyReader {
        explicit Reader(HangingSource const& source)
            : state(source.m_state)
            , left(source.m_good)
        {
        }
        IoResult<size_t> read(std::span<uint8_t> buffer) override
        {
            if (left == 0) {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->released; });
                return std::unexpected(IoError { IoError::Category::Other, "the disk went away" });
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
            // Only the count matters to these tests, so the buffer isn't filled.
            left -= n;
            return n;
        }
        // Shared with the source, so a reader blocked in read can outlive it.
        std::shared_ptr<State> state;
        uint64_t left;
    };
    std::shared_ptr<State> m_state { std::make_shared<State>() };
    uint64_t m_size;
    uint64_t m_good;
};

class WatchdogTest : public test_support::ClockedServiceTest {
protected:
    void SetUp() override
    {
        ClockedServiceTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked before going on.
        if (HasFatalFailure())
            return;
        m_http = MUST(StreamingHttp::create({}));
    }

    void TearDown() override
    {
        // The client goes before the base fixture is torn down.
        m_http.reset();
        ClockedServiceTest::TearDown();
    }

    // Runs one upload to the sink, stepping the clock by `step` while it
    // waits on it (zero: time stands still); answers the result and the
    // virtual time it took.
    std::pair<ApiResult<StreamedAnswer>, tovix::Duration> upload(std::shared_ptr<BodySource const> source, tovix::Duration step = 250ms,
        std::function<void()> before_stepping = {})
    {
        std::optional<ApiResult<StreamedAnswer>> out;
        // Set after out is filled, so once the loop below sees it, the result is there.
        std::atomic<bool> done { false };
        StreamedRequest request {
            .method = "POST",
            .url = *ParsedUrl::parse(service().url("/media/sink")),
            .headers = { { "user-agent", "tovix1/test" }, { "accept-encoding", "gzip" }, { "x-extra", "1" } },
            .content_type = "video/mp4",
            .source = std::move(source),
        };
        auto start = m_clock.now();
        // The task uses this function's locals by reference, so upload must not return before the
        // join.
        auto task = m_runtime->handle().spawn([&]() -> tovix::Task<void> {
            out.emplace(co_await stream_with_watchdog(m_clock, *m_http, WatchTimeouts {}, std::move(request), { .on_head = [&](StreamingHead const&) { ++m_heads; }, .spawn_blocking = {} }));
            done = true;
        });
        // Runs while virtual time stands still, so a test can wait in real time for the request to
        // reach the service.
        if (before_stepping)
            before_stepping();
        while (!done) {
            // Time moves only while a timer is pending. Otherwise the clock could run ahead of a
            // task still busy with real input and output, and the measured time would be too long.
            if (step == tovix::Duration::zero() || m_clock.pending_timers() == 0) {
                std::this_thread::yield();
                continue;
            }
            // The default step of 250 ms is one tick of the watch: 30 s / 120.
            m_clock.advance(step);
        }
        EXPECT_TRUE(task.join_blocking());
        return { std::move(*out), m_clock.now() - start };
    }

    // Polls in real time, for about 5 s at most (500 waits of 10 ms).
    void await_sink_request() const
    {
        for (int i = 0; i < 500; ++i) {
            auto entries = service().journal("path=/media/sink");
            if (entries && !entries->empty())
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the upload never reached the service";
    }

    std::shared_ptr<StreamingHttp> m_http;
    int m_heads { 0 };
};

}

TEST_F(WatchdogTest, AnUploadArrivesWholeWithItsHeadersInOrder)
{
    auto bytes = std::make_shared<std::string const>(300000, 'v');
    // With a zero step no virtual timeout can run out, however slow the machine is.
    auto [result, took] = upload(std::make_shared<BytesBodySource>(bytes), 0s);
    (void)took;
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(json::parse(result->body)["received"], 300000);
    EXPECT_EQ(m_heads, 1);

    auto entries = service().journal("path=/media/sink");
    ASSERT_TRUE(entries && entries->size() == 1);
    std::vector<std::string> names;
    for (auto const& pair : (*entries)[0]["headers"])
        names.push_back(pair[0]);
    // The request lists accept-encoding before x-extra, but it is sent last, after the
    // content-type and content-length that the upload adds.
    std::vector<std::string> expected { "Host", "user-agent", "x-extra", "content-type", "content-length", "accept-encoding" };
    EXPECT_EQ(names, expected);
    // Index 4 is content-length in the order above.
    EXPECT_EQ((*entries)[0]["headers"][4][1], "300000");
}

TEST_F(WatchdogTest, EachWayOfStallingEndsInItsOwnKind)
{
    // The body stops moving.
    auto hanging = std::make_shared<HangingSource>(1 << 20, 3 * 65536);
    // 196608 of the 1048576 declared bytes move, then the source blocks. The deadline stays one
    // stall window after the last movement the watch saw.
    auto [stalled, stalled_after] = upload(hanging);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().display(), "timed out: the upload stopped moving");
    EXPECT_GE(stalled_after, 30s);
    // Lets the blocked read return before the next upload starts.
    hanging->release();

    // Every byte was taken and no head comes: 30 s + 16000 / 8000 s.
    ASSERT_TRUE(service().script("POST /media/sink", { { "stall", "before-head" } }, 1));
    // Time must not start before the request is in the journal, or the stepping could outrun the
    // connection and the body.
    auto [silent, silent_after] = upload(std::make_shared<BytesBodySource>(std::make_shared<std::string const>(16000, 'a')), 250ms,
        [&] { await_sink_request(); });
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().display(), "timed out: no response in time");
    EXPECT_GE(silent_after, 32s);
    // The bound leaves room for a few 250 ms ticks, since bytes are noticed and stalls found only
    // on a tick.
    EXPECT_LT(silent_after, 33s);

    // The head came, the body trickles: 35 s for the whole answer.
    ASSERT_TRUE(service().script("POST /media/sink", { { "status", 200 }, { "body", std::string(100, 'r') }, { "stall", "after-head" }, { "sendBytes", 5 } }, 1));
    // With 100 bytes the wait for a head is about 30 s of virtual time, which 1 s steps could use
    // up in a moment; the head has to be in first for the 35 s limit to apply.
    auto [slow, slow_after] = upload(std::make_shared<BytesBodySource>(std::make_shared<std::string const>(100, 'b')), 1s,
        [&] {
            await_sink_request();
            // Let the head land over loopback before time moves.
            std::this_thread::sleep_for(200ms);
        });
    (void)slow_after;
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(), "timed out: the transfer did not finish in time");
}

TEST_F(WatchdogTest, ASourceThatEndsEarlyIsReportedInsteadOfTheTransportError)
{
    // Delivers 199990 of 200000 declared bytes. Once left is 0 the read returns 0, which is a
    // plain end and not an error, so it is the pump that has to notice the missing 10.
    class ShortSource final : public BodySource {
    public:
        uint64_t len() const override { return 200000; }
        IoResult<std::unique_ptr<BodyReader>> open() const override
        {
            struct Reader final : BodyReader {
                uint64_t left { 199990 };
                IoResult<size_t> read(std::span<uint8_t> buffer) override
                {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), left));
                    left -= n;
                    return n;
                }
            };
            return std::make_unique<Reader>();
        }
        IoResult<Sha256Digest> digest() const override { return std::unexpected(IoError {}); }
    };
    auto [result, took] = upload(std::make_shared<ShortSource>(), 0s);
    (void)took;
    ASSERT_FALSE(result);
    // The exchange fails too when its body breaks off, but the pump's reason is the one expected
    // here.
    EXPECT_EQ(result.error().display(), "HTTP error: request body source failed: the body source ended early");
}
