// The page's generic request command against the fake service.

#include "src/api/rest_request.h"
#include "src/api/tests/rest_response_bytes.h"
#include "src/api/tests/service_fixture.h"
#include "tests/native/eventually.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

class RestRequest : public ServiceTest {
protected:
    // The answer's bytes, or the error's JSON text.
    std::variant<std::vector<uint8_t>, json> request(json args, std::shared_ptr<std::vector<json>> progress = nullptr)
    {
        std::function<std::optional<framework::ChannelSender>(std::string_view)> channel;
        if (progress) {
            channel = [progress](std::string_view key) -> std::optional<framework::ChannelSender> {
                if (key != "onProgress")
                    return std::nullopt;
                return recording_channel(progress);
            };
        }
        auto outcome = invoke("request", std::move(args), channel);
        if (!outcome)
            return json::parse(outcome.error().dump());
        return std::get<std::vector<uint8_t>>(*outcome);
    }

    static json error_of(std::variant<std::vector<uint8_t>, json> const& result)
    {
        auto const* error = std::get_if<json>(&result);
        return error ? *error : json("bytes");
    }

    static json byte_array(std::string_view text)
    {
        json array = json::array();
        for (unsigned char c : text)
            array.push_back(c);
        return array;
    }
};

}

TEST_F(RestRequest, RestResponseBytes)
{
    auto encoded = serialize_rest_response(200, "abc");
    std::vector<uint8_t> expected { 0x82, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xcc, 0xc8, 0xa4, 'b', 'o', 'd', 'y', 0xc4, 0x03, 'a', 'b', 'c' };
    EXPECT_EQ(encoded, expected);
    auto large = serialize_rest_response(404, std::string(256, 'x'));
    EXPECT_EQ(std::vector<uint8_t>(large.begin() + 8, large.begin() + 19),
        (std::vector<uint8_t> { 0xcd, 0x01, 0x94, 0xa4, 'b', 'o', 'd', 'y', 0xc5, 0x01, 0x00 }));
    EXPECT_EQ(serialize_rest_response(7, "")[8], 0x07);
}

TEST_F(RestRequest, MethodsMustBeTokens)
{
    for (auto method : { "", "GE T", "G\"ET", "GET\n" }) {
        auto error = error_of(request({ { "method", method }, { "path", "/api/v1/me" } }));
        EXPECT_EQ(error, (json { { "kind", "Api" }, { "message", { { "code", "bad_request" }, { "message", std::string("Invalid method: ") + method }, { "status", 400 } } } }))
            << method;
    }
    for (auto method : { "GET", "get", "PATCH", "X-Custom!#$%&'*+-.^_`|~" })
        EXPECT_TRUE(is_http_token(method)) << method;
}

TEST_F(RestRequest, ServicePaths)
{
    EXPECT_EQ(error_of(request({ { "method", "GET" }, { "path", "/api/v1/me" } }))["kind"], "NotInitialized");
    start_client();
    for (auto path : { "api/v1/me", "HTTP://127.0.0.1/", "http:/x", "@x", ".x", ":x" }) {
        auto error = error_of(request({ { "method", "GET" }, { "path", path } }));
        EXPECT_EQ(error, (json { { "kind", "Http" }, { "message", std::string("invalid request: request path must begin with '/', got \"") + path + "\"" } })) << path;
    }
    EXPECT_EQ(MUST(service().journal()).size(), 0u);

    // Signed out, a request on the session's behalf cannot go.
    EXPECT_EQ(error_of(request({ { "method", "GET" }, { "path", "/api/v1/me" } })), (json { { "kind", "NotSignedIn" } }));
    // Without the session it goes, and the service's answer reaches the page, status and all.
    auto answer = request({ { "method", "GET" }, { "path", "/api/v1/me" }, { "unauthenticated", true } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer)) << error_of(answer).dump();
    auto [status, marker, body] = decode_rest_response(std::get<std::vector<uint8_t>>(answer));
    EXPECT_EQ(status, 401u);
    EXPECT_EQ(json::parse(body)["code"], "unauthorized");
    auto entries = journal("/api/v1/me");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(header(entries[0], "authorization"), std::nullopt);
    EXPECT_EQ(header(entries[0], "requirerealdeviceinfo"), std::nullopt);
}

TEST_F(RestRequest, JsonBodies)
{
    ASSERT_TRUE(storage::write_session(minted_session("55")));
    start_client();
    auto echoed = request({ { "method", "POST" }, { "path", "/api/v1/me/signed-echo" }, { "body", byte_array("{}") }, { "signed", true } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(echoed));
    auto entry = journal("/api/v1/me/signed-echo").back();
    // A JSON body is never signed, so the echo refuses it; it went as JSON.
    EXPECT_EQ(entry["body"], "{}");
    EXPECT_EQ(header(entry, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(entry, "x-sig"), std::nullopt);

    auto not_json = error_of(request({ { "method", "POST" }, { "path", "/api/v1/me" }, { "body", json { 1, 2 } } }));
    EXPECT_EQ(not_json["kind"], "Http");
    EXPECT_EQ(not_json["message"].get<std::string>().rfind("Request body is not JSON: ", 0), 0u) << not_json.dump();
    // Deeper than any reader of the program goes: refused before it is parsed or sent.
    auto deep = error_of(request({ { "method", "POST" }, { "path", "/api/v1/me" }, { "body", byte_array(std::string(129, '[') + std::string(129, ']')) } }));
    EXPECT_EQ(deep, (json { { "kind", "Http" }, { "message", "Request body is not JSON: nested more than 128 levels deep" } }));
    EXPECT_TRUE(journal("/api/v1/me").empty());
    EXPECT_EQ(error_of(request({ { "method", "POST" }, { "path", "/x" }, { "body", json { 1, 256 } } })),
        "invalid args `body` for command `request`: invalid value: integer `256`, expected u8");
}

// JSON.stringify of text cut inside an emoji writes half a surrogate pair.
TEST_F(RestRequest, LoneSurrogatesInAJsonBodyReachTheServiceAsReplacementCharacters)
{
    ASSERT_TRUE(storage::write_session(minted_session("55")));
    start_client();
    auto sent = request({ { "method", "POST" }, { "path", "/api/v1/me/unknown" }, { "body", byte_array(R"({"cut":"a\udc00","whole":"\ud83d\ude00","high":"\ud83d"})") } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(sent)) << error_of(sent).dump();
    auto body = json::parse(journal("/api/v1/me/unknown").back()["body"].get<std::string>());
    EXPECT_EQ(body, (json { { "cut", "a\xEF\xBF\xBD" }, { "high", "\xEF\xBF\xBD" }, { "whole", "\xF0\x9F\x98\x80" } }));
    // A body that is broken otherwise keeps its error.
    auto broken = error_of(request({ { "method", "POST" }, { "path", "/api/v1/me/unknown" }, { "body", byte_array(R"({"cut":"\ud83d")") } }));
    EXPECT_EQ(broken["message"].get<std::string>().rfind("Request body is not JSON: ", 0), 0u) << broken.dump();
    EXPECT_EQ(journal("/api/v1/me/unknown").size(), 1u);
}

TEST_F(RestRequest, SignedRawBodyWithProgress)
{
    ASSERT_TRUE(storage::write_session(minted_session("56")));
    start_client();
    std::string payload(600000, 'z');
    auto progress = std::make_shared<std::vector<json>>();
    auto answer = request({ { "method", "POST" }, { "path", "/api/v1/me/signed-echo" }, { "body", byte_array(payload) }, { "contentType", "application/octet-stream" },
                              { "signed", true } },
        progress);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer)) << error_of(answer).dump();
    auto [status, marker, body] = decode_rest_response(std::get<std::vector<uint8_t>>(answer));
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(json::parse(body), (json { { "bytes", 600000 }, { "profileId", "56" } }));
    std::vector<json> expected;
    for (uint64_t sent : { 262144u, 524288u, 600000u })
        expected.push_back({ { "phase", "uploading" }, { "sent", sent }, { "total", 600000 } });
    EXPECT_EQ(*progress, expected);

    // An empty body reports once, at its end.
    progress->clear();
    auto nothing = request({ { "method", "PUT" }, { "path", "/api/v1/uploads/sink" }, { "body", json::array() }, { "contentType", "text/plain" } }, progress);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(nothing)) << error_of(nothing).dump();
    EXPECT_EQ(*progress, (std::vector<json> { { { "phase", "uploading" }, { "sent", 0 }, { "total", 0 } } }));
    auto empty = request({ { "method", "PUT" }, { "path", "/api/v1/me/unknown" }, { "body", json::array() }, { "contentType", "text/plain" } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(empty));
    auto entry = journal("/api/v1/me/unknown").back();
    EXPECT_EQ(entry["body"], "");
    EXPECT_EQ(header(entry, "content-type"), "text/plain");
}

namespace {

// The runtime on a clock the test moves, so that a held upload ends when the test says.
class HeldUpload : public RestRequest {
protected:
    HeldUpload() { m_virtual_clock = std::make_unique<VirtualClock>(); }
};

}

TEST_F(HeldUpload, ProgressFollowsTheBytesTheServiceTook)
{
    ASSERT_TRUE(storage::write_session(minted_session("57")));
    start_client();
    constexpr uint64_t total = 32ull << 20;
    constexpr uint64_t held_at = 1ull << 20;
    std::mutex lock;
    std::vector<uint64_t> sent;
    ProgressSink sink = [&](json record) {
        std::lock_guard guard(lock);
        sent.push_back(record["sent"].get<uint64_t>());
    };
    auto last_sent = [&] {
        std::lock_guard guard(lock);
        return sent.empty() ? uint64_t(0) : sent.back();
    };
    RestRequestArgs args { "POST", "/api/v1/uploads/sink?stopReadingAt=" + std::to_string(held_at), std::vector<uint8_t>(total, 'u'),
        "application/octet-stream", false, false };
    auto upload = std::async(std::launch::async, [&] { return MUST(m_runtime->handle().block_on(rest_request(*m_services, args, sink))); });

    auto received = [&] {
        auto entries = journal("/api/v1/uploads/sink");
        return entries.empty() ? uint64_t(0) : entries.back().value("bodyLength", uint64_t(0));
    };
    ASSERT_TRUE(eventually([&] { return received() >= held_at; }));
    // Until the connection's buffers are full and reading stops.
    for (uint64_t before = ~uint64_t(0); before != last_sent();) {
        before = last_sent();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The records never ran to the end while the service held the body;
    // they are ahead of it only by what the sockets hold.
    EXPECT_LT(last_sent(), total);
    EXPECT_LE(last_sent(), received() + (16ull << 20));
    EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The held upload ends with the stall watchdog's verdict, not a time-out of the whole request.
    while (upload.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (m_virtual_clock->pending_timers() > 0)
            m_virtual_clock->advance(std::chrono::milliseconds(250));
    }
    auto outcome = upload.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "HTTP error: timed out: the upload stopped moving");
}

TEST_F(HeldUpload, AnOutsideHostThatNeverAnswersTimesOut)
{
    ASSERT_TRUE(service().script("GET /silent", json { { "stall", "before-head" } }));
    RestRequestArgs args { "GET", service().url("/silent"), std::nullopt, std::nullopt, false, false };
    auto pending = std::async(std::launch::async, [&] { return MUST(m_runtime->handle().block_on(rest_request(*m_services, args, {}))); });
    ASSERT_TRUE(eventually([&] { return !journal("/silent").empty(); }));
    ASSERT_TRUE(eventually([&] { return m_virtual_clock->pending_timers() > 0; })) << "the request has no deadline";
    m_virtual_clock->advance(absolute_request_timeout);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = pending.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), AppError::Kind::Http);
}

TEST_F(RestRequest, NoBlockingThreadWaitsWhileTheServiceIsAsked)
{
    start_client();
    auto& pool = m_runtime->handle().blocking_pool();
    auto busy = [&] { return pool.thread_count() - pool.idle_count(); };
    // The new client's watchers have done their first key-store work.
    ASSERT_TRUE(eventually([&] { return busy() == 0; }));
    struct Case {
        std::string command;
        json args;
        std::string route;
    };
    Case const cases[] = {
        { "request", { { "method", "GET" }, { "path", "/api/v1/slow" }, { "unauthenticated", true } }, "GET /api/v1/slow" },
        { "forgot_password", { { "email", "user@example.test" } }, "POST /api/v1/auth/password/forgot" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(service().script(c.route, json { { "delayMs", 1500 }, { "passthrough", true } }));
        auto answered = std::async(std::launch::async, [&] { return invoke(c.command, c.args); });
        auto path = c.route.substr(c.route.find(' ') + 1);
        ASSERT_TRUE(eventually([&] { return !journal(path).empty(); }));
        // The service holds its answer back: the command's task waits, no thread does.
        size_t held = 0;
        for (int i = 0; i < 10; ++i) {
            held = std::max(held, busy());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(held, 0u);
        EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_TRUE(answered.get());
    }
}

TEST_F(RestRequest, AbsoluteUrlsGoWithoutServiceHeaders)
{
    // No client is needed for an outside URL.
    auto answer = request({ { "method", "POST" }, { "path", service().url("/nowhere") }, { "body", byte_array("not json") }, { "contentType", nullptr } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer)) << error_of(answer).dump();
    EXPECT_EQ(decode_rest_response(std::get<std::vector<uint8_t>>(answer)).status, 404u);
    auto entry = journal("/nowhere").back();
    EXPECT_EQ(entry["body"], "not json");
    EXPECT_EQ(header(entry, "content-type"), "application/json");
    for (auto name : { "authorization", "l-device-info", "requirerealdeviceinfo" })
        EXPECT_EQ(header(entry, name), std::nullopt) << name;

    // Without a body the content type is not sent.
    ASSERT_EQ(request({ { "method", "GET" }, { "path", service().url("/status") }, { "contentType", "text/plain" } }).index(), 0u);
    EXPECT_EQ(header(journal("/status").back(), "content-type"), std::nullopt);
}
