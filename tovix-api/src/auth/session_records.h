/*
 * Holds the data passed from a session answer to the stored session: SessionResponse carries the
 * raw strings, JwtClaims what the access token says, and DecodedSession the two results made from
 * both. A restriction found in the claims is held twice, in LoginResult for the caller and in
 * StoredToken beside the token it came from.
 */
#pragma once

// The service's session answer, the access token's claims, and the session
// record the session holder keeps.

#include "tovix-api/src/rest/api_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovix::api {

struct SessionResponse {
    std::string profile_id;
    std::string access_token;
    std::string refresh_token;
};

// In the JSON the email sits beside the session fields, not around a nested session object.
struct GoogleSessionResponse {
    SessionResponse session;
    std::string email;
};

struct BanDetails {
    // Absent differs from zero: no expiry was given.
    std::optional<int64_t> expiry_time;
    std::optional<std::string> reason;
    std::optional<std::string> sub_reason;
    bool is_automated { false };

    bool operator==(BanDetails const&) const = default;
};

struct JwtClaims {
    // Seconds since the Unix epoch, as JWT defines it.
    uint64_t exp { 0 };
    std::optional<std::string> restriction;
    std::optional<std::string> restriction_reason;
    std::optional<BanDetails> ban_details;
};

// Other also covers a missing or unknown reason.
enum class VerificationRegion : uint8_t { Uk, Br, Au, Us, Other };

struct AgeVerification {
    VerificationRegion region { VerificationRegion::Other };
    std::string reason;
    bool operator==(AgeVerification const&) const = default;
};
struct TimedBan {
    BanDetails details;
    bool operator==(TimedBan const&) const = default;
};
struct TrustVendorRejected {
    bool operator==(TrustVendorRejected const&) const = default;
};
// Holds the restriction claim's text when its kind is not one of the known ones.
struct OtherRestriction {
    std::string text;
    bool operator==(OtherRestriction const&) const = default;
};

// Variants in their stored order.
using Restriction = std::variant<AgeVerification, TimedBan, TrustVendorRejected, OtherRestriction>;

struct LoginResult {
    std::string profile_id;
    std::optional<Restriction> restriction;
};

struct Credentials {
    std::string email;
    // Set in every session made by decode_session_claims; optional for records from elsewhere.
    std::optional<std::string> profile_id;
    // The refresh token.
    std::string auth_token;
    bool operator==(Credentials const&) const = default;
};

struct StoredToken {
    // The access token.
    std::string session_id;
    uint64_t expires_at { 0 };
    std::optional<Restriction> restriction;
    bool operator==(StoredToken const&) const = default;
};

struct StoredSession {
    Credentials credentials;
    // Without a token the credentials can still be held, but session_is_fresh answers false.
    std::optional<StoredToken> token;
    bool operator==(StoredSession const&) const = default;
};

struct DecodedSession {
    StoredSession session;
    LoginResult login;
};

// Readers of the service's JSON; errors carry the reader's message.
std::expected<SessionResponse, std::string> read_session_response(std::string_view json);
std::expected<GoogleSessionResponse, std::string> read_google_session_response(std::string_view json);
std::expected<JwtClaims, std::string> read_jwt_claims(std::string_view json);

// The claims of a JWT, signature unchecked; Auth "JWT decode failed: ..." on failure.
ApiResult<JwtClaims> decode_jwt_claims(std::string_view token);

// Empty only when the claims carry no restriction; an unknown kind still gives a value.
std::optional<Restriction> restriction_from_claims(JwtClaims const&);

// Takes the response by value because its strings are moved into the result.
ApiResult<DecodedSession> decode_session_claims(SessionResponse response, std::string_view email);
ApiResult<DecodedSession> decode_google_session(uint16_t status, std::string_view body);

}
