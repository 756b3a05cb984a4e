/*
 * Maps each alternative of an AuthEvent to a page event at compile time. Three of them are emitted
 * on the host directly, while a session error goes through report_session_error.
 */
#include "src/api/auth_event_forwarder.h"

#include "src/api/session_recovery.h"

namespace tovix::api {

void forward_auth_event(SessionHost& host, AuthEvent const& event)
{
    std::visit(
        [&](auto const& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, auth_event::SessionExpired>) {
                nlohmann::ordered_json payload;
                payload["message"] = e.message;
                payload["unauthorized"] = true;
                payload["transient"] = false;
                host.emit("auth:session-error", payload);
            } else if constexpr (std::is_same_v<T, auth_event::Banned>) {
                host.emit("auth:banned", ban_info_json(e.ban));
            } else if constexpr (std::is_same_v<T, auth_event::SessionError>) {
                // Failure class 4 passes false, and any other class, including the default 0,
                // passes true.
                report_session_error(host, e.message, e.failure_class != 4);
            } else {
                // This branch takes whatever is not named above, so a new alternative would be
                // announced as "auth:session-ok" unless it gets its own branch.
                host.emit("auth:session-ok", nullptr);
            }
        },
        event);
}

}
