#pragma once

// Bookkeeping of failed token renewals and the freshness rule of the access
// token. Pure functions of the record and "now", so the waits (5, 15, 30,
// 60 s) run on whatever clock the caller drives.

#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/rest/api_error.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovix::api {

using MonotonicTime = std::chrono::steady_clock::time_point;

struct RefreshBackoff {
    std::optional<MonotonicTime> retry_at;
    uint32_t failures { 0 };
    bool error_announced { false };
    bool client_outdated { false };

    bool operator==(RefreshBackoff const&) const = default;
};

// The wait after a failure, by the failure count before it: 5, 15, 30, then 60 s.
std::chrono::seconds refresh_delay(uint32_t failures_before);

void record_refresh_failure(RefreshBackoff&, ApiError const&, MonotonicTime now);
bool refresh_blocked(RefreshBackoff const&, MonotonicTime now);
// Becoming active after being inactive forgets the waiting, not the flags.
void note_activity_change(RefreshBackoff&, bool was_active, bool now_active);

// Fresh when the session has an access token that expires no sooner than now + 60 s.
bool session_is_fresh(StoredSession const&, uint64_t now_seconds);
uint64_t wall_clock_seconds();

// The class a SessionError event carries: Http, Connect, Timeout 0; Blocked 1;
// RateLimited 2; Api 3; others 4.
uint8_t session_error_class(ApiError const&);

// Whether two snapshots belong to the same account (both absent, or equal).
bool same_account(std::optional<std::string> const& before, std::optional<std::string> const& after);

}
