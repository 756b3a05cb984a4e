// The send pipeline against the fake service: proactive and reactive
// refresh, account changes, the refresh back-off on the test's clock,
// device-key registration and signature rejections.

// GCC 12 sees the optional ban fields inside a received AuthEvent as maybe
// uninitialised when it inlines the broadcast's hand-over; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tovix-api/src/request/send_pipeline.h"
#include "tovix-api/tests/service_fixture.h"

#include <thread>

using namespace tovix::api;
using nlohmann::json;

namespace {

// Gives the pipeline tests a signed-in AuthState, a way to send from several tasks at once, and
// two ready requests, one plain and one signed. What reached the service is read back from its
// journal, so the tests can check the number and order of sends as well as the answers.
class Pipeline : public test_support::CoreServiceTest {
protected:
    // The lifetime picks the path a test takes: 900 s counts as fresh, while 30 s is below the 60
    // s limit and makes the first send renew the token beforehand.
    std::unique_ptr<AuthState> holder(std::string const& profile, int ttl_sec = 900)
    {
        return std::make_unique<AuthState>(signed_in(profile, ttl_sec));
    }

    // Sends `request` from `count` tasks at once; their answers in order.
    std::vector<ApiResult<RestResponse>> concurrently(int count, PreparedRequest const& request, AuthState& auth, bool prepared = false)
    {
        // The tasks use `request` and `auth` by reference; joining each of them before returning
        // keeps both alive long enough. `prepared` selects send_prepared, which the signed
        // requests here go through.
        std::vector<tovix::TaskHandle<ApiResult<RestResponse>>> tasks;
        for (int i = 0; i < count; ++i)
            tasks.push_back(runtime().spawn(prepared ? send_prepared(*m_core, request, &auth) : send_with_retry(*m_core, request, &auth)));
        std::vector<ApiResult<RestResponse>> answers;
        for (auto& task : tasks)
            answers.push_back(MUST(task.join_blocking()));
        return answers;
    }

    // The authorization value of the latest request to `path`, or an empty string if it had none.
    // At least one such request must be in the journal, since back() needs an entry.
    std::string bearer_seen(std::string const& path)
    {
        auto entries = MUST(service().journal("path=" + path));
        for (auto const& pair : entries.back()["headers"])
            if (pair[0] == "authorization")
                return pair[1];
        return {};
    }

    PreparedRequest me { {}, RequestBody::none(), "GET", "/api/v1/me", std::nullopt };
    PreparedRequest signed_echo { {}, RequestBody { RequestBody::Kind::Signed, std::make_shared<std::string const>(R"({"n":1})"), "application/json", {}, {} },
        "POST", "/api/v1/me/signed-echo", std::nullopt };
};

}

TEST_F(Pipeline, TokenExpiringWithinAMinuteIsRefreshedOnceBeforeConcurrentRequests)
{
    auto auth = holder("p1", 30);
    auto sessions = auth->subscribe_session();
    // Despite its name, session_id holds the access token itself: it is what follows "Bearer " in
    // the header checked below.
    std::string old_token = auth->session()->token->session_id;
    for (auto const& answer : concurrently(2, me, *auth)) {
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->status, 200);
    }
    // One renewal stands ahead of both requests, so the second task used the first one's result
    // instead of renewing again.
    EXPECT_EQ(requests_seen(), (std::vector<std::string> { "POST /api/v1/auth/refresh", "GET /api/v1/me", "GET /api/v1/me" }));
    std::string token = auth->session()->token->session_id;
    EXPECT_NE(token, old_token);
    EXPECT_EQ(bearer_seen("/api/v1/me"), "Bearer " + token);
    ASSERT_TRUE(sessions.has_changed());
    EXPECT_EQ(sessions.borrow_and_update()->token->session_id, token);
}

TEST_F(Pipeline, ConcurrentUnauthorizedAnswersForOneTokenCauseOneRefreshAndOneResendEach)
{
    // The service's clock runs ahead: the token looks fresh here and expired there.
    auto auth = holder("p2", 120);
    // 200 s ahead is more than the token's 120 s life, so the service refuses it, while here it
    // has more than a minute left and no proactive renewal takes place.
    ASSERT_TRUE(service().seed({ { "clockOffsetMs", 200'000 } }));
    for (auto const& answer : concurrently(3, me, *auth)) {
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    // Three first sends and three resends make six. The first 401 to be handled renews the token;
    // the other tasks then find a current token that differs from the refused one and simply
    // resend.
    EXPECT_EQ(refresh_count(), 1);
    EXPECT_EQ(MUST(service().journal("path=/api/v1/me")).size(), 6u);
}

TEST_F(Pipeline, AccountChangeDuringAResendGivesSessionCleared)
{
    auto auth = holder("p3");
    // The delay holds the 401 back so that the other sign-in can land while the request is under
    // way.
    ASSERT_TRUE(service().script("GET /api/v1/me", json { { "status", 401 }, { "delayMs", 400 }, { "body", R"({"code":"invalid_token"})" } }));
    std::thread other_sign_in([&] {
        // Once the request is at the service, another account signs in.
        while (MUST(service().journal("path=/api/v1/me")).empty())
            std::this_thread::yield();
        ASSERT_TRUE(auth->store_session_if_current(signed_in("someone-else"), auth->session_generation()));
    });
    auto answer = run(send_with_retry(*m_core, me, auth.get()));
    other_sign_in.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), ApiError::session_cleared());
    // A single send shows that the request was not repeated under the other account's token.
    EXPECT_EQ(MUST(service().journal("path=/api/v1/me")).size(), 1u);
}

TEST_F(Pipeline, UnauthorizedRefreshClearsTheSessionAndAnnouncesIt)
{
    auto auth = holder("p4", 30);
    auto events = auth->subscribe_events();
    auto sessions = auth->subscribe_session();
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", json { { "status", 401 }, { "body", R"({"code":"invalid_refresh_token","title":"Expired"})" } }));
    std::vector<std::string> warnings;
    // The sink holds a reference to the local list, so it has to be taken out again before the
    // list goes away.
    set_warning_sink([&](std::string_view target, std::string_view message) { warnings.push_back(std::string(target) + " " + std::string(message)); });
    auto answer = run(send_with_retry(*m_core, me, auth.get()));
    set_warning_sink(nullptr);
    ASSERT_FALSE(answer);
    // The refused renewal has removed the session, so the request fails as not signed in and the
    // caller does not see the renewal's own error, which goes to the warning.
    EXPECT_EQ(answer.error().display(), "auth error: not signed in");
    EXPECT_FALSE(auth->session());
    EXPECT_EQ(sessions.borrow(), std::nullopt);
    EXPECT_EQ(drain(events), (std::vector<AuthEvent> { SessionExpired {} }));
    EXPECT_EQ(warnings, (std::vector<std::string> { "tovix_api::auth proactive token refresh failed: unauthorized (invalid_refresh_token): Expired" }));
}

TEST_F(Pipeline, FailedRenewalsBackOffOnTheRuntimeClockAndAnnounceOnceWhileActive)
{
    auto auth = holder("p7", 30);
    auto events = auth->subscribe_events();
    auto refreshes = [&] { return MUST(service().journal("path=/api/v1/auth/refresh")).size(); };
    auto send_me = [&] { return MUST(run(send_with_retry(*m_core, me, auth.get()))).status; };
    // Three refusals are scripted; the fourth renewal gets the service's own answer.
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", json { { "status", 503 }, { "body", R"({"code":"busy","title":"Busy"})" } }, 3));

    // A failed proactive renewal is not the request's error: it goes out with the old token.
    EXPECT_EQ(send_me(), 200);
    EXPECT_EQ(refreshes(), 1u);
    // The 3 is the class session_error_class gives to an API error.
    EXPECT_EQ(drain(events), (std::vector<AuthEvent> { SessionErrorEvent { "API error 503 busy: Busy", 3 } }));

    // First failure: 5 s.
    m_clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(send_me(), 200);
    EXPECT_EQ(refreshes(), 1u);
    m_clock.advance(std::chrono::seconds(1));
    // While inactive, a failed renewal still counts towards the back-off but is not announced,
    // hence the empty list below.
    auth->set_activity(false);
    EXPECT_EQ(send_me(), 200);
    EXPECT_EQ(refreshes(), 2u);
    EXPECT_TRUE(drain(events).empty());
    // Second failure: 15 s; becoming active again lifts the wait.
    m_clock.advance(std::chrono::seconds(14));
    EXPECT_EQ(send_me(), 200);
    EXPECT_EQ(refreshes(), 2u);
    auth->set_activity(true);
    EXPECT_EQ(send_me(), 200);
    EXPECT_EQ(refreshes(), 3u);
    // Becoming active cleared the two earlier failures, so this third one counts as the first and
    // the wait is 5 s again.
    EXPECT_EQ(auth->backoff().failures, 1u);

    // The renewal that works restores the session and says so once.
    m_clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(send_me(), 200);
    EXPECT_EQ(refreshes(), 4u);
    auto later = drain(events);
    ASSERT_FALSE(later.empty());
    // Only the last event is compared, because the failure after becoming active may have left one
    // of its own before it.
    EXPECT_EQ(later.back(), AuthEvent { SessionRestored {} });
    EXPECT_EQ(auth->backoff(), RefreshBackoff {});
}

TEST_F(Pipeline, ClientOutdatedBlocksRenewalsUntilASessionIsStored)
{
    auto auth = holder("p8", 30);
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", json { { "status", 400 }, { "body", R"({"code":"client_outdated"})" } }));
    auto refreshes = [&] { return MUST(service().journal("path=/api/v1/auth/refresh")).size(); };
    EXPECT_TRUE(run(send_with_retry(*m_core, me, auth.get())));
    // Ten minutes is far beyond the longest ordinary wait of 60 s, and the activity change would
    // clear an ordinary record. Neither lets a renewal through here, yet the request still gets
    // its answer.
    m_clock.advance(std::chrono::minutes(10));
    auth->set_activity(false);
    auth->set_activity(true);
    EXPECT_TRUE(run(send_with_retry(*m_core, me, auth.get())));
    EXPECT_EQ(refreshes(), 1u);
    // Storing a session clears the block. The new token again has only 30 s, so the next send is
    // due for a renewal, which makes the second one.
    ASSERT_TRUE(auth->store_session_if_current(signed_in("p8", 30), auth->session_generation()));
    EXPECT_TRUE(run(send_with_retry(*m_core, me, auth.get())));
    EXPECT_EQ(refreshes(), 2u);
}

TEST_F(Pipeline, SignedRequestRegistersOnceThenSignsAndTheServiceVerifies)
{
    auto auth = holder("p5");
    auto keys = m_core->subscribe_signing_key();
    for (auto const& answer : concurrently(2, signed_echo, *auth, true)) {
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(answer->status, 200) << answer->body;
    }
    // Two tasks need a key at the same time, yet there is one challenge and one registration, both
    // before the first signed send.
    EXPECT_EQ(requests_seen(), (std::vector<std::string> { "POST /api/v1/me/device-key/challenge", "PUT /api/v1/me/device-key",
                                   "POST /api/v1/me/signed-echo", "POST /api/v1/me/signed-echo" }));
    auto put = MUST(service().journal("path=/api/v1/me/device-key"))[0];
    EXPECT_TRUE(put["body"].get<std::string>().starts_with(R"({"keyId":")"));
    ASSERT_TRUE(keys.has_changed());
    auto published = keys.borrow_and_update();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->user_id, "p5");

    // These requests end in an error instead of an answer: a path without its leading slash, a
    // signed body without a session, and a session without the profile id the key would be bound
    // to.
    PreparedRequest relative { {}, RequestBody::none(), "GET", "me", std::nullopt };
    EXPECT_EQ(run(send_prepared(*m_core, relative, auth.get())).error().display(),
        R"(invalid request: request path must begin with '/', got "me")");
    EXPECT_EQ(run(send_prepared(*m_core, signed_echo, nullptr)).error().display(), "invalid request: a signed body needs the session");
    auto without_profile = signed_in("p9");
    without_profile.credentials.profile_id.reset();
    AuthState unbound(without_profile);
    EXPECT_EQ(run(send_prepared(*m_core, signed_echo, &unbound)).error().display(),
        "auth error: session has no profile id to bind a device key to");
}

TEST_F(Pipeline, SignatureRejectionsResignOnceOrForgetTheKeyAndNeverSendMoreThanThreeTimes)
{
    auto auth = holder("p6");
    // Registering beforehand puts a key in place, so the first signed send can use it at once.
    ASSERT_TRUE(run(register_device_key(*m_core, *auth)));
    auto sends = [&] { return MUST(service().journal("path=/api/v1/me/signed-echo")).size(); };
    auto problem = [](char const* code) { return json { { "status", 400 }, { "body", json { { "code", code } }.dump() } }; };

    // The first rejection leads to a new signature and a second send; the second rejection uses up
    // that retry and is handed to the caller as an ordinary 400 answer.
    ASSERT_TRUE(service().script("POST /api/v1/me/signed-echo", problem("signature_clock_drift"), 2));
    auto drifted = MUST(run(send_prepared(*m_core, signed_echo, auth.get())));
    EXPECT_EQ(drifted.status, 400);
    EXPECT_EQ(sends(), 2u);

    ASSERT_TRUE(service().reset());
    // The scripted answers are used in order: the 401 leads to a refresh and resend, the first
    // replay to a new signature and resend, and the second replay is final.
    ASSERT_TRUE(service().script("POST /api/v1/me/signed-echo", json::array({ json { { "status", 401 } }, problem("signature_replayed"), problem("signature_replayed") })));
    auth = holder("p6");
    auto limited = MUST(run(send_prepared(*m_core, signed_echo, auth.get())));
    EXPECT_EQ(limited.status, 400);
    // The key bound to p6 is kept; the three sends are 401, replay, replay.
    EXPECT_EQ(sends(), 3u);
    EXPECT_EQ(refresh_count(), 1);

    auto keys = m_core->subscribe_signing_key();
    // This code rejects the key itself, so there is no resend: the caller gets the 400, and the
    // key is gone from both the watch and the slot.
    ASSERT_TRUE(service().script("POST /api/v1/me/signed-echo", problem("signature_invalid")));
    auto rejected = MUST(run(send_prepared(*m_core, signed_echo, auth.get())));
    EXPECT_EQ(rejected.status, 400);
    EXPECT_EQ(keys.borrow(), std::nullopt);
    // signer_locked() is read with the slot's lock held. That try_lock succeeds also shows that no
    // task still holds it.
    auto slot = m_core->signer_lock().try_lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(m_core->signer_locked());
}

TEST_F(Pipeline, RequestTimeOutRunsOnTheRuntimeClock)
{
    auto auth = holder("p10");
    ASSERT_TRUE(service().script("GET /api/v1/me", json { { "stall", "before-head" } }));
    // Spawned and not run to its end here, because the test thread has to move the clock while the
    // request waits.
    auto pending = runtime().spawn(send_with_retry(*m_core, me, auth.get()));
    // The request waits on its 35 s deadline; nothing else is on the clock.
    m_clock.wait_for_timers(1);
    // One millisecond short of the deadline the timer must still be pending; the next millisecond
    // ends the request, which pins the limit to exactly 35 s.
    m_clock.advance(std::chrono::milliseconds(34'999));
    EXPECT_EQ(m_clock.pending_timers(), 1u);
    m_clock.advance(std::chrono::milliseconds(1));
    auto answer = MUST(pending.join_blocking());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "timed out: the transfer did not finish in time");
}

TEST_F(Pipeline, AnswerDatesSetTheClockOffsetAndUnusableDatesLeaveIt)
{
    PreparedRequest config { {}, RequestBody::none(), "GET", "/api/v1/config", std::nullopt };
    auto dated = [](char const* date) { return json { { "status", 404 }, { "headers", { { "Date", date } } } }; };
    // The date counts although the answer is a 404.
    ASSERT_TRUE(service().script("GET /api/v1/config", dated("Sun, 06 Nov 1994 08:49:37 GMT")));
    EXPECT_EQ(MUST(run(send_unauthenticated(*m_core, config))).status, 404);
    // The number is the scripted date in Unix milliseconds; the offset is the service's time minus
    // the local one. Reading wall_ms() after the send gives the same value because only the test
    // moves the clock.
    int64_t offset = 784'111'777'000 - m_core->wall_ms();
    EXPECT_EQ(m_core->clock_offset_ms().load(), offset);
    // Forbidden bytes are refused by the service's own HTTP stack; clock_test covers them.
    ASSERT_TRUE(service().script("GET /api/v1/config", dated("yesterday")));
    EXPECT_TRUE(run(send_unauthenticated(*m_core, config)));
    EXPECT_EQ(m_core->clock_offset_ms().load(), offset);
}

TEST_F(Pipeline, AKeyForgottenDuringItsRegistrationStaysForgottenOnTheWatch)
{
    auto auth = holder("p8");
    auto keys = m_core->subscribe_signing_key();
    // Which task gets the slot next can differ from run to run, so the race is played several
    // times.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The delay keeps the registration open after its challenge is in the journal, leaving
        // time to ask for the key to be forgotten.
        ASSERT_TRUE(service().script("POST /api/v1/me/device-key/challenge", json { { "delayMs", 100 }, { "passthrough", true } }));
        auto challenges = MUST(service().journal("path=/api/v1/me/device-key/challenge")).size();
        auto sending = runtime().spawn(send_prepared(*m_core, signed_echo, auth.get()));
        // The journal keeps growing over the rounds, so a new challenge shows as a count above the
        // one taken before. The wait gives up after 500 looks 5 ms apart.
        for (int i = 0; i < 500 && MUST(service().journal("path=/api/v1/me/device-key/challenge")).size() == challenges; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Waits for the slot the registration holds, then empties it.
        auto forgetting = runtime().spawn(m_core->forget_device_key());
        // The signed request may fail or register again; either way the
        // watch ends with what the slot holds.
        (void)MUST(sending.join_blocking());
        ASSERT_TRUE(forgetting.join_blocking());
        // Holding the slot's lock during the comparison keeps a task from changing the key between
        // the look at the slot and the look at the watch.
        auto slot = MUST(runtime().block_on(m_core->signer_lock().lock()));
        auto const& signer = m_core->signer_locked();
        auto published = keys.borrow();
        ASSERT_EQ(bool(signer), bool(published)) << "the watch and the slot disagree";
        if (signer)
            EXPECT_EQ(published->key, signer->export_signing_key().key);
    }
}
