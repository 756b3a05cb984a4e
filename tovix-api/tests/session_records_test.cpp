/*
 * Checks how a sign-in answer becomes a stored session. The answer is read into a SessionResponse,
 * the claims of its access token are decoded, and the two together give the StoredSession and the
 * login result. The tests follow those stages, first on tokens alone, then on whole answers, and
 * end with the base64url decoder that the token segments rely on. Error texts are compared in
 * full, so a change in wording fails here too.
 */
#include "tovix-api/src/auth/session_records.h"
#include "tovix-api/src/signing/base64url.h"

#include <gtest/gtest.h>

using namespace tovix::api;

namespace {

// Encodes header and payload but appends the signature text as it is. No key is involved: decoding
// reads the claims without verifying the signature, so "sig" or nothing at all will do.
std::string token(std::string_view payload, std::string_view header = R"({"alg":"HS256","typ":"JWT"})", std::string_view signature = "sig")
{
    return base64url_encode(header) + "." + base64url_encode(payload) + "." + std::string(signature);
}

// Folds success and failure into one string, so that a table needs a single outcome column.
std::string decode_error(std::string const& jwt)
{
    auto claims = decode_jwt_claims(jwt);
    return claims ? "ok" : claims.error().display();
}

}

TEST(JwtClaims, TokensThatDecodeAndTokensThatDoNot)
{
    // This payload is 9 bytes and encodes to exactly 12 characters, so the added "==" is surplus
    // by any reading.
    std::string padded_payload = base64url_encode(std::string_view(R"({"exp":1})")) + "==";
    struct Case {
        char const* name;
        std::string jwt;
        std::string outcome;
    };
    // The token is split from its last dot backwards, which explains some of the messages. With
    // one dot, the last part is taken as the signature and the first as the payload, leaving no
    // header. With an extra dot in front, "a." becomes part of the header, which then fails to
    // decode. A repeated claim is an error only when the decoder knows its name.
    Case const cases[] = {
        { "only exp", token(R"({"exp":1700000000,"sub":"p","iat":1})"), "ok" },
        { "empty signature", token(R"({"exp":5})", R"({"alg":"ES256"})", ""), "ok" },
        { "exp in the past is fine", token(R"({"exp":0})"), "ok" },
        { "one dot", base64url_encode(std::string_view(R"({"alg":"HS256"})")) + "." + base64url_encode(std::string_view(R"({"exp":1})")),
            "auth error: JWT decode failed: the token has no header segment" },
        { "no dot", "abc", "auth error: JWT decode failed: the token has no payload segment" },
        { "padded payload", base64url_encode(std::string_view(R"({"alg":"HS256"})")) + "." + padded_payload + ".s",
            "auth error: JWT decode failed: the payload is not base64url without padding" },
        { "unknown alg", token(R"({"exp":1})", R"({"alg":"none"})"), "auth error: JWT decode failed: unknown variant `none` for the algorithm" },
        { "header with a dot", "a." + token(R"({"exp":1})"), "auth error: JWT decode failed: the header is not base64url without padding" },
        { "missing exp", token(R"({"sub":"x"})"), "auth error: JWT decode failed: missing field `exp`" },
        { "negative exp", token(R"({"exp":-1})"), "auth error: JWT decode failed: invalid value: integer `-1`, expected u64" },
        { "duplicate exp", token(R"({"exp":1,"exp":2})"), "auth error: JWT decode failed: duplicate field `exp`" },
        { "duplicate unknown claim is skipped", token(R"({"exp":1,"x":1,"x":2})"), "ok" },
        { "payload not an object", token("[1]"), "auth error: JWT decode failed: invalid type: sequence, expected struct JwtClaims" },
        { "isAutomated null", token(R"({"exp":1,"banDetails":{"isAutomated":null}})"),
            "auth error: JWT decode failed: invalid type: null, expected a boolean" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_error(c.jwt), c.outcome) << c.name;
}

TEST(JwtClaims, RestrictionTable)
{
    struct Case {
        char const* claims;
        std::optional<Restriction> restriction;
    };
    // Names match by exact case, so "timed_ban" becomes an OtherRestriction and its ban details
    // are dropped. An unknown age reason keeps its text under the region Other, and a missing one
    // becomes an empty text. An empty restriction is still a restriction, unlike an absent one.
    Case const cases[] = {
        { R"({"exp":1})", std::nullopt },
        { R"({"exp":1,"restriction":"AGE_RESTRICTED","restrictionReason":"US_VERIFICATION_REQUIRED"})",
            AgeVerification { VerificationRegion::Us, "US_VERIFICATION_REQUIRED" } },
        { R"({"exp":1,"restriction":"AGE_RESTRICTED","restrictionReason":"UK_VERIFICATION_REQUIRED"})",
            AgeVerification { VerificationRegion::Uk, "UK_VERIFICATION_REQUIRED" } },
        { R"({"exp":1,"restriction":"AGE_RESTRICTED","restrictionReason":"FR"})", AgeVerification { VerificationRegion::Other, "FR" } },
        { R"({"exp":1,"restriction":"AGE_RESTRICTED"})", AgeVerification { VerificationRegion::Other, "" } },
        { R"({"exp":1,"restriction":"TIMED_BAN"})", TimedBan { BanDetails {} } },
        { R"({"exp":1,"restriction":"TIMED_BAN","banDetails":{"expiryTime":null,"reason":"spam","isAutomated":true}})",
            TimedBan { BanDetails { std::nullopt, "spam", std::nullopt, true } } },
        { R"({"exp":1,"restriction":"TIMED_BAN","banDetails":{"expiryTime":-5}})", TimedBan { BanDetails { -5, std::nullopt, std::nullopt, false } } },
        { R"({"exp":1,"restriction":"timed_ban","banDetails":{"reason":"x"}})", OtherRestriction { "timed_ban" } },
        { R"({"exp":1,"restriction":"TRUST_VENDOR_REJECTED"})", TrustVendorRejected {} },
        { R"({"exp":1,"restriction":""})", OtherRestriction { "" } },
    };
    for (auto const& c : cases) {
        auto claims = decode_jwt_claims(token(c.claims));
        ASSERT_TRUE(claims) << c.claims << ": " << claims.error().display();
        EXPECT_EQ(restriction_from_claims(*claims), c.restriction) << c.claims;
    }
}

TEST(SessionRecords, DecodeSessionFillsTheStoredSessionAndLoginResult)
{
    std::string jwt = token(R"({"exp":1800000000,"restriction":"TRUST_VENDOR_REJECTED"})");
    auto response = read_session_response(R"({"profileId":"p1","accessToken":")" + jwt + R"(","refreshToken":"r1","extra":{"a":[1]}})");
    ASSERT_TRUE(response) << response.error();
    auto decoded = decode_session_claims(*response, "a@b.test");
    ASSERT_TRUE(decoded);
    // The email comes from the caller, the profile id and refresh token from the answer, and the
    // expiry and restriction from the token's claims. The unknown "extra" member is skipped.
    StoredSession expected { { "a@b.test", "p1", "r1" }, StoredToken { jwt, 1800000000, TrustVendorRejected {} } };
    EXPECT_EQ(decoded->session, expected);
    EXPECT_EQ(decoded->login.profile_id, "p1");
    EXPECT_EQ(decoded->login.restriction, std::optional<Restriction>(TrustVendorRejected {}));

    // The column tells where reading stopped: a missing field is noticed at the closing brace,
    // character 35, and a duplicate at the end of the second name, character 28.
    EXPECT_EQ(read_session_response(R"({"profileId":"p","accessToken":"a"})").error(), "missing field `refreshToken` at line 1 column 35");
    EXPECT_EQ(read_session_response(R"({"profileId":"p","profileId":"q","accessToken":"a","refreshToken":"r"})").error(),
        "duplicate field `profileId` at line 1 column 28");
    EXPECT_EQ(read_session_response("7").error(), "invalid type: integer `7`, expected struct SessionResponse at line 1 column 1");
    // An array is accepted as well, its items taken in the order profile id, access token, refresh
    // token.
    EXPECT_EQ(read_session_response(R"(["p","a","r"])")->refresh_token, "r");
}

TEST(SessionRecords, ProviderSessionNeedsAnEmailAndMapsErrorAnswers)
{
    std::string jwt = token(R"({"exp":9})");
    // Here the email is part of the answer instead of an argument, so its absence is an error even
    // when the rest is complete.
    auto ok = decode_google_session(200, R"({"email":"g@x.test","profileId":"p","accessToken":")" + jwt + R"(","refreshToken":"r"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->session.credentials.email, "g@x.test");
    auto no_email = decode_google_session(200, R"({"profileId":"p","accessToken":")" + jwt + R"(","refreshToken":"r"})");
    ASSERT_FALSE(no_email);
    EXPECT_EQ(no_email.error().display(), "HTTP error: missing field `email`");
    // The status decides: a 429 is reported as rate limiting, not as an answer with missing
    // fields.
    auto refused = decode_google_session(429, "{}");
    EXPECT_EQ(refused.error(), ApiError::rate_limited());
}

TEST(Base64url, StrictDecoding)
{
    // The 16 bits of FB FF split into 62, 63 and, filled up with two zero bits, 60, which are '-',
    // '_' and '8'.
    EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(base64url_decode("-_8"), std::optional<std::string>("\xfb\xff"));
    // Each byte string has one accepted spelling. "-_9" carries the same two bytes as "-_8" but
    // leaves a non-zero bit in the filler, and a lone "a" holds only 6 bits, too few for a byte.
    for (char const* bad : { "-_8=", "a", "ab+c", "ab/c", "-_9" })
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
    EXPECT_EQ(base64url_decode(""), std::optional<std::string>(""));
}
