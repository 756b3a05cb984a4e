#pragma once

// Quiet recovery from a failed session renewal. A failure that retrying
// cannot cure goes to the page at once as "auth:session-error"; any other
// starts one background recovery (at most one in the process) that waits
// 1.5 s, then tries to renew after pauses of 0, 4 and 12 s, and ends with one
// outcome for the page.

#include "src/api/app_error.h"
#include "src/api/session_host.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tovix::api {

namespace recovery {
struct Failed {
    std::string message;
    bool unauthorized { false };
    bool transient { false };
    bool operator==(Failed const&) const = default;
};
struct UnsupportedVersion {
    std::string code;
    std::string message;
    bool operator==(UnsupportedVersion const&) const = default;
};
struct Retry {
    AppError error;
    bool operator==(Retry const&) const = default;
};
}

// None (nothing to tell the page), a failure, a ban or an outdated client.
using RecoveryOutcome = std::variant<std::monostate, recovery::Failed, BanInfo, recovery::UnsupportedVersion>;

inline constexpr std::chrono::milliseconds recovery_first_wait { 1500 };
inline constexpr std::chrono::milliseconds recovery_pauses[] { std::chrono::milliseconds(0), std::chrono::milliseconds(4000), std::chrono::milliseconds(12000) };

// A final outcome, or the error to retry after.
std::variant<RecoveryOutcome, recovery::Retry> classify_recovery_error(AppError const&);

bool session_needs_refresh(SessionClient const&, uint64_t unix_now);

// Called for every SessionError the client announces.
void report_session_error(SessionHost&, std::string const& message, bool retryable);

// The recovery itself; runs detached and emits its outcome.
void session_recovery_task(SessionHost&, std::shared_ptr<SessionClient>);
RecoveryOutcome run_session_recovery(SessionClient&, Clock&);

// Whether a recovery is running (for tests and diagnostics).
bool recovery_in_progress();

}
