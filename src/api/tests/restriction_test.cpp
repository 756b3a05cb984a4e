/*
 * Checks the path from a stored restriction to the JSON the page gets. The first test maps
 * restrictions directly through restriction_kind_payload and restriction_payload_json. The second
 * goes through current_restriction, which joins the restriction kept in the session with details
 * read from the claims of its token. The last feeds broken tokens to read_token_claims, whose
 * refusal the second test shows to cost a detail but not the restriction itself.
 */
#include "src/api/restriction_payload.h"
#include "src/api/tests/token_builder.h"

#include <gtest/gtest.h>

namespace tovix::api {
namespace {

using namespace storage::restriction;
using test::token_with_claims;

// The email, profile id and expiry are fixed, so a test varies just the restriction and the token
// whose claims may complete it.
storage::StoredSession session_with(storage::Restriction r, std::string token)
{
    return { { "e", "1", "r" }, storage::StoredToken { std::move(token), 10, std::move(r) } };
}

TEST(RestrictionPayload, MapsEveryVariantWithAllKeys)
{
    struct Case {
        storage::Restriction restriction;
        char const* json;
    };
    // Keys that do not apply to a kind are written as null rather than left out. An empty reason
    // stays "" and is not turned into null. For automated, a default TimedBan gives false, while
    // the other kinds give null.
    Case const cases[] = {
        { AgeVerification { storage::VerificationRegion::Uk, "UK_VERIFICATION_REQUIRED" },
            R"({"kind":"ageVerification","region":"uk","reason":"UK_VERIFICATION_REQUIRED","expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null})" },
        { AgeVerification { storage::VerificationRegion::Other, "" },
            R"({"kind":"ageVerification","region":"other","reason":"","expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null})" },
        // A ban already over is still reported: no clock is read.
        { TimedBan { { 5, "spam", "links", true } },
            R"({"kind":"timedBan","region":null,"reason":"spam","expiresAt":5,"subReason":"links","automated":true,"agreementCompleted":null})" },
        { TimedBan {}, R"({"kind":"timedBan","region":null,"reason":null,"expiresAt":null,"subReason":null,"automated":false,"agreementCompleted":null})" },
        { TrustVendorRejected {}, R"({"kind":"trustVendorRejected","region":null,"reason":null,"expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null})" },
        { Other { "" }, R"({"kind":"other","region":null,"reason":"","expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null})" },
    };
    // The dumped text is compared, not the parsed value, so the order of the keys counts as well.
    for (auto const& c : cases)
        EXPECT_EQ(restriction_payload_json(restriction_kind_payload(c.restriction)).dump(), c.json);
}

TEST(RestrictionPayload, DetailsFromTheTokenClaims)
{
    // The unknown key "x" inside banDetails is skipped and does not make the claims unreadable.
    auto ban = current_restriction(session_with(TimedBan {}, token_with_claims(R"({"banDetails":{"isAgreementCompleted":true,"x":1}})")));
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->agreement_completed, true);

    // banDetails may also come as an array, read by position: the first element of [false] becomes
    // agreement_completed.
    auto ban_array = current_restriction(session_with(TimedBan {}, token_with_claims(R"({"banDetails":[false]})")));
    EXPECT_EQ(ban_array->agreement_completed, false);

    // Claims without banDetails leave the answer unknown, which differs from the false in the case
    // above.
    auto no_details = current_restriction(session_with(TimedBan {}, token_with_claims(R"({"exp":5})")));
    EXPECT_EQ(no_details->agreement_completed, std::nullopt);

    auto vendor = current_restriction(session_with(TrustVendorRejected {}, token_with_claims(R"({"restrictionReason":"ID_MISMATCH"})")));
    EXPECT_EQ(vendor->reason, "ID_MISMATCH");

    // A padded payload segment is refused, so the reason stays unknown.
    auto padded_payload = R"({"restrictionReason":"ID"})";
    auto padded = current_restriction(session_with(TrustVendorRejected {}, token_with_claims(padded_payload, true)));
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->reason, std::nullopt);

    // A token that cannot be read must not hide the ban: the payload is still there and just the
    // detail from the claims is missing.
    auto unreadable = current_restriction(session_with(TimedBan {}, "not-a-token"));
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->agreement_completed, std::nullopt);

    // No restriction, no token and no session at all each give an empty result.
    storage::StoredSession unrestricted { { "e", "1", "r" }, storage::StoredToken { "t", 1, std::nullopt } };
    EXPECT_FALSE(current_restriction(unrestricted));
    EXPECT_FALSE(current_restriction(storage::StoredSession { { "e", "1", "r" }, std::nullopt }));
    EXPECT_FALSE(current_restriction(std::nullopt));
}

TEST(TokenClaims, RefusesMalformedTokens)
{
    // A header that passes, shared by the later cases so that those fail on their payload alone.
    std::string const header = test::base64url(R"({"alg":"HS256"})");
    // In order: too few dots twice, a header without "alg", a repeated key, two claims of the
    // wrong type, a payload that is no object, text after the object, and characters outside
    // base64url.
    std::string const cases[] = {
        "nodots",
        "one.dot",
        test::base64url(R"({"typ":"JWT"})") + "." + test::base64url("{}") + ".s",
        header + "." + test::base64url(R"({"restrictionReason":"a","restrictionReason":"b"})") + ".s",
        header + "." + test::base64url(R"({"restrictionReason":5})") + ".s",
        header + "." + test::base64url(R"({"banDetails":{"isAgreementCompleted":"yes"}})") + ".s",
        header + "." + test::base64url(R"([1])") + ".s",
        header + "." + test::base64url(R"({"a":1} x)") + ".s",
        header + ".*bad*.s",
    };
    for (auto const& token : cases) {
        auto claims = read_token_claims(token);
        ASSERT_FALSE(claims.has_value()) << token;
        EXPECT_EQ(claims.error().kind, AppError::Kind::Auth);
        // rfind with position 0 can match at the start alone, so a result of 0 means the message
        // begins with this prefix.
        EXPECT_EQ(claims.error().message.rfind("JWT decode failed: ", 0), 0u) << claims.error().message;
    }
    // Null counts as absent for both known claims, unknown claims may hold nested values, and the
    // signature segment after the last dot may be empty.
    auto fine = read_token_claims(header + "." + test::base64url(R"({"restrictionReason":null,"banDetails":null,"other":[1,{"a":2}]})") + ".");
    ASSERT_TRUE(fine.has_value()) << fine.error().message;
    EXPECT_EQ(fine->restriction_reason, std::nullopt);
}

}
}
