// Requests with streamed bodies through the whole send path (execute_request,
// send_prepared, the retry layer, one exchange under the stall watchdog)
// against the fake service's upload sink over real TLS. Deadlines run on the
// test's virtual clock, moved only once the service has reached the state a
// case needs.

#include "tovix-api/src/request/api_request.h"
#include "tovix-api/tests/service_fixture.h"
#include "tovix-api/tests/upload_sources.h"

#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

using namespace std::chrono_literals;
using namespace tovix::api;
using nlohmann::json;
using test_support::PatternSource;

namespace {

std::string base64url(Sha256Digest const& digest)
{
    static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t byte : digest) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            out += alphabet[(bits >> (count - 6)) & 63];
            count -= 6;
        }
    }
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

class StreamedRequests : public test_support::CoreServiceTest {
protected:
    void SetUp() override
    {
        CoreServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_auth = std::make_shared<AuthState>(signed_in("uploader"));
    }

    ApiRequest request(std::string path, std::string method = "POST") const { return ApiRequest(m_core, m_auth, std::move(method), std::move(path)); }

    // The sink's journal entries so far.
    json sink_entries() const { return MUST(service().journal("path=/api/v1/uploads/sink")); }

    // Waits in real time until the latest sink entry satisfies `ready`.
    void await_sink(std::function<bool(json const&)> const& ready) const
    {
        for (int i = 0; i < 3000; ++i) {
            auto entries = sink_entries();
            if (!entries.empty() && ready(entries.back()))
                return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the sink never got there: " << sink_entries().dump();
    }

    // Runs the request; once `ready` holds at the sink, moves the clock in
    // ticks of the watch whenever the request waits on it. Answers the
    // result and the virtual time it took.
    std::pair<ApiResult<RestResponse>, tovix::Duration> run_stepping(ApiRequest request, std::function<bool(json const&)> const& ready)
    {
        auto start = m_clock.now();
        auto task = runtime().spawn(execute_request(std::move(request)));
        await_sink(ready);
        // Lets what the service sent reach the client before time moves.
        std::this_thread::sleep_for(300ms);
        while (!task.is_finished()) {
            if (m_clock.pending_timers() == 0) {
                std::this_thread::yield();
                continue;
            }
            m_clock.advance(250ms);
        }
        return { MUST(task.join_blocking()), m_clock.now() - start };
    }

    std::shared_ptr<AuthState> m_auth;
};

}

TEST_F(StreamedRequests, AStreamedBodyArrivesWholeWithItsHeadersInOrder)
{
    auto source = std::make_shared<PatternSource>(300000);
    auto answer = run(execute_request(request("/api/v1/uploads/sink").stream("video/mp4", source)));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200) << answer->body;
    auto reply = json::parse(answer->body);
    EXPECT_EQ(reply["received"], 300000);
    EXPECT_EQ(reply["sha256"], base64url(*source->digest()));

    auto entries = sink_entries();
    ASSERT_EQ(entries.size(), 1u);
    std::vector<std::string> names;
    for (auto const& pair : entries[0]["headers"])
        names.push_back(pair[0]);
    std::vector<std::string> expected { "Host", "authorization", "l-time-zone", "l-tovix-roles", "l-device-info", "accept", "user-agent",
        "l-locale", "accept-language", "content-type", "content-length", "accept-encoding" };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(entries[0]["headers"][9][1], "video/mp4");
    EXPECT_EQ(entries[0]["headers"][10][1], "300000");

    // A content type with a line feed is refused before anything is sent; a tab passes.
    auto refused = run(execute_request(request("/api/v1/uploads/sink").stream("video/mp4\n", source)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ApiError::invalid_request("invalid content type \"video/mp4\\n\""));
    auto tabbed = run(execute_request(request("/api/v1/uploads/sink").unauthenticated().stream("video/mp4;\tx=1", std::make_shared<PatternSource>(0))));
    ASSERT_TRUE(tabbed) << tabbed.error().display();
    EXPECT_EQ(json::parse(tabbed->body)["received"], 0);
    EXPECT_EQ(sink_entries().size(), 2u);
}

TEST_F(StreamedRequests, ASignedStreamIsHashedOnceAcrossAResendAndVerifiedByTheService)
{
    // The first upload is answered 401: renewed, re-signed, sent again.
    ASSERT_TRUE(service().script("POST /api/v1/uploads/sink", json { { "status", 401 }, { "body", R"({"code":"invalid_token"})" } }));
    auto source = std::make_shared<PatternSource>(200000);
    auto answer = run(execute_request(request("/api/v1/uploads/sink").signed_stream("video/mp4", source)));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(json::parse(answer->body)["received"], 200000);
    (void)source->digest();
    EXPECT_EQ(source->digests(), 2) << "one for the signature, one by the test's own reference";
    EXPECT_EQ(requests_seen(), (std::vector<std::string> { "POST /api/v1/me/device-key/challenge", "PUT /api/v1/me/device-key",
                                   "POST /api/v1/uploads/sink", "POST /api/v1/auth/refresh", "POST /api/v1/uploads/sink" }));
    auto entries = sink_entries();
    std::vector<std::string> tail;
    for (auto const& pair : entries.back()["headers"])
        tail.push_back(pair[0]);
    tail.erase(tail.begin(), tail.end() - 7);
    EXPECT_EQ(tail, (std::vector<std::string> { "x-key-id", "x-sig", "x-timestamp", "x-nonce", "content-type", "content-length", "accept-encoding" }));
}

TEST_F(StreamedRequests, ASourceThatFailsWhileHashingSendsNothingAndLeavesTheDigestUnset)
{
    auto source = std::make_shared<PatternSource>(1000, true);
    PreparedRequest upload { {}, MUST(RequestBody::signed_stream("video/mp4", source)), "POST", "/api/v1/uploads/sink", std::nullopt };
    auto failed = run(send_prepared(*m_core, upload, m_auth.get()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "HTTP error: request body source failed: the disk went away");
    EXPECT_TRUE(sink_entries().empty());

    auto again = run(send_prepared(*m_core, upload, m_auth.get()));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(source->digests(), 2);
}

TEST_F(StreamedRequests, AServiceThatMisbehavesGivesEachStallKind)
{
    struct Case {
        std::string query;
        uint64_t size;
        std::function<bool(json const&)> ready;
        std::string display;
        tovix::Duration at_least, below;
    };
    Case const cases[] = {
        // Stops reading mid-way: the body stops moving once the socket buffers are full.
        { "stopReadingAt=1048576", 64ull << 20, [](json const& e) { return e.value("bodyLength", 0) >= 1048576; },
            "timed out: the upload stopped moving", 30s, 10min },
        // Reads everything and never answers: 30 s plus 16000 / 8000 s after the last byte.
        { "answer=never", 16000, [](json const& e) { return e.value("bodyLength", 0) == 16000; },
            "timed out: no response in time", 32s, 33s },
        // Sends the head and five bytes of a hundred.
        { "answer=trickle", 100, [](json const& e) { return e.contains("status"); },
            "timed out: the transfer did not finish in time", 35s, 36s },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.query);
        auto [result, took] = run_stepping(request("/api/v1/uploads/sink?" + c.query).stream("video/mp4", std::make_shared<PatternSource>(c.size)), c.ready);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.display);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
    // The service really did stop reading the first upload part of the way in.
    auto first = sink_entries()[0];
    EXPECT_LT(first["bodyLength"].get<uint64_t>(), 64ull << 20);
}

TEST_F(StreamedRequests, AnAnswerBeforeTheBodyIsTakenIsReturnedWithItsStatus)
{
    auto answer = run(execute_request(request("/api/v1/uploads/sink?earlyStatus=413&at=65536").stream("video/mp4", std::make_shared<PatternSource>(32ull << 20))));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(json::parse(answer->body)["code"], "upload_refused");
}

TEST_F(StreamedRequests, AFileThatShrankIsReportedAsChangedRatherThanAsATransportError)
{
    char path[] = "/tmp/tovix-upload-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << std::string(100000, 'f');
    auto source = std::make_shared<FileBodySource>(path, 150000);
    auto answer = run(execute_request(request("/api/v1/uploads/sink").stream("video/mp4", source)));
    std::remove(path);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "HTTP error: request body source failed: That file changed while it was uploading");
}

namespace {

// Keeps one runtime worker busy until released.
tovix::Task<void> hold_worker(std::latch& held, std::shared_future<void> release)
{
    held.count_down();
    release.wait();
    co_return;
}

}

TEST_F(StreamedRequests, AnAnswerArrivingWithItsDeadlineTickWins)
{
    auto task = runtime().spawn(execute_request(request("/api/v1/uploads/sink?answerAfterMs=1000").stream("video/mp4", std::make_shared<PatternSource>(16000))));
    await_sink([](json const& e) { return e.value("bodyLength", 0) == 16000; });
    for (int i = 0; i < 500 && m_clock.pending_timers() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(m_clock.pending_timers(), 0u);

    // With the workers held, the answer deadline passes and then the answer
    // arrives: both are ready when the request next runs.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::latch held(2);
    auto first = runtime().spawn(hold_worker(held, released));
    auto second = runtime().spawn(hold_worker(held, released));
    held.wait();
    m_clock.advance(40s);
    await_sink([](json const& e) { return e.contains("status"); });
    std::this_thread::sleep_for(300ms);
    release.set_value();
    (void)first.join_blocking();
    (void)second.join_blocking();

    auto answer = MUST(task.join_blocking());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200);
}
