#pragma once

// The JSON records exchanged with the account endpoints. Bodies are written
// compactly with their keys in byte order; answers are read by the strict
// reader (object or array form, fixed error texts).

#include "runtime/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

struct RefreshBody {
    std::string refresh_token;
    std::optional<std::string> geohash;
};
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
struct DeviceKeyBody {
    std::string public_key;
    std::string key_id;
    std::string signature;
};

// The written bytes of a plain JSON body; an error carries the writer's
// message (the client turns it into an invalid request).
Result<std::string> refresh_request_body(RefreshBody const&);
Result<std::string> login_request_body(LoginBody const&);
Result<std::string> register_request_body(RegisterBody const&);
Result<std::string> email_code_request_body(EmailCodeBody const&);
Result<std::string> password_reset_request_body(PasswordResetBody const&);
Result<std::string> email_request_body(EmailBody const&);
Result<std::string> ban_appeal_request_body(BanAppealBody const&);
Result<std::string> logout_request_body(LogoutBody const&);
Result<std::string> device_key_body(DeviceKeyBody const&);

struct SessionResponse {
    std::string profile_id;
    std::string access_token;
    std::string refresh_token;
    bool operator==(SessionResponse const&) const = default;
};
struct BanAppealResponse {
    std::string status;
    bool operator==(BanAppealResponse const&) const = default;
};
struct ChallengeResponse {
    std::string challenge;
    bool operator==(ChallengeResponse const&) const = default;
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

Result<SessionResponse, AnswerError> read_session_response(uint16_t status, std::string_view body);
Result<BanAppealResponse, AnswerError> read_ban_appeal_response(uint16_t status, std::string_view body);
Result<ChallengeResponse, AnswerError> read_challenge_response(uint16_t status, std::string_view body);

}
