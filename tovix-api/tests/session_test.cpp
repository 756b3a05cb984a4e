// The send pipeline against the fake service: proactive and reactive
// refresh, account changes, device-key registration and signature rejections.

#include "tovix-api/src/request/send_pipeline.h"
#include "tests/fake-service/native/fake_service.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tovix::api;
using nlohmann::json;
using tovix::testing::FakeService;

namespace {

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto found = FakeService::from_fixture();
        ASSERT_TRUE(found) << found.error().message();
        m_service.emplace(std::move(*found));
        ASSERT_TRUE(m_service->reset());
        setenv("SSL_CERT_FILE", m_service->ca_file().c_str(), 1);
        ExchangeSettings settings;
        settings.base_url = m_service->origin();
        settings.device = default_device_info([] { return std::optional<std::string>("UTC"); });
        settings.user_agent = build_user_agent(client_identity(), settings.device);
        m_core = MUST(ApiCore::create(settings));
    }

    FakeService const& service() const { return *m_service; }

    // A signed-in holder as a sign-in would leave it.
    std::unique_ptr<AuthState> signed_in(std::string const& profile, int ttl_sec = 900)
    {
        auto reply = MUST(service().control("POST", "auth/session", json { { "profileId", profile }, { "ttlSec", ttl_sec } }.dump()));
        auto tokens = json::parse(reply.body);
        SessionResponse response { tokens["profileId"], tokens["accessToken"], tokens["refreshToken"] };
        auto decoded = MUST(decode_session_claims(response, profile + "@example.test"));
        return std::make_unique<AuthState>(decoded.session);
    }

    std::vector<std::string> requests_seen()
    {
        std::vector<std::string> seen;
        for (auto const& entry : MUST(service().journal()))
            seen.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        return seen;
    }

    int refresh_count()
    {
        auto state = json::parse(MUST(service().control("GET", "state", "")).body);
        return state["auth"]["refreshCount"];
    }

    PreparedRequest me { {}, RequestBody::none(), "GET", "/api/v1/me", std::nullopt };
    PreparedRequest signed_echo { {}, RequestBody { RequestBody::Kind::Signed, std::make_shared<std::string const>(R"({"n":1})"), "application/json" },
        "POST", "/api/v1/me/signed-echo", std::nullopt };
    std::optional<FakeService> m_service;
    std::shared_ptr<ApiCore> m_core;
};

}

TEST_F(Pipeline, TokenExpiringWithinAMinuteIsRefreshedBeforeTheRequest)
{
    auto auth = signed_in("p1", 30);
    std::string old_token = auth->session()->token->session_id;
    auto answer = send_with_retry(*m_core, me, auth.get());
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(requests_seen(), (std::vector<std::string> { "POST /api/v1/auth/refresh", "GET /api/v1/me" }));
    auto entry = MUST(service().journal("path=/api/v1/me"))[0];
    std::string authorization;
    for (auto const& pair : entry["headers"])
        if (pair[0] == "authorization")
            authorization = pair[1];
    EXPECT_EQ(authorization, "Bearer " + auth->session()->token->session_id);
    EXPECT_NE(auth->session()->token->session_id, old_token);
    EXPECT_EQ(auth->session_publications(), 1u);
}

TEST_F(Pipeline, ConcurrentUnauthorizedAnswersForOneTokenCauseOneRefreshAndOneResendEach)
{
    // The service's clock runs ahead: the token looks fresh here and expired there.
    auto auth = signed_in("p2", 120);
    ASSERT_TRUE(service().seed({ { "clockOffsetMs", 200'000 } }));
    std::vector<ApiResult<RestResponse>> answers(3, std::unexpected(ApiError::rate_limited()));
    std::vector<std::thread> threads;
    for (auto& answer : answers)
        threads.emplace_back([&] { answer = send_with_retry(*m_core, me, auth.get()); });
    for (auto& thread : threads)
        thread.join();
    for (auto const& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    EXPECT_EQ(refresh_count(), 1);
}

TEST_F(Pipeline, AccountChangeDuringAResendGivesSessionCleared)
{
    auto auth = signed_in("p3");
    ASSERT_TRUE(service().script("GET /api/v1/me", json { { "status", 401 }, { "delayMs", 400 }, { "body", R"({"code":"invalid_token"})" } }));
    std::thread other_sign_in([&] {
        // Once the request is at the service, another account signs in.
        while (MUST(service().journal("path=/api/v1/me")).empty())
            std::this_thread::yield();
        auto other = signed_in("someone-else");
        ASSERT_TRUE(auth->store_session_if_current(*other->session(), auth->session_generation()));
    });
    auto answer = send_with_retry(*m_core, me, auth.get());
    other_sign_in.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::session_cleared());
    EXPECT_EQ(MUST(service().journal("path=/api/v1/me")).size(), 1u);
}

TEST_F(Pipeline, UnauthorizedRefreshClearsTheSessionAndAnnouncesIt)
{
    auto auth = signed_in("p4", 30);
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", json { { "status", 401 }, { "body", R"({"code":"invalid_refresh_token","title":"Expired"})" } }));
    std::vector<std::string> warnings;
    set_warning_sink([&](std::string_view target, std::string_view message) { warnings.push_back(std::string(target) + " " + std::string(message)); });
    auto answer = send_with_retry(*m_core, me, auth.get());
    set_warning_sink(nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "auth error: not signed in");
    EXPECT_FALSE(auth->session());
    EXPECT_EQ(auth->events(), (std::vector<AuthEvent> { SessionExpired {} }));
    EXPECT_EQ(warnings, (std::vector<std::string> { "tovix_api::auth proactive token refresh failed: unauthorized (invalid_refresh_token): Expired" }));
}

TEST_F(Pipeline, FailedRenewalsBackOffOnTheDrivenClockAndAnnounceOnceWhileActive)
{
    // The monotonic clock only moves when the test says so.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    CoreClocks clocks;
    clocks.monotonic = [now] { return MonotonicTime {} + std::chrono::seconds(now->load()); };
    auto core = MUST(ApiCore::create(m_core->config(), clocks));
    auto auth = signed_in("p7", 30);
    auto refreshes = [&] { return MUST(service().journal("path=/api/v1/auth/refresh")).size(); };
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", json { { "status", 503 }, { "body", R"({"code":"busy","title":"Busy"})" } }, 3));

    // A failed proactive renewal is not the request's error: it goes out with the old token.
    EXPECT_EQ(MUST(send_with_retry(*core, me, auth.get())).status, 200);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(auth->events(), (std::vector<AuthEvent> { SessionErrorEvent { "API error 503 busy: Busy", 3 } }));

    now->store(4);
    EXPECT_EQ(MUST(send_with_retry(*core, me, auth.get())).status, 200);
    EXPECT_EQ(refreshes(), 1u);
    now->store(5);
    auth->set_activity(false);
    EXPECT_EQ(MUST(send_with_retry(*core, me, auth.get())).status, 200);
    EXPECT_EQ(refreshes(), 2u);
    EXPECT_EQ(auth->events().size(), 1u);
    // Second failure: 15 s; becoming active again lifts the wait.
    now->store(19);
    EXPECT_EQ(MUST(send_with_retry(*core, me, auth.get())).status, 200);
    EXPECT_EQ(refreshes(), 2u);
    auth->set_activity(true);
    EXPECT_EQ(MUST(send_with_retry(*core, me, auth.get())).status, 200);
    EXPECT_EQ(refreshes(), 3u);
    EXPECT_EQ(auth->backoff().failures, 1u);

    // The renewal that works restores the session and says so once.
    now->store(100);
    EXPECT_EQ(MUST(send_with_retry(*core, me, auth.get())).status, 200);
    EXPECT_EQ(refreshes(), 4u);
    EXPECT_EQ(auth->events().back(), AuthEvent { SessionRestored {} });
    EXPECT_EQ(auth->backoff(), RefreshBackoff {});
}

TEST_F(Pipeline, SignedRequestRegistersOnceThenSignsAndTheServiceVerifies)
{
    auto auth = signed_in("p5");
    std::vector<ApiResult<RestResponse>> answers(2, std::unexpected(ApiError::rate_limited()));
    std::thread second([&] { answers[1] = send_prepared(*m_core, signed_echo, auth.get()); });
    answers[0] = send_prepared(*m_core, signed_echo, auth.get());
    second.join();
    for (auto const& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    EXPECT_EQ(requests_seen(), (std::vector<std::string> { "POST /api/v1/me/device-key/challenge", "PUT /api/v1/me/device-key",
                                   "POST /api/v1/me/signed-echo", "POST /api/v1/me/signed-echo" }));
    auto put = MUST(service().journal("path=/api/v1/me/device-key"))[0];
    EXPECT_TRUE(put["body"].get<std::string>().starts_with(R"({"keyId":")"));
    ASSERT_TRUE(m_core->published_signing_key());
    EXPECT_EQ(m_core->published_signing_key()->user_id, "p5");
    EXPECT_EQ(m_core->signing_key_publications(), 1u);

    EXPECT_EQ(send_prepared(*m_core, { {}, RequestBody::none(), "GET", "me", std::nullopt }, auth.get()).error().display(),
        R"(invalid request: request path must begin with '/', got "me")");
    EXPECT_EQ(send_prepared(*m_core, signed_echo, nullptr).error().display(), "invalid request: a signed body needs the session");
}

TEST_F(Pipeline, SignatureRejectionsResignOnceOrForgetTheKeyAndNeverSendMoreThanThreeTimes)
{
    auto auth = signed_in("p6");
    ASSERT_TRUE(register_device_key(*m_core, *auth));
    auto sends = [&] { return MUST(service().journal("path=/api/v1/me/signed-echo")).size(); };
    auto problem = [](char const* code) { return json { { "status", 400 }, { "body", json { { "code", code } }.dump() } }; };

    ASSERT_TRUE(service().script("POST /api/v1/me/signed-echo", problem("signature_clock_drift"), 2));
    auto drifted = MUST(send_prepared(*m_core, signed_echo, auth.get()));
    EXPECT_EQ(drifted.status, 400);
    EXPECT_EQ(sends(), 2u);

    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().script("POST /api/v1/me/signed-echo", json::array({ json { { "status", 401 } }, problem("signature_replayed"), problem("signature_replayed") })));
    auth = signed_in("p6");
    auto limited = MUST(send_prepared(*m_core, signed_echo, auth.get()));
    EXPECT_EQ(limited.status, 400);
    // The key bound to p6 is kept; the three sends are 401, replay, replay.
    EXPECT_EQ(sends(), 3u);
    EXPECT_EQ(refresh_count(), 1);

    ASSERT_TRUE(service().script("POST /api/v1/me/signed-echo", problem("signature_invalid")));
    auto rejected = MUST(send_prepared(*m_core, signed_echo, auth.get()));
    EXPECT_EQ(rejected.status, 400);
    EXPECT_FALSE(m_core->published_signing_key());
    std::lock_guard slot(m_core->signer_lock());
    EXPECT_FALSE(m_core->signer_locked());
}
