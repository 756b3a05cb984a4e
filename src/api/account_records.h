#pragma once

// The JSON records exchanged with the account endpoints by the session
// commands (the token refresh, device-key and session answer records are the
// service client's). Bodies are written compactly with their keys in byte
// order; answers are read by the strict reader (object or array form, fixed
// error texts).

#include "runtime/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::session {

struct LoginBody {
    std::string email;
    std::string password;
    std::optional<std::string> geohash;
};
struct RegisterBody {
    std::string email;
    std::string password;
    std::string birthday; // %Y-%m-%d
    bool marketing_opt_in { false };
    std::optional<std::string> invite_code;
    std::optional<std::string> push_token;
};
struct EmailCodeBody {
    std::string email;
    std::string code;
};
struct PasswordResetBody {
    std::string email;
    std::string code;
    std::string password;
};
struct EmailBody {
    std::string email;
};
struct BanAppealBody {
    std::string email;
    std::string password;
    std::string description;
};
struct LogoutBody {
    std::string refresh_token;
};

// The written bytes of a plain JSON body; an error carries the writer's
// message (the client turns it into an invalid request).
Result<std::string> login_request_body(LoginBody const&);
Result<std::string> register_request_body(RegisterBody const&);
Result<std::string> email_code_request_body(EmailCodeBody const&);
Result<std::string> password_reset_request_body(PasswordResetBody const&);
Result<std::string> email_request_body(EmailBody const&);
Result<std::string> ban_appeal_request_body(BanAppealBody const&);
Result<std::string> logout_request_body(LogoutBody const&);

struct BanAppealResponse {
    std::string status;
    bool operator==(BanAppealResponse const&) const = default;
};

// Why an answer gave no record: a status outside 200..299 (the client maps
// it with the body to its own error), or a body that does not decode (an
// HTTP error with the reader's message).
struct AnswerError {
    enum class Kind {
        Status,
        Malformed,
    };
    Kind kind;
    uint16_t status { 0 };
    std::string message;
    bool operator==(AnswerError const&) const = default;
};

Result<BanAppealResponse, AnswerError> read_ban_appeal_response(uint16_t status, std::string_view body);

}
