/*
 * Covers the rules for when a session is renewed and when a request is sent again. The back-off
 * tests pass chosen instants to free functions that update one RefreshBackoff record, so each
 * result depends on the calls made before it. The retry test feeds statuses and bodies to
 * RetryState, which remembers the retries it has already granted. The last test races a writer
 * thread against snapshots of a shared AuthState.
 */
#include "tovix-api/src/auth/auth_state.h"
#include "tovix-api/src/auth/refresh_backoff.h"
#include "tovix-api/src/request/retry_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace tovix::api;
using namespace std::chrono_literals;

TEST(RefreshBackoff, WaitsGrowFiveFifteenThirtySixtyAndActivityResetsThem)
{
    // A driven clock: the instants are chosen, nothing sleeps.
    MonotonicTime t0 {};
    RefreshBackoff backoff;
    // The wait depends on how many failures are on record and stays at 60 s from the fourth on.
    // Each failure is recorded at the instant the previous wait ends, so they fall at 0, 5, 20,
    // 50, 110 and 170 s.
    std::chrono::seconds const expected[] = { 5s, 15s, 30s, 60s, 60s, 60s };
    MonotonicTime now = t0;
    for (auto wait : expected) {
        record_refresh_failure(backoff, ApiError::timeout(StallKind::NoResponse), now);
        // The end of the wait is exclusive: one millisecond earlier is still blocked, the instant
        // itself is not.
        EXPECT_TRUE(refresh_blocked(backoff, now + wait - 1ms));
        EXPECT_FALSE(refresh_blocked(backoff, now + wait));
        now += wait;
    }
    EXPECT_EQ(backoff.failures, 6u);

    // Staying active leaves the record alone; only the step from inactive to active clears it.
    note_activity_change(backoff, true, true);
    EXPECT_EQ(backoff.failures, 6u);
    note_activity_change(backoff, false, true);
    EXPECT_EQ(backoff.failures, 0u);
    EXPECT_FALSE(backoff.retry_at);
    EXPECT_FALSE(refresh_blocked(backoff, t0));

    // The counter saturates. Wrapping to 0 would make a session that keeps failing look like one
    // that never failed.
    backoff.failures = UINT32_MAX;
    record_refresh_failure(backoff, ApiError::rate_limited(), t0);
    EXPECT_EQ(backoff.failures, UINT32_MAX);
}

TEST(RefreshBackoff, ClientOutdatedBlocksUntilTheRecordIsReset)
{
    MonotonicTime t0 {};
    RefreshBackoff backoff;
    record_refresh_failure(backoff, ApiError::api("client_outdated", "Update the app", 400), t0);
    EXPECT_TRUE(refresh_blocked(backoff, t0 + 24h));
    // The step to active, which clears an ordinary wait, does not lift this block.
    note_activity_change(backoff, false, true);
    EXPECT_TRUE(refresh_blocked(backoff, t0 + 24h));
    // The code must match in full: a longer code with the same prefix counts as another failure
    // and takes the flag away.
    record_refresh_failure(backoff, ApiError::api("client_outdated_x", "", 400), t0);
    EXPECT_FALSE(backoff.client_outdated);
    backoff = {};
    EXPECT_FALSE(refresh_blocked(backoff, t0));
}

TEST(RefreshBackoff, FreshnessClassesAndAccounts)
{
    // Fresh means at least 60 s of life left: with expiry 1060, instant 1000 leaves exactly 60 and
    // passes, 1001 leaves 59 and does not.
    StoredSession session { { "e", "p", "r" }, StoredToken { "t", 1060, std::nullopt } };
    EXPECT_TRUE(session_is_fresh(session, 1000));
    EXPECT_FALSE(session_is_fresh(session, 1001));
    session.token.reset();
    EXPECT_FALSE(session_is_fresh(session, 0));

    EXPECT_EQ(session_error_class(ApiError::connect("x")), 0);
    EXPECT_EQ(session_error_class(ApiError::blocked(BlockerKind::NetworkEdge)), 1);
    EXPECT_EQ(session_error_class(ApiError::rate_limited()), 2);
    EXPECT_EQ(session_error_class(ApiError::api("c", "m", 500)), 3);
    EXPECT_EQ(session_error_class(ApiError::session_cleared()), 4);

    // A missing profile id matches only another missing one.
    EXPECT_TRUE(same_account(std::nullopt, std::nullopt));
    EXPECT_TRUE(same_account("p", "p"));
    EXPECT_FALSE(same_account(std::nullopt, "p"));
    EXPECT_FALSE(same_account("p", "q"));
}

TEST(RetryState, EachRetryKindHappensOnceSoAtMostThreeSends)
{
    using Step = RetryState::Step;
    std::string const replayed = R"({"code":"signature_replayed"})";
    std::string const invalid = R"({"code":"signature_invalid"})";

    // The 401 retry and the re-sign are each granted once, in either order: first send, resend
    // after the 401, resend after the replay, then Finish. Clock drift and replay share the one
    // re-sign.
    RetryState signed_request(true);
    EXPECT_EQ(signed_request.after_answer(401, ""), Step::UnauthorizedStep);
    EXPECT_EQ(signed_request.after_answer(400, replayed), Step::Resign);
    EXPECT_EQ(signed_request.after_answer(400, replayed), Step::Finish);

    RetryState drift(true);
    EXPECT_EQ(drift.after_answer(400, R"({"code":"signature_clock_drift"})"), Step::Resign);
    EXPECT_EQ(drift.after_answer(401, ""), Step::UnauthorizedStep);
    EXPECT_EQ(drift.after_answer(401, ""), Step::Finish);

    RetryState rejected(true);
    EXPECT_EQ(rejected.after_answer(400, invalid), Step::ForgetKeyThenFinish);
    EXPECT_EQ(RetryState(false).after_answer(400, invalid), Step::Finish);
    // The body is not consulted on a 200, even when it carries a rejection code.
    EXPECT_EQ(RetryState(true).after_answer(200, invalid), Step::Finish);

    RetryState kept(true);
    // A 401 goes to the unauthorized step first. If that step keeps the answer, its body is then
    // checked for a signature code, which can still earn the re-sign.
    EXPECT_EQ(kept.after_answer(401, replayed), Step::UnauthorizedStep);
    EXPECT_EQ(kept.after_kept_answer(401, replayed), Step::Resign);

    EXPECT_EQ(plan_after_unauthorized(false, std::nullopt, "a"), UnauthorizedPlan::KeepAnswer);
    EXPECT_EQ(plan_after_unauthorized(true, std::nullopt, "a"), UnauthorizedPlan::ResendWithCurrentToken);
    EXPECT_EQ(plan_after_unauthorized(true, "b", "a"), UnauthorizedPlan::ResendWithCurrentToken);
    // Only equal tokens call for a refresh, since the refused token is then still the current one.
    EXPECT_EQ(plan_after_unauthorized(true, "a", "a"), UnauthorizedPlan::Refresh);
}

TEST(SessionSnapshot, NeverPairsASessionWithTheGenerationOfTheClearAfterIt)
{
    // Each stored session names the generation it was stored under; a renewal
    // that read a session and then a later generation would store its answer
    // over a sign-out.
    AuthState auth;
    std::atomic<bool> stop { false };
    std::thread churn([&] {
        while (!stop) {
            auto generation = auth.session_generation();
            // The email spells out the generation the session was stored under, so the reader can
            // check a snapshot's two halves against each other.
            auth.store_session_if_current(StoredSession { { "g" + std::to_string(generation), std::nullopt, "rt" }, std::nullopt }, generation);
            auth.clear_session();
        }
    });
    // Until enough snapshots found a session: on a loaded machine the churn
    // thread may not have run at all during a fixed number of looks.
    uint64_t paired = 0;
    for (uint64_t i = 0; paired < 1000 && i < 100'000'000; ++i) {
        if (i % 1024 == 0)
            std::this_thread::yield();
        auto [session, generation] = auth.session_snapshot();
        if (!session)
            continue;
        ++paired;
        ASSERT_EQ(session->credentials.email, "g" + std::to_string(generation));
    }
    stop = true;
    churn.join();
    // Without this count the test could pass having compared nothing.
    EXPECT_GE(paired, 1000u);
}
