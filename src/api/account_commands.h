#pragma once

// The page's account commands that talk to the service: token renewal, the
// ban agreement, password change and reset, e-mail confirmation, the ban
// appeal, sign-in and registration, the saved accounts and push tokens.
// Each body blocks on the service and the key store; the command layer runs
// it off the runtime's workers.

#include "runtime/result.h"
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

JsonAnswer refresh_token(SessionServices&);
JsonAnswer websocket_token(SessionServices&);
JsonAnswer accept_ban_agreement(SessionServices&);
JsonAnswer change_password(SessionServices&, std::string const& current_password, std::string const& new_password);

JsonAnswer confirm_email(SessionServices&, std::string_view email, std::string_view code);
JsonAnswer forgot_password(SessionServices&, std::string_view email);
JsonAnswer reset_password(SessionServices&, std::string_view email, std::string_view code, std::string const& password);
JsonAnswer submit_ban_appeal(SessionServices&, std::string_view email, std::string const& password, std::string_view description);

JsonAnswer list_saved_accounts();
JsonAnswer switch_account(SessionServices&, std::string const& profile_id);
JsonAnswer remove_saved_account(SessionServices&, std::string const& profile_id);
// Detached after a removal: ends the removed account's session at the
// service; a failure is only logged.
void end_removed_account_session(api::ApiClient, std::string refresh_token);

struct RegistrationArgs {
    std::string email;
    std::string password;
    int64_t birthday_ms { 0 };
    std::optional<std::string> push_token;
    std::optional<std::string> invite_code;
};

JsonAnswer login(SessionServices&, std::string const& email, std::string const& password, bool keep_device);
JsonAnswer create_account(SessionServices&, RegistrationArgs const&);
JsonAnswer registration_mode(SessionServices&);

// The day of a birthday given in milliseconds since the epoch, shifted by
// 12 hours, as "%Y-%m-%d"; none outside the supported calendar range.
std::optional<std::string> format_birthday(int64_t milliseconds);

struct PushTarget {
    std::string service; // "fcm", "apns" or "apns-sandbox"
    std::string token;
    bool operator==(PushTarget const&) const = default;
};
// Recognises the "apns:" forms of an already trimmed token.
PushTarget parse_push_token(std::string_view trimmed);

JsonAnswer sync_push_token(SessionServices&, std::string_view token);
JsonAnswer revoke_push_token(SessionServices&, std::string_view token);

}
