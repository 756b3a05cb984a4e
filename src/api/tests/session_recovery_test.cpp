/*
 * Checks how a session failure is retried in the background and what the page hears of it.
 * report_session_error either emits an event at once or leaves a task in the host's detached list,
 * and run_detached carries that task out. Each attempt takes its result from the client's
 * refresh_answers, while the host's clock records the waits, so timing is checked with exact
 * numbers. The last tests cover the renewal check and the forwarding of client announcements,
 * which may start the same recovery.
 */
#include "src/api/auth_event_forwarder.h"
#include "src/api/session_recovery.h"
#include "src/api/tests/fake_session.h"

#include <gtest/gtest.h>

namespace tovix::api {
namespace {

using namespace std::chrono_literals;
using test::FakeClient;
using test::FakeHost;

class SessionRecovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = std::make_shared<FakeClient>();
        // An access token that expires in 30 s: due for renewal.
        client->session = storage::StoredSession { { "a@b.c", "1", "rt" }, storage::StoredToken { "t", host.clock_.start_seconds + 30, std::nullopt } };
        host.installed = client;
    }

    // Whether a recovery is running is asked without naming a host, so that state outlasts the
    // fixture. Leftover tasks must finish here, or the next test's failure would count as covered
    // by a recovery that no longer exists.
    void TearDown() override
    {
        host.run_detached();
        EXPECT_FALSE(recovery_in_progress());
    }

    // Spells out the result type once, so that an error can go into refresh_answers.
    static Result<SignInOutcome, AppError> failing(AppError error) { return fail(std::move(error)); }

    FakeHost host;
    std::shared_ptr<FakeClient> client;
};

TEST_F(SessionRecovery, UnrecoverableFailureGoesStraightToThePage)
{
    // With false as the last argument no recovery is tried: the message goes out unchanged and no
    // task is left behind.
    report_session_error(host, "auth error: gone", false);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].name, "auth:session-error");
    EXPECT_EQ(host.events[0].payload.dump(), R"({"message":"auth error: gone","unauthorized":false,"transient":false})");
    EXPECT_TRUE(host.detached.empty());
}

TEST_F(SessionRecovery, TransientFailuresEndAsTransientAfterThreeAttempts)
{
    for (int i = 0; i < 3; ++i)
        client->refresh_answers.push_back(failing(AppError::of(AppError::Kind::Connect, "refused")));
    report_session_error(host, "could not connect", true);
    // A second failure 100 ms later is covered by the running recovery.
    report_session_error(host, "could not connect", true);
    // Two reports, one task: the second must not queue a recovery of its own.
    ASSERT_EQ(host.detached.size(), 1u);
    host.run_detached();
    EXPECT_EQ(client->refresh_calls, 3);
    // The first 1500 ms pass before any attempt, then each of the three attempts has its own
    // delay: 0, 4000 and 12000 ms. Together that is 17500 ms, the time of the event below.
    EXPECT_EQ(host.clock_.waits, (std::vector<std::chrono::milliseconds> { 1500ms, 0ms, 4000ms, 12000ms }));
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].at, 17500ms);
    // The message comes from the last refresh failure, not from the "could not connect" that was
    // reported first.
    EXPECT_EQ(host.events[0].payload.dump(), R"({"message":"Connection error: refused","unauthorized":false,"transient":true})");

    // Once finished, the next failure starts a new recovery.
    client->refresh_answers.push_back(Result<SignInOutcome, AppError> { SignInOutcome {} });
    // The finished task has left the list, so the one counted here is new. TearDown runs it.
    report_session_error(host, "x", true);
    EXPECT_EQ(host.detached.size(), 1u);
}

TEST_F(SessionRecovery, FinalOutcomes)
{
    // The fields left empty here appear as null in the expected payload.
    BanInfo ban { "profile", "banned", "spam", std::nullopt, true, "1" };
    struct Case {
        AppError error;
        char const* event;
        char const* payload;
    };
    // Errors that another attempt would not cure. Each ends the recovery after one refresh, and
    // its kind picks the event: outdated client, lost session or ban. SessionCleared ends it
    // without an event, marked by a null name.
    Case const cases[] = {
        { AppError::api(426, "client_outdated", "Update the app"), "auth:unsupported-version", R"({"code":"client_outdated","message":"Update the app"})" },
        { AppError::of(AppError::Kind::NotSignedIn), "auth:session-error", R"({"message":"Not signed in","unauthorized":true,"transient":false})" },
        { AppError { AppError::Kind::Unauthorized, "expired", 0, "token_expired", std::nullopt }, "auth:session-error",
            R"({"message":"Unauthorized (token_expired): expired","unauthorized":true,"transient":false})" },
        { AppError::banned(ban), "auth:banned", R"({"kind":"profile","message":"banned","reason":"spam","subReason":null,"automated":true,"profileId":"1"})" },
        { AppError::of(AppError::Kind::SessionCleared), nullptr, nullptr },
    };
    for (auto const& c : cases) {
        // Events, clock and call count start afresh for each case; otherwise the times would add
        // up and the second event would not be at 1500 ms.
        host.events.clear();
        host.clock_ = {};
        client->refresh_calls = 0;
        client->refresh_answers = { failing(c.error) };
        report_session_error(host, "m", true);
        host.run_detached();
        EXPECT_EQ(client->refresh_calls, 1);
        // Leaves before the comparisons below, which would read a null text.
        if (!c.event) {
            EXPECT_TRUE(host.events.empty());
            continue;
        }
        ASSERT_EQ(host.events.size(), 1u) << c.event;
        EXPECT_EQ(host.events[0].name, c.event);
        EXPECT_EQ(host.events[0].payload.dump(), c.payload);
        EXPECT_EQ(host.events[0].at, 1500ms);
    }
}

TEST_F(SessionRecovery, RetryAfterAnotherApiErrorThenRecover)
{
    // A 503 from the service is worth another attempt, unlike the 426 above. The second refresh
    // succeeds, and the recovery itself then emits nothing.
    client->refresh_answers = { failing(AppError::api(503, "unavailable", "busy")), Result<SignInOutcome, AppError> { SignInOutcome {} } };
    report_session_error(host, "m", true);
    host.run_detached();
    EXPECT_EQ(client->refresh_calls, 2);
    EXPECT_TRUE(host.events.empty());
}

TEST_F(SessionRecovery, EndsQuietlyWhenNothingIsLeftToRecover)
{
    // Activity is checked after the first wait, not when the failure is reported: 1500 ms have
    // passed, yet no refresh was made.
    client->is_active = false;
    report_session_error(host, "m", true);
    host.run_detached();
    EXPECT_EQ(client->refresh_calls, 0);
    EXPECT_EQ(host.clock_.elapsed, 1500ms);
    EXPECT_TRUE(host.events.empty());

    // Renewed by another path meanwhile: more than 60 s left.
    client->is_active = true;
    // 600 s left is above the 60 s limit, so the token no longer counts as due and the recovery
    // ends without a refresh.
    client->session->token->expires_at = host.clock_.unix_now() + 600;
    report_session_error(host, "m", true);
    host.run_detached();
    EXPECT_EQ(client->refresh_calls, 0);
    EXPECT_TRUE(host.events.empty());

    // Replaced by a sign-out on the second attempt: the old client has no session.
    client->session->token->expires_at = 0;
    // This error would normally lead to another attempt. The hook below clears the session during
    // the first refresh, so the second attempt finds nothing to renew and stops, leaving the count
    // at 1.
    client->refresh_answers = { failing(AppError::of(AppError::Kind::Http, "x")) };
    client->on_refresh = [&] { client->session.reset(); };
    report_session_error(host, "m", true);
    host.run_detached();
    EXPECT_EQ(client->refresh_calls, 1);
    EXPECT_TRUE(host.events.empty());

    // Without a client no task is queued at all, so there is nothing to run.
    host.installed = nullptr;
    report_session_error(host, "m", true);
    EXPECT_TRUE(host.detached.empty());
}

TEST_F(SessionRecovery, SessionWithoutTokenNeedsRenewal)
{
    // A missing token counts as due whatever the time, here 0. A missing session does not, as
    // there is nothing to renew it with.
    client->session->token.reset();
    EXPECT_TRUE(session_needs_refresh(*client, 0));
    client->session.reset();
    EXPECT_FALSE(session_needs_refresh(*client, 0));
}

TEST_F(SessionRecovery, ForwardsEveryClientAnnouncement)
{
    // Five announcements give four events and one task. Expiry, ban and the recovery from an error
    // go straight to the page. So does the session error with 4, while the one with 0 starts a
    // recovery and stays silent for now.
    forward_auth_event(host, auth_event::SessionExpired { "unauthorized (token_revoked) revoked" });
    forward_auth_event(host, auth_event::Banned { { "underage", "too young", std::nullopt, std::nullopt, std::nullopt, std::nullopt } });
    forward_auth_event(host, auth_event::SessionError { "rate limited", 4 });
    forward_auth_event(host, auth_event::SessionOk {});
    forward_auth_event(host, auth_event::SessionError { "timed out", 0 });
    ASSERT_EQ(host.events.size(), 4u);
    EXPECT_EQ(host.events[0].name, "auth:session-error");
    EXPECT_EQ(host.events[0].payload.dump(), R"({"message":"unauthorized (token_revoked) revoked","unauthorized":true,"transient":false})");
    EXPECT_EQ(host.events[1].name, "auth:banned");
    EXPECT_EQ(host.events[1].payload.dump(), R"({"kind":"underage","message":"too young","reason":null,"subReason":null,"automated":null,"profileId":null})");
    EXPECT_EQ(host.events[2].payload.dump(), R"({"message":"rate limited","unauthorized":false,"transient":false})");
    EXPECT_EQ(host.events[3].name, "auth:session-ok");
    // The event has no content, but its payload is still sent as null.
    EXPECT_TRUE(host.events[3].payload.is_null());
    // The task belongs to the "timed out" error, the one announcement that produced no event.
    EXPECT_EQ(host.detached.size(), 1u);
}

}
}
