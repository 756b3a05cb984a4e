/*
 * Turns the service's session JSON and the access token inside it into the records the client
 * keeps. decode_google_session checks the status, reads the body and hands the session to
 * decode_session_claims, which decodes the token, derives any restriction and fills both the login
 * result and the stored session. The JSON readers report plain strings; the decoding functions
 * wrap them as ApiError, Http for an unreadable body and Auth for an unreadable token. The first
 * failure ends the whole decode, so no partly filled record gets out.
 */
#include "tovix-api/src/auth/session_records.h"

#include "tovix-api/src/json/strict_json.h"
#include "tovix-api/src/json/string_record.h"
#include "tovix-api/src/signing/base64url.h"

#include <algorithm>
#include <array>

namespace tovix::api {

namespace {

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves the value into the target. It therefore works only in functions whose return type accepts
// that error, and the do/while makes it a single statement.
#define READ_OR_FAIL(target, expression)            \
    do {                                            \
        auto _read = (expression);                  \
        if (!_read)                                 \
            return std::unexpected(_read.error());  \
        target = std::move(*_read);                 \
    } while (0)

// Takes an already opened reader because the Google answer holds these three fields in the same
// object as "email".
std::expected<SessionResponse, std::string> session_from(RecordReader const& reader)
{
    SessionResponse response;
    READ_OR_FAIL(response.profile_id, reader.required_string("profileId"));
    READ_OR_FAIL(response.access_token, reader.required_string("accessToken"));
    READ_OR_FAIL(response.refresh_token, reader.required_string("refreshToken"));
    return response;
}

std::expected<BanDetails, std::string> ban_details_from(nlohmann::json const& value)
{
    auto reader = RecordReader::open(value, "struct BanDetails");
    if (!reader)
        return std::unexpected(reader.error());
    BanDetails details;
    READ_OR_FAIL(details.expiry_time, reader->optional_i64("expiryTime"));
    READ_OR_FAIL(details.reason, reader->optional_string("reason"));
    READ_OR_FAIL(details.sub_reason, reader->optional_string("subReason"));
    READ_OR_FAIL(details.is_automated, reader->bool_or("isAutomated", false));
    return details;
}

std::expected<JwtClaims, std::string> claims_from(nlohmann::json const& value)
{
    auto reader = RecordReader::open(value, "struct JwtClaims");
    if (!reader)
        return std::unexpected(reader.error());
    JwtClaims claims;
    // The one claim that must be present; without an expiry the token is refused.
    READ_OR_FAIL(claims.exp, reader->required_u64("exp"));
    READ_OR_FAIL(claims.restriction, reader->optional_string("restriction"));
    READ_OR_FAIL(claims.restriction_reason, reader->optional_string("restrictionReason"));
    nlohmann::json const* ban = nullptr;
    READ_OR_FAIL(ban, reader->optional_value("banDetails"));
    // A null pointer leaves ban_details absent, while a present object that cannot be read fails
    // all the claims.
    if (ban) {
        auto details = ban_details_from(*ban);
        if (!details)
            return std::unexpected(details.error());
        claims.ban_details = std::move(*details);
    }
    return claims;
}

ApiError jwt_error(std::string const& message)
{
    return ApiError::auth("JWT decode failed: " + message);
}

constexpr std::array<std::string_view, 12> s_allowed_algorithms {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"
};

}

std::expected<SessionResponse, std::string> read_session_response(std::string_view json)
{
    // The order is binding: the values come back by position and fill SessionResponse in its
    // member order. Swapping two names would swap the tokens without any error.
    static constexpr std::array<std::string_view, 3> fields { "profileId", "accessToken", "refreshToken" };
    auto values = read_string_record(json, { "struct SessionResponse", fields, "struct SessionResponse with 3 elements" });
    if (!values)
        return std::unexpected(values.error());
    return SessionResponse { std::move((*values)[0]), std::move((*values)[1]), std::move((*values)[2]) };
}

std::expected<GoogleSessionResponse, std::string> read_google_session_response(std::string_view json)
{
    auto value = parse_strict_json(json);
    if (!value)
        return std::unexpected(value.error());
    auto reader = RecordReader::open(*value, "struct GoogleSessionResponse");
    if (!reader)
        return std::unexpected(reader.error());
    GoogleSessionResponse response;
    READ_OR_FAIL(response.session, session_from(*reader));
    READ_OR_FAIL(response.email, reader->required_string("email"));
    return response;
}

std::expected<JwtClaims, std::string> read_jwt_claims(std::string_view json)
{
    auto value = parse_strict_json(json);
    if (!value)
        return std::unexpected(value.error());
    return claims_from(*value);
}

ApiResult<JwtClaims> decode_jwt_claims(std::string_view token)
{
    size_t last = token.rfind('.');
    // Besides a missing dot, this refuses a dot at position 0, where last - 1 below would wrap
    // around and make the second search start from the end again.
    if (last == std::string_view::npos || last == 0)
        return std::unexpected(jwt_error("the token has no payload segment"));
    size_t second = token.rfind('.', last - 1);
    if (second == std::string_view::npos)
        return std::unexpected(jwt_error("the token has no header segment"));
    // The split works from the right: in "aa.bbb.c" last is 6 and second is 2, so the header is
    // "aa" and the payload "bbb", 6 - 2 - 1 = 3 characters. The text after the last dot is not
    // read.
    std::string_view header_text = token.substr(0, second);
    std::string_view payload_text = token.substr(second + 1, last - second - 1);

    // The header must decode fully before the payload is looked at, so when both are bad the error
    // is about the header.
    auto header_bytes = base64url_decode(header_text);
    if (!header_bytes)
        return std::unexpected(jwt_error("the header is not base64url without padding"));
    auto header = parse_strict_json(*header_bytes);
    if (!header)
        return std::unexpected(jwt_error("the header is not JSON: " + header.error()));
    auto header_reader = RecordReader::open(*header, "struct Header");
    if (!header_reader)
        return std::unexpected(jwt_error(header_reader.error()));
    auto algorithm = header_reader->required_string("alg");
    if (!algorithm)
        return std::unexpected(jwt_error(algorithm.error()));
    // The match is exact and case-sensitive; "none" or "hs256" is refused.
    if (std::ranges::find(s_allowed_algorithms, *algorithm) == s_allowed_algorithms.end())
        return std::unexpected(jwt_error("unknown variant `" + *algorithm + "` for the algorithm"));

    auto payload_bytes = base64url_decode(payload_text);
    if (!payload_bytes)
        return std::unexpected(jwt_error("the payload is not base64url without padding"));
    auto claims = read_jwt_claims(*payload_bytes);
    if (!claims)
        return std::unexpected(jwt_error(claims.error()));
    return std::move(*claims);
}

// Maps the restriction claim to one of four variants. The reason claim is used only for age
// restrictions and the ban details only for timed bans.
std::optional<Restriction> restriction_from_claims(JwtClaims const& claims)
{
    if (!claims.restriction)
        return std::nullopt;
    auto const& kind = *claims.restriction;
    // A timed ban without details is still a ban: the details are then empty and is_automated is
    // false.
    if (kind == "TIMED_BAN")
        return TimedBan { claims.ban_details.value_or(BanDetails {}) };
    if (kind == "AGE_RESTRICTED") {
        // The text is kept beside the region, so an unknown reason maps to Other without being
        // lost. "BR_VERIFICATION_REQUIRED" gives Br plus that text; an absent reason gives Other
        // and an empty text.
        std::string reason = claims.restriction_reason.value_or("");
        VerificationRegion region = VerificationRegion::Other;
        if (reason == "UK_VERIFICATION_REQUIRED") region = VerificationRegion::Uk;
        else if (reason == "BR_VERIFICATION_REQUIRED") region = VerificationRegion::Br;
        else if (reason == "AU_VERIFICATION_REQUIRED") region = VerificationRegion::Au;
        else if (reason == "US_VERIFICATION_REQUIRED") region = VerificationRegion::Us;
        return AgeVerification { region, std::move(reason) };
    }
    if (kind == "TRUST_VENDOR_REJECTED")
        return TrustVendorRejected {};
    // An unknown kind still counts as a restriction and keeps its text, rather than passing as
    // unrestricted.
    return OtherRestriction { kind };
}

ApiResult<DecodedSession> decode_session_claims(SessionResponse response, std::string_view email)
{
    auto claims = decode_jwt_claims(response.access_token);
    if (!claims)
        return std::unexpected(claims.error());
    auto restriction = restriction_from_claims(*claims);
    DecodedSession decoded;
    // The login result must be filled first: it copies the profile id and the restriction, which
    // the next two statements move away.
    decoded.login = LoginResult { response.profile_id, restriction };
    decoded.session.credentials = Credentials { std::string(email), std::move(response.profile_id), std::move(response.refresh_token) };
    // The exp claim becomes expires_at unchanged, in the unit session_is_fresh compares.
    decoded.session.token = StoredToken { std::move(response.access_token), claims->exp, std::move(restriction) };
    return decoded;
}

ApiResult<DecodedSession> decode_google_session(uint16_t status, std::string_view body)
{
    // Outside 200 to 299 the body is read as an error answer, never as a session.
    if (status < 200 || status > 299)
        return std::unexpected(map_error_response(body, status));
    auto response = read_google_session_response(body);
    if (!response)
        return std::unexpected(ApiError::http(response.error()));
    // Only the session member is moved; the email stays in the local response, which outlives the
    // call that views it.
    return decode_session_claims(std::move(response->session), response->email);
}

}
