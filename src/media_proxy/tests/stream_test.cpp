// Stream answers without a network: the answer check, the registry and the
// adapter fed through its real channel from the test thread.

#include "src/media_proxy/stream_adapter.h"
#include "src/media_proxy/stream_plan.h"
#include "src/media_proxy/upstream_error.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tovix;
using namespace tovix::media;

namespace {

// Runs check_stream_answer over a table of upstream answers. It either yields a stream plan, says
// that the body cannot be placed because its length is unknown, or refuses with a status for the
// caller.
TEST(StreamPlan, ChecksTheAnswerAgainstTheRequestedStart)
{
    struct Case {
        uint16_t status;
        std::optional<uint64_t> length;
        std::optional<std::string> range;
        uint64_t start;
        StreamPlan plan;
    };
    // A 200 answer begins at byte 0, so a wanted start of 4999 in 5000 bytes becomes a 206 with
    // first_byte 0 and an allowance of 4999 bytes to drop. A 206 keeps the host's own start as
    // first_byte, but the range told to the caller runs to the end of the total: 500-999/5000
    // becomes 500-4999/5000. A host start after the wanted one is refused with 502. 204 and 404
    // keep their status, while 302, 101 and 600 turn into 502.
    std::vector<Case> const cases {
        { 200, 5000, {}, 0, PlanStream { 200, std::nullopt, 5000, 0, 0 } },
        { 200, {}, {}, 0, PlanStream { 200, std::nullopt, 0, 0, 0 } },
        { 200, {}, {}, 1, PlanUnsized {} },
        { 200, 5000, {}, 4999, PlanStream { 206, "bytes 4999-4999/5000", 5000, 0, 4999 } },
        { 200, 5000, {}, 5000, PlanRefusal { 416, 5000 } },
        { 206, {}, "bytes 500-999/5000", 500, PlanStream { 206, "bytes 500-4999/5000", 5000, 500, 0 } },
        { 206, {}, "bytes 0-4999/5000", 500, PlanStream { 206, "bytes 500-4999/5000", 5000, 0, 0 } },
        { 206, {}, "bytes 600-999/5000", 500, PlanRefusal { 502, 500 } },
        { 206, {}, "bytes 0-9/10", 10, PlanRefusal { 502, 10 } },
        { 206, {}, "bytes 0-9/*", 0, PlanRefusal { 502, 0 } },
        { 206, {}, std::nullopt, 0, PlanRefusal { 502, 0 } },
        { 204, {}, {}, 0, PlanRefusal { 204, 0 } },
        { 404, {}, {}, 7, PlanRefusal { 404, 7 } },
        { 302, {}, {}, 0, PlanRefusal { 502, 0 } },
        { 101, {}, {}, 0, PlanRefusal { 502, 0 } },
        { 600, {}, {}, 0, PlanRefusal { 502, 0 } },
    };
    for (auto const& c : cases) {
        auto plan = check_stream_answer(c.status, c.length, c.range, c.start);
        SCOPED_TRACE(testing::Message() << c.status << " at " << c.start);
        // Stops here on a different kind of plan, because the std::get calls below would throw.
        // For PlanUnsized this comparison is the whole check.
        ASSERT_EQ(plan.index(), c.plan.index());
        if (auto const* stream = std::get_if<PlanStream>(&plan)) {
            auto const& want = std::get<PlanStream>(c.plan);
            EXPECT_EQ(stream->status, want.status);
            EXPECT_EQ(stream->content_range, want.content_range);
            EXPECT_EQ(stream->total, want.total);
            EXPECT_EQ(stream->first_byte, want.first_byte);
            EXPECT_EQ(stream->skip_allowance, want.skip_allowance);
        } else if (auto const* refusal = std::get_if<PlanRefusal>(&plan)) {
            EXPECT_EQ(refusal->status, std::get<PlanRefusal>(c.plan).status);
            EXPECT_EQ(refusal->start, std::get<PlanRefusal>(c.plan).start);
        }
    }
}

// The cut runs from " for url (" through the closing parenthesis and keeps what follows, here "
// after 3s". With no closing parenthesis the rest of the text goes, so a truncated message cannot
// leak part of a URL.
TEST(StreamPlan, ErrorTextsLoseTheirUrl)
{
    EXPECT_EQ(redact_url_from_error("connect failed for url (https://h/x?Signature=1) after 3s"), "connect failed after 3s");
    EXPECT_EQ(redact_url_from_error("connect failed for url (https://h/x?Signature=1"), "connect failed");
    EXPECT_EQ(redact_url_from_error("plain text"), "plain text");
}

// An adapter fed from the test thread through its real channel.
struct Fed {
    // Splits both channels between the two sides: the adapter gets the chunk receiver and the stop
    // sender, the test keeps the opposite ends and so plays the pump.
    explicit Fed(StreamPlacement placement)
    {
        auto [tx, rx] = make_channel<StreamItem>(stream_chunk_places);
        auto [stop_tx, stop_rx] = make_oneshot<bool>();
        sender.emplace(std::move(tx));
        stop.emplace(std::move(stop_rx));
        adapter = std::make_unique<StreamAdapter>(std::move(rx), std::move(stop_tx), placement);
    }
    // try_send does not wait for a free place, so a test must not queue more than
    // stream_chunk_places items before it reads.
    void chunk(std::string bytes) { ASSERT_TRUE(sender->try_send(std::move(bytes))); }
    // Makes a single adapter read of at most n bytes and trims the buffer to the count returned.
    // An error is recorded as a test failure and also gives an empty string.
    std::string read(std::size_t n = 65536)
    {
        std::string buffer(n, '\0');
        auto got = adapter->read({ reinterpret_cast<uint8_t*>(buffer.data()), buffer.size() });
        EXPECT_TRUE(got) << (got ? "" : got.error().message);
        buffer.resize(got ? *got : 0);
        return buffer;
    }
    // The counterpart of read for calls that must fail. An unexpected success is recorded and
    // gives a default StreamError, so the caller's comparisons can still run.
    StreamError failure(std::size_t n = 65536)
    {
        std::string buffer(n, '\0');
        auto got = adapter->read({ reinterpret_cast<uint8_t*>(buffer.data()), buffer.size() });
        EXPECT_FALSE(got);
        return got ? StreamError {} : got.error();
    }

    // Optional so that a test can reset it: dropping the sender is how the body ends without a
    // terminal item.
    std::optional<ChannelSender<StreamItem>> sender;
    std::optional<OneshotReceiver<bool>> stop;
    // Registry tests move this out, after which read and failure must not be called on the same
    // Fed.
    std::unique_ptr<StreamAdapter> adapter;
};

// Each byte is the low eight bits of its offset in the body, so content shows where it came from:
// pattern(500, n) starts with 500 - 256 = 244.
std::string pattern(uint64_t from, std::size_t n)
{
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((from + i) & 0xff);
    return bytes;
}

TEST(StreamAdapter, ABodyThatStartsLaterIsReachedBySkipping)
{
    Fed fed({ .total = 5000, .first_byte = 500, .skip_allowance = 0 });
    // The position is 0 and the body starts at 500. The read has to fail on that alone, since
    // waiting for a chunk would block the very thread that sends them.
    auto early = fed.failure();
    EXPECT_EQ(early.kind, StreamError::Kind::InvalidInput);
    EXPECT_EQ(early.message, "read before the stream's first byte");
    // Free: nothing is queued yet.
    EXPECT_EQ(*fed.adapter->skip(500), 500u);
    fed.chunk(pattern(500, 1000));
    EXPECT_EQ(fed.read(10), pattern(500, 10));
    // The length is the whole total, not what remains after position 510.
    EXPECT_EQ(*fed.adapter->len(), 5000u);

    Fed allowed({ .total = 5000, .first_byte = 0, .skip_allowance = 500 });
    // Nothing is queued, so this skip can only be noted and paid later: the read below drops the
    // first 500 bytes of the chunk that arrives.
    EXPECT_EQ(*allowed.adapter->skip(500), 500u);
    allowed.chunk(pattern(0, 16384));
    EXPECT_EQ(allowed.read(4), pattern(500, 4));

    // Past the allowance the body is pulled and dropped.
    Fed pulled({ .total = 5000, .first_byte = 0, .skip_allowance = 0 });
    // Both chunks must be queued before the skip, which waits for real bytes here. Skipping 400
    // uses up the first 300 and 100 of the second, leaving 200 to read.
    pulled.chunk(pattern(0, 300));
    pulled.chunk(pattern(300, 300));
    EXPECT_EQ(*pulled.adapter->skip(400), 400u);
    EXPECT_EQ(pulled.read(), pattern(400, 200));
}

TEST(StreamAdapter, ReadsNeverSpanChunksAndSkipEmptyOnes)
{
    Fed fed({ .total = 0, .first_byte = 0, .skip_allowance = 0 });
    fed.chunk(pattern(0, 16384));
    // A read of zero bytes means the end of the body, so an empty chunk must be passed over
    // instead of being returned.
    fed.chunk("");
    fed.chunk(pattern(16384, 16384));
    EXPECT_EQ(fed.read().size(), 16384u);
    EXPECT_EQ(fed.read(), pattern(16384, 16384));
    fed.sender.reset();
    // Unknown total: the end of the body is the end.
    EXPECT_EQ(fed.read(), "");
}

TEST(StreamAdapter, EndsAndTerminalItemsBecomeErrors)
{
    // With a known total, a sender that goes away after 4000 of 5000 bytes is an error, unlike the
    // unknown total in the test above.
    Fed early_end({ .total = 5000, .first_byte = 0, .skip_allowance = 0 });
    early_end.chunk(pattern(0, 4000));
    early_end.sender.reset();
    EXPECT_EQ(early_end.read().size(), 4000u);
    auto ended = early_end.failure();
    EXPECT_EQ(ended.kind, StreamError::Kind::UnexpectedEof);
    EXPECT_EQ(ended.message, "body ended early");

    Fed short_body({ .total = 5000, .first_byte = 0, .skip_allowance = 0 });
    short_body.chunk(pattern(0, 100));
    short_body.sender.reset();
    EXPECT_EQ(*short_body.adapter->skip(50), 50u);
    // Only 50 of the 100 bytes are left. A skip reports the shorter count, then 0, where a read
    // would fail.
    EXPECT_EQ(*short_body.adapter->skip(100), 50u);
    EXPECT_EQ(*short_body.adapter->skip(1), 0u);

    Fed abandoned({ .total = 0, .first_byte = 0, .skip_allowance = 0 });
    abandoned.chunk("ab");
    ASSERT_TRUE(abandoned.sender->send_end(StreamAbandoned {}));
    EXPECT_EQ(abandoned.read(), "ab");
    // The terminal item is sent once but the error comes back on both reads, so the adapter has to
    // remember how it ended.
    for (int twice = 0; twice < 2; ++twice) {
        auto error = abandoned.failure();
        EXPECT_EQ(error.kind, StreamError::Kind::TimedOut);
        EXPECT_EQ(error.message, "abandoned after idling");
    }

    Fed failed({ .total = 0, .first_byte = 0, .skip_allowance = 0 });
    ASSERT_TRUE(failed.sender->send_end(StreamFailed { "timed out: the response stopped moving" }));
    EXPECT_EQ(failed.failure().message, "timed out: the response stopped moving");

    Fed closed({ .total = 10, .first_byte = 0, .skip_allowance = 0 });
    // The sender is still open and nothing is queued, yet reads after the close fail at once
    // instead of waiting.
    closed.adapter->close();
    EXPECT_EQ(closed.failure().message, "stream closed");
    EXPECT_EQ(closed.failure().kind, StreamError::Kind::BrokenPipe);
    // The pump hears the close.
    EXPECT_TRUE(closed.stop->try_recv().has_value());
    EXPECT_TRUE(closed.sender->is_closed());
}

class StreamRegistry : public ::testing::Test {
protected:
    void SetUp() override { m_runtime = MUST(Runtime::create({ .workers = 1 })); }
    std::unique_ptr<Runtime> m_runtime;
    BlockingPool& pool() { return m_runtime->handle().blocking_pool(); }
};

TEST_F(StreamRegistry, IdsGrowAndClosedIdsAreUnknown)
{
    Fed fed({ .total = 0, .first_byte = 0, .skip_allowance = 0 });
    auto first = register_media_stream(pool(), std::move(fed.adapter));
    auto second = failing_stream_response(pool());
    auto second_id = response_stream_id(second);
    ASSERT_TRUE(second_id);
    // Ids are compared with each other, not with fixed numbers, because other streams may have
    // been registered before.
    EXPECT_GT(*second_id, first);
    EXPECT_TRUE(close_media_stream(first));
    EXPECT_FALSE(close_media_stream(first));
    uint8_t byte;
    auto gone = read_media_stream(first, { &byte, 1 });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "unknown stream");
    EXPECT_EQ(gone.error().kind, StreamError::Kind::NotFound);
    // The failing stream: no length and no bytes.
    EXPECT_FALSE(media_stream_len(*second_id));
    EXPECT_TRUE(close_media_stream(*second_id));
}

TEST_F(StreamRegistry, CloseDuringABlockedReadReturnsAtOnce)
{
    Fed fed({ .total = 0, .first_byte = 0, .skip_allowance = 0 });
    auto sender = std::move(*fed.sender);
    auto id = register_media_stream(pool(), std::move(fed.adapter));
    std::promise<StreamResult<std::size_t>> outcome;
    std::thread reader([&] {
        uint8_t buffer[16];
        // Blocks while the channel is empty and its sender lives. If the close wins the race, the
        // read fails as an unknown stream instead, and the final check on the outcome holds either
        // way.
        outcome.set_value(read_media_stream(id, buffer));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whether or not the read holds the source yet, the close never waits.
    EXPECT_TRUE(close_media_stream(id));
    uint8_t byte;
    // The id is gone as soon as the close returns, even while the blocked read still holds the
    // source.
    EXPECT_EQ(read_media_stream(id, { &byte, 1 }).error().message, "unknown stream");
    // The pump's next item wakes the read; the close follows on the pool.
    (void)sender.send_end(StreamFailed { "gone" });
    reader.join();
    EXPECT_FALSE(outcome.get_future().get());
    // The deferred close fires the pump's stop signal.
    auto stop = std::move(*fed.stop);
    // The close runs on a pool thread, so its signal may come after the reader has joined; this
    // polls for about five seconds at most.
    for (int i = 0; i < 5000 && !stop.try_recv(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stop.try_recv().has_value());
}

TEST(StreamResponse, HeadersNameTheStream)
{
    auto response = stream_response({ .status = 206, .content_type = std::nullopt, .content_range = "bytes 1-2/3", .stream_id = 42 });
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(*response.headers.first("content-type"), "application/octet-stream");
    EXPECT_EQ(*response.headers.first("accept-ranges"), "bytes");
    EXPECT_EQ(*response.headers.first("cache-control"), "no-store");
    EXPECT_EQ(*response.headers.first("x-vexa-stream"), "42");
    EXPECT_EQ(*response.headers.first("content-range"), "bytes 1-2/3");
    // A line break is not allowed in a header value, so such a content type gives a 500 in place
    // of the stream answer.
    EXPECT_EQ(stream_response({ .status = 200, .content_type = "a\nb", .content_range = std::nullopt, .stream_id = 1 }).status, 500);
}

}
