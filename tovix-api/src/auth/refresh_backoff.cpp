/*
 * Decides when a token renewal may be tried again and whether a stored token still has enough life
 * left. A failure recorded by record_refresh_failure sets the deadline that refresh_blocked later
 * compares with the caller's clock, and note_activity_change lifts it. Retry deadlines use the
 * monotonic clock, token expiry uses wall-clock seconds, and the two must not be mixed.
 */
#include "tovix-api/src/auth/refresh_backoff.h"

#include <algorithm>
#include <limits>

namespace tovix::api {

std::chrono::seconds refresh_delay(uint32_t failures_before)
{
    static constexpr std::chrono::seconds table[] = { std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60) };
    // The index stops at the last entry: 0 failures give 5 s, 2 give 30 s, 3 or more give 60 s.
    return table[std::min<uint32_t>(failures_before, 3)];
}

void record_refresh_failure(RefreshBackoff& backoff, ApiError const& error, MonotonicTime now)
{
    // The delay uses the count before the increment, so the first failure waits 5 s rather than
    // 15.
    backoff.retry_at = now + refresh_delay(backoff.failures);
    // Stops at the maximum, since wrapping to 0 would bring back the shortest wait.
    if (backoff.failures != std::numeric_limits<uint32_t>::max())
        ++backoff.failures;
    // Assigned on every failure, so a later failure of another kind clears the flag.
    backoff.client_outdated = error.kind() == ApiError::Kind::Api && error.code() == "client_outdated";
}

bool refresh_blocked(RefreshBackoff const& backoff, MonotonicTime now)
{
    // This block has no deadline, and a change of activity does not lift it.
    if (backoff.client_outdated)
        return true;
    return backoff.retry_at && now < *backoff.retry_at;
}

void note_activity_change(RefreshBackoff& backoff, bool was_active, bool now_active)
{
    if (now_active && !was_active) {
        backoff.failures = 0;
        backoff.retry_at.reset();
    }
}

bool session_is_fresh(StoredSession const& session, uint64_t now_seconds)
{
    // With expires_at 1000 the token is fresh at 940 and no longer at 941.
    return session.token && session.token->expires_at >= now_seconds + 60;
}

uint64_t wall_clock_seconds()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0; casting the negative count would give a huge time.
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

uint8_t session_error_class(ApiError const& error)
{
    switch (error.kind()) {
    case ApiError::Kind::Http:
    case ApiError::Kind::Connect:
    case ApiError::Kind::Timeout:
        return 0;
    case ApiError::Kind::Blocked:
        return 1;
    case ApiError::Kind::RateLimited:
        return 2;
    case ApiError::Kind::Api:
        return 3;
    default:
        return 4;
    }
}

bool same_account(std::optional<std::string> const& before, std::optional<std::string> const& after)
{
    return before == after;
}

}
