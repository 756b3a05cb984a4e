#pragma once

// The page's session state commands (auth_state, account_restriction,
// logout, set_session_email), the sign-in answer LoginResult, and the small
// session helpers the sign-in commands share. None of these sends a request
// to the service.

#include "runtime/result.h"
#include "src/state/app_error.h"
#include "src/api/restriction_payload.h"
#include "src/api/session_host.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovix::session {

struct LoginResult {
    std::string profile_id;
    std::optional<RestrictionPayload> restriction;
};

LoginResult build_login_result(SessionClient const&, SignInOutcome const&);
nlohmann::ordered_json serialize_login_result(LoginResult const&);
std::string login_result_json(LoginResult const&);

// The profile id as an unsigned 64-bit number: an optional "+", then digits only.
std::optional<uint64_t> parse_profile_number(std::string_view);

// The signed-in profile id as decimal text, or null.
nlohmann::json auth_state(SessionHost&);
nlohmann::ordered_json account_restriction(SessionHost&);
Result<nlohmann::json, AppError> logout(SessionHost&);
// Makes `session` the stored current session (none: deletes "session"),
// stores `device` as "device-info" (none: a new identity, drawn once the
// stored session is replaced) and starts the next client with both, as one
// step under the key store's records lock: no persistence of the replaced
// client and no other replacement can come in between. A failure to replace
// "session" (kind Auth) changes nothing.
Result<void, AppError> replace_current_session(SessionHost&, std::optional<storage::StoredSession> const&, std::optional<storage::DeviceInfo>);
Result<nlohmann::json, AppError> set_session_email(SessionHost&, std::string email);

// Persists the client's current session once (after sign-in commands).
void persist_current_session(SessionClient const&);
std::optional<std::string> current_profile_id(SessionClient const&);

std::pair<std::string_view, std::string_view> runtime_mode_name();

}
