#pragma once

// The page's account commands that talk to the service: token renewal, the
// ban agreement, password change and reset, e-mail confirmation, the ban
// appeal, sign-in and registration, the saved accounts and push tokens.
// The commands that talk to the service are runtime tasks: no thread waits
// while a request is in flight, and their key-store steps run on the
// blocking pool. The saved-account commands only touch the key store and
// block; the command layer runs them off the runtime's workers.

#include "runtime/result.h"
#include "runtime/task.h"
#include "src/api/session_services.h"
#include "src/state/app_error.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::session {

// Answers keep their members in the order written.
using JsonAnswer = Result<nlohmann::ordered_json, AppError>;

Task<JsonAnswer> refresh_token(SessionServices&);
Task<JsonAnswer> websocket_token(SessionServices&);
Task<JsonAnswer> accept_ban_agreement(SessionServices&);
Task<JsonAnswer> change_password(SessionServices&, std::string current_password, std::string new_password);

Task<JsonAnswer> confirm_email(SessionServices&, std::string email, std::string code);
Task<JsonAnswer> forgot_password(SessionServices&, std::string email);
Task<JsonAnswer> reset_password(SessionServices&, std::string email, std::string code, std::string password);
Task<JsonAnswer> submit_ban_appeal(SessionServices&, std::string email, std::string password, std::string description);

// A key-store failure as the page sees it: an authentication error.
AppError storage_error(Error const&);

JsonAnswer list_saved_accounts();
JsonAnswer switch_account(SessionServices&, std::string const& profile_id);
JsonAnswer remove_saved_account(SessionServices&, std::string const& profile_id);
// Detached after a removal: ends the removed account's session at the
// service; a failure is only logged.
Task<void> end_removed_account_session(api::ApiClient, std::string refresh_token);

struct RegistrationArgs {
    std::string email;
    std::string password;
    int64_t birthday_ms { 0 };
    std::optional<std::string> push_token;
    std::optional<std::string> invite_code;
};

Task<JsonAnswer> login(SessionServices&, std::string email, std::string password, bool keep_device);
Task<JsonAnswer> create_account(SessionServices&, RegistrationArgs);
Task<JsonAnswer> registration_mode(SessionServices&);

struct PushTarget {
    std::string service; // "fcm", "apns" or "apns-sandbox"
    std::string token;
    bool operator==(PushTarget const&) const = default;
};
// Recognises the "apns:" forms of an already trimmed token.
PushTarget parse_push_token(std::string_view trimmed);

Task<JsonAnswer> sync_push_token(SessionServices&, std::string token);
Task<JsonAnswer> revoke_push_token(SessionServices&, std::string token);

}
