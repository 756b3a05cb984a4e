/*
 * Turns a failed renewal into at most one event for the page. A retryable error claims a
 * process-wide flag and hands the client to a detached task, which renews until it succeeds, meets
 * a final error or runs out of pauses. The task then releases the flag and emits the outcome, so
 * whoever claims the flag must also get the task to run.
 */
#include "src/api/session_recovery.h"

#include <atomic>

namespace tovix::api {

namespace {

// The only state shared between recoveries.
std::atomic<bool> s_recovery_in_progress { false };

nlohmann::ordered_json session_error_payload(std::string const& message, bool unauthorized, bool transient)
{
    nlohmann::ordered_json payload;
    payload["message"] = message;
    payload["unauthorized"] = unauthorized;
    payload["transient"] = transient;
    return payload;
}

}

bool recovery_in_progress() { return s_recovery_in_progress.load(); }

std::variant<RecoveryOutcome, recovery::Retry> classify_recovery_error(AppError const& error)
{
    using Kind = AppError::Kind;
    switch (error.kind) {
    case Kind::NotSignedIn:
    case Kind::Unauthorized:
        // Unauthorized and not transient: another attempt with the same session would not help.
        return RecoveryOutcome { recovery::Failed { fmt_app_error(error), true, false } };
    case Kind::Api:
        // Only this code is final; other Api errors leave the switch and are retried.
        if (error.code == "client_outdated")
            return RecoveryOutcome { recovery::UnsupportedVersion { error.code, error.message } };
        break;
    case Kind::Banned:
        // A ban without details still ends the recovery as a ban, with default BanInfo.
        return RecoveryOutcome { error.ban.value_or(BanInfo {}) };
    case Kind::SessionCleared:
        // The empty outcome: with the session gone, the recovery stops and the page gets no event.
        return RecoveryOutcome {};
    default:
        break;
    }
    return recovery::Retry { error };
}

bool session_needs_refresh(SessionClient const& client, uint64_t unix_now)
{
    auto session = client.current_session();
    if (!session)
        return false;
    if (!session->token)
        return true;
    // Counts as due 60 seconds early: at 1000, a token expiring at 1059 is renewed and one
    // expiring at 1060 is not.
    return session->token->expires_at < unix_now + 60;
}

RecoveryOutcome run_session_recovery(SessionClient& client, Clock& clock)
{
    // With the first pause being 0, attempts start about 1.5, 5.5 and 17.5 seconds in, plus the
    // time the renewals take.
    clock.sleep_for(recovery_first_wait);
    std::optional<AppError> last_error;
    for (auto pause : recovery_pauses) {
        clock.sleep_for(pause);
        // Checked again after each pause, because the application may have gone inactive or the
        // token been renewed meanwhile; both end quietly.
        if (!client.active())
            return {};
        if (!session_needs_refresh(client, clock.unix_now()))
            return {};
        auto renewed = client.refresh_now();
        if (renewed)
            return {};
        auto classified = classify_recovery_error(renewed.error());
        if (auto* outcome = std::get_if<RecoveryOutcome>(&classified))
            return *outcome;
        last_error = std::get<recovery::Retry>(classified).error;
    }
    // Reached only when each attempt ended in Retry, so last_error is set as long as
    // recovery_pauses is not empty.
    return recovery::Failed { fmt_app_error(*last_error), false, true };
}

void session_recovery_task(SessionHost& host, std::shared_ptr<SessionClient> client)
{
    auto outcome = run_session_recovery(*client, host.clock());
    // Released before the event goes out, so an error reported from then on can start a new
    // recovery.
    s_recovery_in_progress.exchange(false);
    std::visit(
        [&](auto const& result) {
            using T = std::decay_t<decltype(result)>;
            if constexpr (std::is_same_v<T, recovery::Failed>) {
                host.emit("auth:session-error", session_error_payload(result.message, result.unauthorized, result.transient));
            } else if constexpr (std::is_same_v<T, BanInfo>) {
                host.emit("auth:banned", ban_info_json(result));
            } else if constexpr (std::is_same_v<T, recovery::UnsupportedVersion>) {
                nlohmann::ordered_json payload;
                payload["code"] = result.code;
                payload["message"] = result.message;
                host.emit("auth:unsupported-version", payload);
            }
        },
        outcome);
}

void report_session_error(SessionHost& host, std::string const& message, bool retryable)
{
    if (!retryable) {
        host.emit("auth:session-error", session_error_payload(message, false, false));
        return;
    }
    // Looked up before the flag is claimed: returning afterwards would leave it set and block
    // later recoveries.
    auto client = host.client();
    if (!client)
        return;
    bool expected = false;
    // Of several simultaneous reports one wins the exchange; the others are dropped, as the
    // running recovery covers them.
    if (!s_recovery_in_progress.compare_exchange_strong(expected, true))
        return;
    // The task shares ownership of this client, even if another is installed meanwhile, but only
    // refers to the host, which must outlive it.
    host.spawn_detached([&host, client = std::move(client)]() mutable { session_recovery_task(host, std::move(client)); });
}

}
