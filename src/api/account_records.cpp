/*
 * Builds the JSON request bodies of the account calls and reads the ban appeal answer. Each body
 * function lays out its record's fields as a JSON value and hands it to one shared writer, which
 * turns a library exception into an error result. In the other direction, the status is checked
 * before the body is parsed, and the decoded strings are then moved into the typed record by
 * position.
 */
#include "src/api/account_records.h"

#include "tovix-api/src/json/string_record.h"

#include <array>
#include <nlohmann/json.hpp>

namespace tovix::session {

namespace {

// nlohmann's default object keeps its members in a std::map, so the keys
// come out in byte order whatever order they are set in.
Result<std::string> write_body(nlohmann::json const& body)
{
    // dump() throws on a string that is not valid UTF-8, so text typed by the user can fail here;
    // catching it keeps the exception from leaving the body functions.
    try {
        return body.dump();
    } catch (nlohmann::json::exception const& error) {
        return fail(Error::invalid_argument(error.what()));
    }
}

// An absent value still yields a JSON null, so its key stays in the body.
nlohmann::json or_null(std::optional<std::string> const& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template<size_t N>
Result<std::vector<std::string>, AnswerError> read_answer(uint16_t status, std::string_view body, std::string_view name,
    std::array<std::string_view, N> const& fields, std::string_view length_expectation)
{
    // A refused status returns before the body is looked at: 204 goes on to the reader, 302 ends
    // here with an empty message.
    if (status < 200 || status > 299)
        return fail(AnswerError { AnswerError::Kind::Status, status, {} });
    auto values = api::read_string_record(body, { name, fields, length_expectation });
    if (!values)
        return fail(AnswerError { AnswerError::Kind::Malformed, status, values.error() });
    return std::move(*values);
}

constexpr std::array<std::string_view, 1> appeal_fields { "status" };

}

Result<std::string> login_request_body(LoginBody const& body)
{
    // With email "a", password "b" and no geohash this writes
    // {"email":"a","geohash":null,"password":"b"}.
    return write_body({ { "email", body.email }, { "password", body.password }, { "geohash", or_null(body.geohash) } });
}

Result<std::string> register_request_body(RegisterBody const& body)
{
    nlohmann::json json { { "email", body.email }, { "password", body.password }, { "birthday", body.birthday },
        { "marketingOptIn", body.marketing_opt_in } };
    // Unlike the geohash at login, an absent invite code or push token leaves its key out
    // altogether.
    if (body.invite_code)
        json["inviteCode"] = *body.invite_code;
    if (body.push_token)
        json["pushToken"] = *body.push_token;
    return write_body(json);
}

Result<std::string> email_code_request_body(EmailCodeBody const& body)
{
    return write_body({ { "email", body.email }, { "code", body.code } });
}

Result<std::string> password_reset_request_body(PasswordResetBody const& body)
{
    return write_body({ { "email", body.email }, { "code", body.code }, { "password", body.password } });
}

Result<std::string> email_request_body(EmailBody const& body) { return write_body({ { "email", body.email } }); }

Result<std::string> ban_appeal_request_body(BanAppealBody const& body)
{
    return write_body({ { "email", body.email }, { "password", body.password }, { "description", body.description } });
}

Result<std::string> logout_request_body(LogoutBody const& body) { return write_body({ { "refreshToken", body.refresh_token } }); }

Result<BanAppealResponse, AnswerError> read_ban_appeal_response(uint16_t status, std::string_view body)
{
    // The values follow the order of appeal_fields, so index 0 is the status; a field added there
    // needs its own index here.
    auto values = TRY(read_answer(status, body, "struct BanAppealResponse", appeal_fields, "struct BanAppealResponse with 1 element"));
    return BanAppealResponse { std::move(values[0]) };
}

}
