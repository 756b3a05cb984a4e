// The video element's road against the fake media host over real TLS: real
// "qvmedia-open" user messages carrying one end of a socketpair, the handler
// the program connects, the pump, the registry and the socket writer. Long
// waits (the 45 s head deadline, the 60 s abandon, the stall limit) run on
// the virtual clock.

#include "src/media_proxy/element.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/stream_open.h"
#include "src/media_proxy/stream_pump.h"
#include "src/media_proxy/stream_registry.h"

#include "src/media_proxy/tests/media_service_fixture.h"
#include "tests/native/eventually.h"
#include "tovix-api/src/signing/base64url.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::media;
using nlohmann::json;
using tovix::media::test::blob_byte;
using tovix::media::test::is_blob_from;
using tovix::test_support::eventually;

namespace {


// What came through the socket: two 8-byte numbers, status and total, followed by the body. eof is
// true only if the far end closed in an orderly way; a timeout, a read error or an early stop
// leaves it false.
struct Answer {
    uint64_t status { 0 };
    uint64_t total { 0 };
    std::string body;
    bool eof { false };
};

// Reads the header and then to EOF, each read under a poll deadline.
Answer read_answer(int fd, std::size_t stop_after = SIZE_MAX)
{
    Answer answer;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        pollfd watched { .fd = fd, .events = POLLIN, .revents = 0 };
        // The 20 s are real time, apart from the virtual clock. A writer that neither sends nor
        // closes makes the test fail with eof false instead of hanging it.
        if (::poll(&watched, 1, 20000) <= 0)
            break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            answer.eof = n == 0;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Counts body bytes only. The test for 16 comes first because the subtraction is unsigned
        // and would wrap on a shorter header. The last read may overshoot, so the body can be
        // longer than stop_after.
        if (bytes.size() >= 16 && bytes.size() - 16 >= stop_after)
            break;
    }
    // With fewer than 16 bytes the answer keeps status 0 and an empty body, which is how a socket
    // closed without a reply looks to the tests.
    if (bytes.size() >= 16) {
        // Both numbers are copied as they lie in memory, so they are in the machine's own byte
        // order.
        std::memcpy(&answer.status, bytes.data(), 8);
        std::memcpy(&answer.total, bytes.data() + 8, 8);
        answer.body = bytes.substr(16);
    }
    return answer;
}

class ElementServiceTest : public test::MediaServiceTest {
protected:
    void SetUp() override
    {
        MediaServiceTest::SetUp();
        // The page check is a function that reads m_own_page when it is called, so a test can
        // change the flag after SetUp.
        m_road = std::make_unique<ElementRoad>(ElementRoad { context(), [this] { return m_own_page; } });
    }

    void TearDown() override
    {
        // Pumps hold permits of the proxy's semaphore: stop them first.
        m_proxy->reset_media_proxy();
        // The registry is shared by the whole process, so a stream left over here would show up in
        // the next test's counts.
        eventually([] { return registered_media_streams() == 0; });
        MediaServiceTest::TearDown();
    }

    std::string video_uri(std::string const& path) { return "qvmedia://localhost" + remote_media_path(service().url(path), true); }

    // Sends a real message through the handler; answers the element's end.
    int open(std::string const& uri, uint64_t offset, GVariant* parameters = nullptr, int extra_fds = 0, std::vector<int>* extras = nullptr)
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        GUnixFDList* list = g_unix_fd_list_new();
        // The list stores a duplicate of the descriptor. The original is closed right after,
        // because while this process held it open the reading end would never see end of file.
        g_unix_fd_list_append(list, pair[1], nullptr);
        ::close(pair[1]);
        for (int i = 0; i < extra_fds; ++i) {
            // Each spare descriptor is the read end of a pipe. The test keeps the write end,
            // through which it can later tell whether the read end was closed.
            int spare[2];
            EXPECT_EQ(::pipe(spare), 0);
            g_unix_fd_list_append(list, spare[0], nullptr);
            ::close(spare[0]);
            if (extras)
                extras->push_back(spare[1]);
        }
        // Given parameters replace the usual pair, and uri and offset are then ignored; this is
        // how malformed messages are sent.
        if (!parameters)
            parameters = g_variant_new("(st)", uri.c_str(), static_cast<guint64>(offset));
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list("qvmedia-open", parameters, list);
        // A new message has a floating reference. Sinking it makes it ours, so the unref below
        // balances it.
        g_object_ref_sink(message);
        // The message holds its own reference to the list, so ours can go before the handler runs.
        g_object_unref(list);
        EXPECT_TRUE(on_media_user_message(nullptr, message, m_road.get()));
        g_object_unref(message);
        return pair[0];
    }

    Answer fetch(std::string const& uri, uint64_t offset)
    {
        int fd = open(uri, offset);
        auto answer = read_answer(fd);
        ::close(fd);
        return answer;
    }

    json stats(std::string const& path) const
    {
        auto reply = service().control("GET", "media/stats", "");
        EXPECT_TRUE(reply);
        auto all = json::parse(reply->body);
        return all["paths"].contains(path) ? all["paths"][path] : json {};
    }

    // Returns one element per request the host saw for the path, with an empty string for a
    // request that had no Range header. Its size therefore also counts the requests.
    std::vector<std::string> ranges(std::string const& path) const
    {
        std::vector<std::string> seen;
        auto journal = service().journal("path=" + path);
        for (auto const& entry : *journal) {
            std::string range;
            for (auto const& pair : entry["headers"])
                if (pair[0].get<std::string>() == "range")
                    range = pair[1].get<std::string>();
            seen.push_back(range);
        }
        return seen;
    }

    bool m_own_page { true };
    std::unique_ptr<ElementRoad> m_road;
};

TEST_F(ElementServiceTest, AnswersTheSocketTable)
{
    std::string const stored_key = "0123456789abcdef0123456789abcdef";
    std::filesystem::create_directories(m_data / "media");
    {
        std::ofstream out(m_data / "media" / stored_key, std::ios::binary);
        // Byte i of the file equals byte i of the fake host's streams, so is_blob_from checks
        // stored and remote bodies alike.
        for (uint64_t i = 0; i < 5000; ++i)
            out.put(static_cast<char>(blob_byte(i)));
    }
    auto local = [&](std::string const& key) {
        return "qvmedia://localhost/m" + api::base64url_encode("media/" + key);
    };
    ASSERT_TRUE(service().script("GET /media/blob/404", json { { "status", 404 }, { "body", "gone" } }));
    // The location is the path itself, so following the redirect only leads back to it. The row
    // below expects a 502.
    ASSERT_TRUE(service().script("GET /media/blob/302", json { { "status", 302 }, { "headers", { { "location", "/media/blob/302" } } } }, 6));
    // One request and its expected reply. A total of 0 on a served answer means the length is
    // unknown. body_from is the position in the blob at which the body must begin, and is empty
    // where no body is expected.
    struct Case {
        std::string name;
        std::string uri;
        uint64_t offset;
        uint64_t status;
        uint64_t total;
        std::optional<uint64_t> body_from;
        std::size_t body_size;
    };
    // An offset of 0 gives 200 and a later one 206, with total still the size of the whole:
    // "ranged" expects 300001 in total but 300001 - 123457 = 176544 bytes of body. Where the host
    // ignores the range, the bytes before the offset must be dropped, leaving 299002 of 300002. If
    // it also gives no length, the reply is a bare 200 with total 0.
    std::vector<Case> const cases {
        { "whole", video_uri("/media/stream/300000"), 0, 200, 300000, 0, 300000 },
        { "ranged", video_uri("/media/stream/300001"), 123457, 206, 300001, 123457, 300001 - 123457 },
        { "chunked at 0", video_uri("/media/stream/300000?chunked=1"), 0, 200, 0, 0, 300000 },
        { "chunked past 0", video_uri("/media/stream/300000?chunked=1&x=1"), 5, 206, 300000, 5, 300000 - 5 },
        { "range ignored", video_uri("/media/stream/300002?ignoreRange=1"), 1000, 206, 300002, 1000, 300002 - 1000 },
        { "range ignored, no length", video_uri("/media/stream/300002?ignoreRange=1&chunked=1"), 1000, 200, 0, std::nullopt, 0 },
        { "404", video_uri("/media/blob/404"), 0, 404, 0, std::nullopt, 0 },
        { "302", video_uri("/media/blob/302"), 0, 502, 0, std::nullopt, 0 },
        { "host not allowed", "qvmedia://localhost" + remote_media_path("https://elsewhere.invalid/v.mp4", true), 0, 400, 0, std::nullopt, 0 },
        { "unknown kind", "qvmedia://localhost/x" + api::base64url_encode("https://a/b"), 0, 400, 0, std::nullopt, 0 },
        { "stored from N", local(stored_key), 1000, 206, 5000, 1000, 4000 },
        { "stored whole", local(stored_key), 0, 200, 5000, 0, 5000 },
        { "stored missing", local("ffffffffffffffffffffffffffffffff"), 0, 404, 0, std::nullopt, 0 },
        { "stored past its end", local(stored_key), 5000, 416, 5000, std::nullopt, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = fetch(c.uri, c.offset);
        EXPECT_TRUE(answer.eof);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(answer.total, c.total);
        }
        EXPECT_EQ(answer.body.size(), c.body_size);
        if (c.body_from) {
            EXPECT_TRUE(is_blob_from(answer.body, *c.body_from));
        }
    }
    // A Range only past 0, and never its end.
    EXPECT_EQ(ranges("/media/stream/300000").front(), "");
    EXPECT_EQ(ranges("/media/stream/300001"), std::vector<std::string> { "bytes=123457-" });
    // One request only: a 404 is passed on and not tried again.
    EXPECT_EQ(ranges("/media/blob/404").size(), 1u);
    auto journal = service().journal();
    for (auto const& entry : *journal)
        EXPECT_EQ(entry["path"].get<std::string>().find("elsewhere"), std::string::npos);
    // The element can see end of file a moment before the stream leaves the registry, so the count
    // is given time to settle.
    eventually([] { return registered_media_streams() == 0; });
    EXPECT_EQ(registered_media_streams(), 0u);
    // All 20 permits are back, so neither the served rows nor the refused ones kept one.
    EXPECT_EQ(m_proxy->upstream_permits().available(), 20u);
}

TEST_F(ElementServiceTest, RefusesWhatTheRoadMustNotServe)
{
    // No client: 503; another page in the main window: 403 without a request.
    m_road->context.client = [] { return std::optional<api::ApiClient>(); };
    EXPECT_EQ(fetch(video_uri("/media/stream/100"), 0).status, 503u);
    // The client is put back so that the 403 below can come only from the page check.
    m_road->context.client = [this] { return m_client; };
    m_own_page = false;
    auto refused = fetch(video_uri("/media/stream/100"), 0);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.total, 0u);
    EXPECT_TRUE(refused.body.empty());
    // The journal covers both fetches of this path, so the 503 did not reach the host either.
    EXPECT_TRUE(service().journal("path=/media/stream/100")->empty());
}

TEST_F(ElementServiceTest, TakesLooseParametersAndClosesExtraDescriptors)
{
    // "(si)": the offset is no u64, so nothing is served; the far end sees EOF.
    int fd = open("", 0, g_variant_new("(si)", video_uri("/media/stream/10").c_str(), 0));
    auto answer = read_answer(fd);
    EXPECT_TRUE(answer.eof);
    EXPECT_TRUE(answer.body.empty());
    ::close(fd);
    // "(s)" is short: the same.
    fd = open("", 0, g_variant_new("(s)", "x"));
    EXPECT_TRUE(read_answer(fd).eof);
    ::close(fd);

    std::vector<int> extras;
    fd = open(video_uri("/media/stream/10"), 0, nullptr, 2, &extras);
    // The spare read ends were closed before any answer.
    for (int spare : extras) {
        // poll reports POLLERR on a pipe's write end once every read end is closed, whether asked
        // for or not. The timeout of 0 means that they must be closed by the time open() has
        // returned.
        pollfd watched { .fd = spare, .events = POLLOUT, .revents = 0 };
        EXPECT_EQ(::poll(&watched, 1, 0), 1);
        EXPECT_TRUE(watched.revents & POLLERR);
        ::close(spare);
    }
    // The extra descriptors do not spoil the request: the first one in the list still gets the
    // full answer.
    auto served = read_answer(fd);
    EXPECT_EQ(served.status, 200u);
    EXPECT_TRUE(is_blob_from(served.body, 0));
    ::close(fd);

    // Other messages are left to other handlers.
    WebKitUserMessage* other = webkit_user_message_new("qvmedia-opener", nullptr);
    g_object_ref_sink(other);
    EXPECT_FALSE(on_media_user_message(nullptr, other, m_road.get()));
    g_object_unref(other);
}

TEST_F(ElementServiceTest, APeerThatHangsUpMidCopyCostsNothing)
{
    // 50 MB is far more than the socket and the pump's channel can hold, so the copy is still
    // under way when the element hangs up.
    int fd = open(video_uri("/media/stream/50000000"), 0);
    auto start = read_answer(fd, 100000);
    EXPECT_EQ(start.status, 200u);
    EXPECT_EQ(start.total, 50000000u);
    ::close(fd);
    // The writer's send fails (no SIGPIPE), it closes the stream, the pump stops.
    eventually([this] { return registered_media_streams() == 0 && m_proxy->upstream_permits().available() == 20; });
    EXPECT_EQ(registered_media_streams(), 0u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 20u);
    EXPECT_EQ(m_proxy->stream_task_count(), 0u);
}

TEST_F(ElementServiceTest, AHangUpWhileWaitingForAPermitCostsNothing)
{
    std::vector<Permit> held;
    // With every permit taken, the open below has to queue before it can ask the host for
    // anything.
    for (std::size_t i = 0; i < MediaProxy::upstream_permit_count; ++i)
        held.push_back(*m_proxy->upstream_permits().try_acquire());
    int fd = open(video_uri("/media/stream/10000"), 0);
    // The hang-up must find the open already in the queue. Closing earlier would test a different
    // moment.
    ASSERT_TRUE(eventually([this] { return m_proxy->upstream_permits().waiting() == 1; }));
    ::close(fd);
    // The open leaves the queue: the permits it waited for serve nobody.
    EXPECT_TRUE(eventually([this] { return m_proxy->upstream_permits().waiting() == 0; }));
    // The permits are given back only after the queue is empty, so a full count shows that the
    // abandoned open took none of them.
    held.clear();
    EXPECT_EQ(m_proxy->upstream_permits().available(), MediaProxy::upstream_permit_count);
    EXPECT_TRUE(service().journal("path=/media/stream/10000")->empty());
    EXPECT_EQ(registered_media_streams(), 0u);
}

TEST_F(ElementServiceTest, ASessionResetEndsTheStream)
{
    int fd = open(video_uri("/media/stream/50000000"), 0);
    auto start = read_answer(fd, 1000);
    EXPECT_EQ(start.status, 200u);
    // The join comes before any further read, so the reset must be able to finish while the
    // element is not draining its socket.
    std::thread reset([this] { m_proxy->reset_media_proxy(); });
    reset.join();
    auto rest = read_answer(fd);
    EXPECT_TRUE(rest.eof);
    EXPECT_LT(start.body.size() + rest.body.size(), 50000000u);
    ::close(fd);
    eventually([this] { return registered_media_streams() == 0 && m_proxy->upstream_permits().available() == 20; });
    EXPECT_EQ(registered_media_streams(), 0u);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 20u);
}

TEST(ElementSocketWriter, A200WithoutAStreamIsTheBareHeader)
{
    // The header names no registered stream, so the body (here 4 bytes that
    // must not leak) is never written: exactly {200, 0}, then end of file.
    std::vector<std::optional<std::string>> const stream_headers { std::nullopt, "abc", "18446744073709551616" };
    for (auto const& stream_header : stream_headers) {
        SCOPED_TRACE(stream_header.value_or("<none>"));
        Response response;
        response.status = 200;
        response.owned_body = { 'b', 'o', 'd', 'y' };
        if (stream_header)
            response.headers.add("x-vexa-stream", *stream_header);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Runs on this thread without a reader, which works because 16 bytes fit in the socket's
        // buffer. The call also takes over pair[1] and must close it, or the loop below would
        // never end.
        write_media_element_reply(response, 0, pair[1]);
        std::string bytes;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(pair[0], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        ::close(pair[0]);
        // 0 is end of file; a read error would have left -1.
        EXPECT_EQ(n, 0);
        uint64_t const expected[2] { 200, 0 };
        ASSERT_EQ(bytes.size(), 16u);
        EXPECT_EQ(std::memcmp(bytes.data(), expected, 16), 0);
    }
}

// Opens stream answers directly, without a user message or a socket, and reads them through the
// registry as the socket writer would.
class StreamServiceTest : public test::MediaServiceTest {
protected:
    void TearDown() override
    {
        m_proxy->reset_media_proxy();
        eventually([] { return registered_media_streams() == 0; });
        MediaServiceTest::TearDown();
    }

    // If the open fails or does not finish in time, an empty Response is returned. It names no
    // stream, so the caller's check of the id stops the test.
    Response answer(std::string const& path, std::optional<std::string> range = std::nullopt)
    {
        auto opening = runtime().spawn(media_stream_answer(context(), service().url(path), true, std::move(range)));
        auto opened = join_bounded(opening);
        EXPECT_TRUE(opened);
        return opened ? std::move(*opened) : Response {};
    }
};

TEST_F(StreamServiceTest, TwentyOneOpensPutTwentyInFlight)
{
    // Nobody reads these streams, and 30 MB does not fit in a channel, so each pump stays busy and
    // keeps its permit.
    std::string const path = "/media/stream/30000000";
    std::vector<TaskHandle<Response>> opens;
    for (int i = 0; i < 21; ++i)
        opens.push_back(runtime().spawn(media_stream_answer(context(), service().url(path) + "?n=" + std::to_string(i), true, std::nullopt)));
    // The opens race for the permits on several workers: any 20 of them get one.
    auto finished = [&] { return std::ranges::count_if(opens, [](auto const& open) { return open.is_finished(); }); };
    EXPECT_TRUE(eventually([&] { return finished() == 20; }));
    // Counted again after the wait, in case the last open got through as well.
    EXPECT_EQ(finished(), 20);
    EXPECT_EQ(m_proxy->upstream_permits().available(), 0u);
    auto waiting = std::ranges::find_if(opens, [](auto const& open) { return !open.is_finished(); });
    ASSERT_NE(waiting, opens.end());
    std::vector<uint64_t> ids;
    for (auto& open : opens) {
        // The open that waits is skipped, since joining it before a permit is free would only run
        // into the time limit.
        if (&open == &*waiting)
            continue;
        auto response = join_bounded(open);
        ASSERT_TRUE(response);
        ids.push_back(*response_stream_id(*response));
    }
    // One stream ends: its permit serves the one still waiting.
    EXPECT_TRUE(close_media_stream(ids.front()));
    auto last = join_bounded(*waiting);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);
    EXPECT_TRUE(response_stream_id(*last));
    auto reply = service().control("GET", "media/stats", "");
    ASSERT_TRUE(reply);
    // All 21 requests were made, yet no more than 20 ran at once. The host counts by path without
    // the query, so the different n values add up under one entry.
    EXPECT_EQ(json::parse(reply->body)["paths"][path]["highestInFlight"], 20);
    EXPECT_EQ(json::parse(reply->body)["paths"][path]["count"], 21);
}

TEST_F(StreamServiceTest, NoHeadersWithinTheDeadline)
{
    // Every permit is out: the opens wait, and the wait counts.
    std::vector<Permit> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(*m_proxy->upstream_permits().try_acquire());
    // Two opens that differ only in their start, because a missed deadline is reported differently
    // for each: at 0 as an error status, past 0 through a stream that fails.
    auto at_zero = runtime().spawn(media_stream_answer(context(), service().url("/media/stream/10"), true, std::nullopt));
    auto at_n = runtime().spawn(media_stream_answer(context(), service().url("/media/stream/10"), true, "bytes=5-"));
    // Both deadlines must be set on the virtual clock before it moves. A timer set after the jump
    // would count its 45 s from the later time and not fire.
    m_clock.wait_for_timers(2);
    m_clock.advance(45s);
    auto zero = join_bounded(at_zero);
    auto n = join_bounded(at_n);
    ASSERT_TRUE(zero && n);
    EXPECT_EQ(zero->status, 504);
    EXPECT_FALSE(response_stream_id(*zero));
    // The reply past 0 is a 200 whose stream is registered but broken: asking for its length
    // already gives an error. It still has to be closed like any other.
    EXPECT_EQ(n->status, 200);
    auto id = response_stream_id(*n);
    ASSERT_TRUE(id);
    EXPECT_FALSE(media_stream_len(*id));
    EXPECT_TRUE(close_media_stream(*id));
    EXPECT_NE(m_log.str().find("[media] stream failed for " + url_host(service().origin()) + ": no headers in time"), std::string::npos);
    // The permits never came free, so neither open got as far as a request.
    EXPECT_TRUE(service().journal("path=/media/stream/10")->empty());
}

TEST_F(StreamServiceTest, AStalledBodyFailsTheReader)
{
    // The host sends 65536 bytes and then pauses for 30 s of real time. The pump's own limit runs
    // on the virtual clock and is reached long before that.
    auto response = answer("/media/stream/1000000?pauseAfter=65536&pauseMs=30000&pieceBytes=16384");
    auto id = response_stream_id(response);
    ASSERT_TRUE(id);
    std::promise<std::string> failure;
    // The read blocks while the body stands still, so it needs a thread of its own while this one
    // moves the clock.
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            auto n = read_media_stream(*id, buffer);
            if (!n) {
                failure.set_value(n.error().message);
                return;
            }
            // Zero bytes mean a regular end. It is reported as "end" so that it cannot be taken
            // for the expected failure.
            if (*n == 0) {
                failure.set_value("end");
                return;
            }
        }
    });
    auto outcome = failure.get_future();
    // The moment at which the stall timer starts is not known, so the clock moves in steps of 1 s
    // for every 5 ms of real time. The 30 s limit thus passes in a fraction of a second, and the
    // loop gives up after about 10 s.
    for (int i = 0; i < 2000 && outcome.wait_for(5ms) != std::future_status::ready; ++i)
        m_clock.advance(1s);
    reader.join();
    EXPECT_EQ(outcome.get(), "timed out: the response stopped moving");
    close_media_stream(*id);
    EXPECT_TRUE(eventually([this] { return m_proxy->upstream_permits().available() == 20; }));
}

TEST_F(StreamServiceTest, AnUnreadStreamIsAbandonedAfterAMinute)
{
    auto response = answer("/media/stream/40000000");
    auto id = response_stream_id(response);
    ASSERT_TRUE(id);
    // The minute starts only when the channel is full and the pump waits for room, so the clock is
    // stepped until the stream is gone. The short sleep lets the pump run between steps; 5000
    // steps bound the wait to some 10 s.
    for (int i = 0; i < 5000 && registered_media_streams() != 0; ++i) {
        m_clock.advance(1s);
        std::this_thread::sleep_for(2ms);
    }
    uint8_t byte;
    auto gone = read_media_stream(*id, { &byte, 1 });
    ASSERT_FALSE(gone);
    // Nobody closed the stream here, so the pump's giving up must itself have removed it from the
    // registry.
    EXPECT_EQ(gone.error().message, "unknown stream");
    EXPECT_TRUE(eventually([this] { return m_proxy->upstream_permits().available() == 20; }));
}

TEST_F(StreamServiceTest, ASessionResetForgetsEveryStream)
{
    auto response = answer("/media/stream/40000000");
    auto id = response_stream_id(response);
    ASSERT_TRUE(id);
    uint8_t byte;
    // A byte that arrives shows that the stream is live, so the failure after the reset is the
    // reset's doing.
    ASSERT_TRUE(read_media_stream(*id, { &byte, 1 }));
    m_proxy->reset_media_proxy();
    // Read at once, without waiting: the stream must be out of the registry by the time the reset
    // returns. Permits and pump tasks may take a little longer, so they are waited for.
    auto gone = read_media_stream(*id, { &byte, 1 });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "unknown stream");
    EXPECT_TRUE(eventually([this] { return m_proxy->upstream_permits().available() == 20 && m_proxy->stream_task_count() == 0; }));
    EXPECT_EQ(registered_media_streams(), 0u);
}

TEST_F(StreamServiceTest, CapturesWholeBodiesUpToSixteenMebibytes)
{
    // The largest body that is captured, capture_limit itself, and one byte more.
    for (uint64_t size : { uint64_t(16777216), uint64_t(16777217) }) {
        SCOPED_TRACE(size);
        // Empties the memory cache between rounds. Otherwise the first body would still be counted
        // when the second is checked.
        m_proxy->reset_media_proxy();
        auto response = answer("/media/stream/" + std::to_string(size));
        auto id = response_stream_id(response);
        ASSERT_TRUE(id);
        // The reader closes once it has every byte, as a video element does,
        // often before the pump has read the end of the body.
        std::vector<uint8_t> buffer(65536);
        uint64_t got = 0;
        // Stops at the last byte and does not read on to the zero that marks the end. The close
        // below may thus reach the pump while it still has the end of the body to read, and the
        // capture must survive that.
        while (got < size) {
            auto n = read_media_stream(*id, buffer);
            ASSERT_TRUE(n);
            ASSERT_NE(*n, 0u) << "ended after " << got;
            got += *n;
        }
        EXPECT_EQ(got, size);
        close_media_stream(*id);
        // The memory cache is looked at only when the pump task is gone, as it may still be
        // storing the capture after the reader has closed.
        EXPECT_TRUE(eventually([this] { return m_proxy->stream_task_count() == 0; }));
        EXPECT_EQ(m_proxy->memory_bytes(), size == 16777216 ? size : 0u);
    }
}

}
