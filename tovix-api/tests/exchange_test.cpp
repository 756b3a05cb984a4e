// Exchanges over real HTTPS against the fake service: exact headers on the
// wire, signatures the service verifies, transport faults.

#include "tovix-api/src/auth/request_bodies.h"
#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix-api/src/request/clock.h"
#include "tovix-api/src/request/prepared_request.h"
#include "tovix-api/tests/service_fixture.h"

#include "runtime/clock.h"

#include <thread>

using namespace tovix::api;
using nlohmann::json;

namespace {

// Each test builds a PreparedRequest, turns it into an HttpRequest with m_settings and sends it
// through one client. Results are judged twice: by the answer and by what the service wrote in its
// journal.
class Exchange : public test_support::ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the lines below would use a service that may not be there.
        if (HasFatalFailure())
            return;
        m_client = MUST(HttpClient::create({}));
        m_settings = test_support::test_settings(service().origin(), "Europe/Berlin", "00000000000000ab");
    }

    // The client's transfer thread goes first: an abandoned transfer that
    // ends late still wakes its waiter, whose executor belongs to the runtime.
    void TearDown() override
    {
        m_client.reset();
        ServiceTest::TearDown();
    }

    // Waits on the fixture's clock. The table of transport faults passes a SteadyClock instead, so
    // that its short timeout really elapses.
    HttpResult exchange(HttpClient& client, HttpRequest request) { return run(client.exchange(std::move(request), m_clock)); }

    // Token and signature are optional, so the same helper sends anonymous, signed-in and signed
    // requests.
    HttpResult send(PreparedRequest const& prepared, std::optional<std::string_view> token = std::nullopt, SignatureParts const* signature = nullptr)
    {
        auto request = build_http_request(m_settings, prepared, token, signature);
        EXPECT_TRUE(request);
        return exchange(*m_client, std::move(*request));
    }

    // Header names the service saw, in order, with their values for our own headers.
    std::vector<std::string> seen_headers(std::string_view path)
    {
        auto entries = service().journal("path=" + std::string(path));
        EXPECT_TRUE(entries && !entries->empty());
        std::vector<std::string> names;
        // The last entry is read, so after several requests to one path this describes the newest.
        for (auto const& pair : entries->back()["headers"])
            names.push_back(pair[0].get<std::string>());
        return names;
    }

    // Gets tokens straight from the service's control interface, so the tests need no sign-in
    // exchange. The reply holds the accessToken and refreshToken used below.
    json session(std::string const& profile)
    {
        auto reply = service().control("POST", "auth/session", json { { "profileId", profile } }.dump());
        EXPECT_TRUE(reply && reply->status == 200);
        return json::parse(reply->body);
    }

    std::unique_ptr<HttpClient> m_client;
    ExchangeSettings m_settings;
};

std::vector<std::string> const s_standard_tail { "l-time-zone", "l-device-info", "accept", "user-agent", "l-locale", "accept-language" };

}

TEST_F(Exchange, AnonymousSignedInAndJsonRequestsCarryTheExactHeaderOrder)
{
    // The Anonymous demand puts its header right after Host. Without a token both authorization
    // and l-tovix-roles are missing; the signed-in request below has them.
    auto anonymous = send({ {}, RequestBody::none(), "GET", "/api/v1/config", DeviceInfoRequirement::Anonymous });
    ASSERT_TRUE(anonymous) << anonymous.error().text;
    EXPECT_EQ(anonymous->status, 200);
    EXPECT_EQ(seen_headers("/api/v1/config"), (std::vector<std::string> { "Host", "requireanondeviceinfo", "l-time-zone", "l-device-info",
                                                  "accept", "user-agent", "l-locale", "accept-language", "accept-encoding" }));

    auto tokens = session("p1");
    auto me = send({ {}, RequestBody::none(), "GET", "/api/v1/me", std::nullopt }, tokens["accessToken"].get<std::string>());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(json::parse(me->body)["profileId"], "p1");
    EXPECT_EQ(seen_headers("/api/v1/me"), (std::vector<std::string> { "Host", "authorization", "l-time-zone", "l-tovix-roles", "l-device-info",
                                              "accept", "user-agent", "l-locale", "accept-language", "accept-encoding" }));

    auto body = MUST(refresh_request_body({ tokens["refreshToken"].get<std::string>(), std::nullopt }));
    // The refresh token travels in the body and no access token is passed, so this request has no
    // authorization header. Its content headers come before accept-encoding, which stays last.
    auto refreshed = send({ {}, RequestBody::json(body), "POST", "/api/v1/auth/refresh", DeviceInfoRequirement::Real });
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->status, 200) << refreshed->body;
    auto response = read_session_response(refreshed->body);
    ASSERT_TRUE(response) << response.error();
    auto decoded = decode_session_claims(*response, "p1@example.test");
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->session.credentials.profile_id, "p1");
    // The claim is in seconds and the clock in milliseconds, hence the division.
    EXPECT_GT(decoded->session.token->expires_at, static_cast<uint64_t>(system_now_ms() / 1000));
    EXPECT_EQ(seen_headers("/api/v1/auth/refresh"), (std::vector<std::string> { "Host", "requirerealdeviceinfo", "l-time-zone", "l-device-info",
                                                        "accept", "user-agent", "l-locale", "accept-language", "content-type",
                                                        "content-length", "accept-encoding" }));
    auto entries = MUST(service().journal("path=/api/v1/auth/refresh"));
    // Compares the body as text, so key order and spacing must arrive unchanged too.
    EXPECT_EQ(entries.back()["body"], body);
}

TEST_F(Exchange, RegisteredDeviceKeySignsRequestsTheServiceVerifies)
{
    auto tokens = session("p2");
    std::string token = tokens["accessToken"];
    auto signer = generate_signing_key("p2");

    // Registration takes two steps: the service issues a challenge, then accepts the public key
    // together with a proof made from the device id and that challenge. Signed requests are
    // accepted only after the PUT succeeds.
    auto challenge = send({ {}, RequestBody::none(), "POST", "/api/v1/me/device-key/challenge", std::nullopt }, token);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->status, 200);
    std::string proof = signer->sign_challenge(m_settings.device.device_id, json::parse(challenge->body)["challenge"].get<std::string>());
    auto key_body = MUST(device_key_body(signer->public_key(), signer->key_id(), proof));
    auto registered = send({ {}, RequestBody::json(key_body), "PUT", "/api/v1/me/device-key", std::nullopt }, token);
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 204) << registered->body;

    std::string payload = R"({"hello":"world"})";
    PreparedRequest signed_request { {}, MUST(RequestBody::signed_bytes("application/json", payload)), "POST", "/api/v1/me/signed-echo", std::nullopt };
    // The digest is taken over the same payload string that the request sends; a body serialized
    // again with other spacing would no longer match it.
    auto parts = signer->sign_message(m_settings.device.device_id, sha256(payload), signing_timestamp(system_now_ms(), 0));
    auto accepted = send(signed_request, token, &parts);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    auto names = seen_headers("/api/v1/me/signed-echo");
    // Skips Host at index 0 and compares the next 14 names; whatever follows content-type is left
    // open. In a signed request the four signature headers sit between accept-encoding and
    // content-type.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 15),
        (std::vector<std::string> { "authorization", "l-time-zone", "l-tovix-roles", "l-device-info", "accept", "user-agent", "l-locale",
            "accept-language", "accept-encoding", "x-key-id", "x-sig", "x-timestamp", "x-nonce", "content-type" }));

    // The same signature again is a replay; a stale timestamp is clock drift.
    auto replayed = send(signed_request, token, &parts);
    // The key itself is still good after a replay, so the answer is classed as one that a new
    // signature can cure.
    EXPECT_EQ(classify_signature_rejection(replayed->body), SignatureRejection::Resign);
    EXPECT_EQ(json::parse(replayed->body)["code"], "signature_replayed");
    // The offset of -3'600'000 ms puts the timestamp one hour in the past.
    auto stale = signer->sign_message(m_settings.device.device_id, sha256(payload), signing_timestamp(system_now_ms(), -3'600'000));
    auto drifted = send(signed_request, token, &stale);
    EXPECT_EQ(json::parse(drifted->body)["code"], "signature_clock_drift");
    // A new key for the same profile that was never registered. Its timestamp and digest are
    // right, so only the key can be the reason for the refusal.
    auto stranger = generate_signing_key("p2")->sign_message(m_settings.device.device_id, sha256(payload), signing_timestamp(system_now_ms(), 0));
    auto rejected = send(signed_request, token, &stranger);
    EXPECT_EQ(classify_signature_rejection(rejected->body), SignatureRejection::KeyRejected);
}

TEST_F(Exchange, TransportFaultsAreClassifiedAndTheDateHeaderGivesTheOffset)
{
    PreparedRequest config { {}, RequestBody::none(), "GET", "/api/v1/config", std::nullopt };
    struct Case {
        char const* name;
        json answer;
        TransportFailure::Class failure;
    };
    tovix::SteadyClock real_clock;
    // The three faults differ in how far the answer gets: no head at all, a head with 2 of 6 body
    // bytes, and a connection closed before the head. Only the first two run into the timeout.
    Case const cases[] = {
        { "no head", { { "stall", "before-head" } }, TransportFailure::Class::TimeoutBeforeHead },
        { "body stops", { { "stall", "after-head" }, { "body", "abcdef" }, { "sendBytes", 2 } }, TransportFailure::Class::TimeoutInBody },
        { "dropped", { { "drop", "before-head" } }, TransportFailure::Class::Other },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service().script("GET /api/v1/config", c.answer));
        auto request = MUST(build_http_request(m_settings, config, std::nullopt, nullptr));
        request.timeout = std::chrono::milliseconds(400);
        // The phase is what this table checks, so a short real wait is enough.
        auto outcome = run(m_client->exchange(std::move(request), real_clock));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().klass, c.failure) << outcome.error().text;
    }

    ExchangeSettings nowhere = m_settings;
    // Port 1 on the loopback address stands for a server that does not accept connections, which
    // must be told apart from one that accepts and then fails.
    nowhere.base_url = "https://127.0.0.1:1";
    auto refused = exchange(*m_client, MUST(build_http_request(nowhere, config, std::nullopt, nullptr)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(api_error_from_transport(refused.error()).kind(), ApiError::Kind::Connect);

    // A 404 is a completed exchange, not a transport failure, so its body and headers reach the
    // caller.
    ASSERT_TRUE(service().script("GET /api/v1/config", json { { "status", 404 }, { "headers", { { "Date", "Sun, 06 Nov 1994 08:49:37 GMT" } } }, { "body", "gone" } }));
    auto dated = send(config);
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->status, 404);
    EXPECT_EQ(dated->body, "gone");
    // The local time given is 08:49:40 and the header says 08:49:37, so the offset is -3000 ms.
    EXPECT_EQ(clock_offset_from_date(*dated->header("date"), 784111780000), -3000);
}

TEST_F(Exchange, RedirectsAreFollowedOnlyWithinTheSameHttpsOrigin)
{
    PreparedRequest config { {}, RequestBody::none(), "GET", "/api/v1/config", std::nullopt };
    // A relative Location stays within the origin by definition, so this redirect is followed.
    ASSERT_TRUE(service().script("GET /api/v1/config", json { { "status", 302 }, { "headers", { { "Location", "/status" } } } }));
    auto followed = send(config);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(json::parse(followed->body)["status"], "ok");
    // The second request carries the client's own headers again, starting right after Host.
    EXPECT_EQ(seen_headers("/status")[1], "l-time-zone");

    // Takes the port from the service's origin and changes only the host name. The same server
    // would answer, yet it is another origin, so the 307 must come back unfollowed.
    std::string elsewhere = "https://localhost:" + service().origin().substr(service().origin().rfind(':') + 1) + "/status";
    ASSERT_TRUE(service().script("GET /api/v1/config", json { { "status", 307 }, { "headers", { { "Location", elsewhere } } } }));
    auto kept = send(config);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 307);
}

TEST_F(Exchange, AnswersAboveTheBodyCapFail)
{
    // The cap is fixed when a client is created, so this test needs one of its own. The 17-byte
    // body exceeds it by a single byte.
    auto client = MUST(HttpClient::create({ .max_body_bytes = 16 }));
    ASSERT_TRUE(service().script("GET /api/v1/config", json { { "body", std::string(17, 'x') } }));
    auto outcome = exchange(*client, MUST(build_http_request(m_settings, { {}, RequestBody::none(), "GET", "/api/v1/config", std::nullopt }, std::nullopt, nullptr)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "response body too large");
}

TEST_F(Exchange, AnAbortedTaskAbandonsItsTransferAndTheClientGoesOn)
{
    PreparedRequest config { {}, RequestBody::none(), "GET", "/api/v1/config", std::nullopt };
    ASSERT_TRUE(service().script("GET /api/v1/config", json { { "stall", "before-head" } }));
    auto request = MUST(build_http_request(m_settings, config, std::nullopt, nullptr));
    request.timeout = std::chrono::milliseconds(0);
    auto pending = runtime().spawn(m_client->exchange(std::move(request), m_clock));
    // Waits until the service has recorded the request. An abort before that could hit a task that
    // had not started its transfer, and the test would prove nothing.
    while (MUST(service().journal("path=/api/v1/config")).empty())
        std::this_thread::yield();
    pending.abort();
    // Cancelled by the runtime, or the interrupted wait's failure.
    auto outcome = pending.join_blocking();
    EXPECT_TRUE(!outcome || !*outcome);

    // The stall script was used up by the aborted request, so this one gets the normal answer,
    // through the same client.
    auto next = send(config);
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->status, 200);
}
