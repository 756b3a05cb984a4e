/*
 * Pins down how a failed exchange turns into an ApiError and its text. Most cases feed a status
 * and a body to map_error_response and compare the displayed text; the others call the blocker
 * detection, the transport mapping and the path check directly. The tests share no state and need
 * no service, so each can run alone.
 */
#include "tovix-api/src/rest/api_error.h"

#include <gtest/gtest.h>

using namespace tovix::api;

namespace {

// The expected text covers variant, status, code and message in one comparison; name only labels a
// failing row.
struct MappingCase {
    char const* name;
    uint16_t status;
    std::string body;
    std::string display;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Here n counts pieces, not bytes: 200 pieces of a two-byte character give 400 bytes.
std::string repeat_text(std::string_view piece, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

}

// The rows also fix which rule wins. A ban code counts even at status 200, and a challenge marker
// even at 404. A 403 that is neither JSON nor marked is put down to the network edge, but the same
// HTML at 502 is an ordinary API error, and so is a 403 holding an empty JSON object. At 429 the
// body's code and title are dropped.
TEST(ApiErrorMapping, ErrorAnswersBecomeTheRightVariantAndText)
{
    std::string const page54 = "<html><head><title> Maintenance </title></head></html>";
    // The expected text of the first row quotes this length, so an edit to the page fails here
    // first.
    ASSERT_EQ(page54.size(), 54u);
    // Long text is cut to at most 256 bytes before the dots. In the last row one "a" and 127
    // two-byte characters make 255 bytes; another character would end at 257, so the cut comes one
    // byte early instead of splitting it.
    MappingCase const cases[] = {
        { "503 HTML page with a title", 503, page54, R"(API error 503 unknown: non-JSON response (html, 54 bytes, title: "Maintenance"))" },
        { "500 with an empty body", 500, "", "API error 500 unknown: unknown error" },
        { "401 title with a blank detail", 401, R"({"code":"token_expired","title":" Expired ","detail":"  "})", "unauthorized (token_expired): Expired" },
        { "title and detail", 409, R"({"code":"taken","title":"Name taken","detail":"try another"})", "API error 409 taken: Name taken: try another" },
        { "banned underage", 403, R"({"code":"account_banned","title":"Banned","ban":{"underage":true,"reason":"age"}})", "banned: Underage: Banned" },
        { "banned at 200", 200, R"({"code":"account_banned","title":"Gone"})", "banned: Profile: Gone" },
        { "403 HTML without markers", 403, "<html><body>denied</body></html>", "blocked before reaching the API (network edge)" },
        { "502 same HTML", 502, "<html><body>denied</body></html>", "API error 502 unknown: non-JSON response (html, 32 bytes)" },
        { "403 empty object between spaces", 403, " {} ", "API error 403 unknown: {}" },
        { "403 plain word", 403, "forbidden", "blocked before reaching the API (network edge)" },
        { "403 Cloudflare page", 403, "<title>Attention Required! | Cloudflare</title>", "blocked before reaching the API (Cloudflare)" },
        { "challenge marker at 404", 404, "<script>window._cf_chl_opt={}</script>", "blocked before reaching the API (Cloudflare)" },
        { "429", 429, R"({"code":"slow_down","title":"Too many"})", "rate limited" },
        { "300 characters of text", 400, repeat('a', 300), "API error 400 unknown: " + repeat('a', 256) + "..." },
        { "code that is not a string", 400, R"({"code":7,"title":"Bad"})", "API error 400 unknown: Bad" },
        { "JSON without a title keeps its text", 400, R"({"code":"x"})", R"(API error 400 x: {"code":"x"})" },
        { "title with quotes is debug-quoted", 500, "<TITLE>a \"b\"\n</TITLE>", R"(API error 500 unknown: non-JSON response (html, 21 bytes, title: "a \"b\""))" },
        { "long multibyte text cut on a character boundary", 400, "a" + repeat_text("\xc3\xa9", 200), "API error 400 unknown: a" + repeat_text("\xc3\xa9", 127) + "..." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(map_error_response(c.body, c.status).display(), c.display);
    }
}

TEST(ApiErrorMapping, BanNoticeCarriesTheOptionalFieldsOfTheDocument)
{
    // Fields of the wrong type are treated as absent. The string "yes" does not make the ban an
    // underage one, and the number 5 gives no sub-reason. The false in automated is kept, as it
    // differs from a missing field.
    auto error = map_error_response(R"({"code":"account_banned","title":"T","ban":{"underage":"yes","reason":"r","subReason":5,"automated":false,"profileId":"p1"}})", 403);
    ASSERT_EQ(error.kind(), ApiError::Kind::Banned);
    BanNotice expected { BanKind::Profile, "T", "r", std::nullopt, false, "p1" };
    EXPECT_EQ(error.ban(), expected);
    auto plain = map_error_response("not json", 500);
    EXPECT_EQ(plain.kind(), ApiError::Kind::Api);
    // Status 401 alone decides the variant; no readable body is needed.
    auto banned_without_json = map_error_response("", 401);
    EXPECT_EQ(banned_without_json.kind(), ApiError::Kind::Unauthorized);
}

TEST(ApiErrorMapping, SuccessIsNeverBlockedAndCheckBlockedPassesOtherAnswersThrough)
{
    // A page delivered with success may contain the marker text without being a block.
    EXPECT_FALSE(detect_blocker(200, "<script>_cf_chl_opt</script>"));
    // A 403 with an empty or blank body gives no page to judge, unlike the plain word "forbidden"
    // in the table above.
    EXPECT_FALSE(detect_blocker(403, ""));
    EXPECT_FALSE(detect_blocker(403, " \r\n"));
    auto blocked = check_blocked(503, "/cdn-cgi/challenge-platform/x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), ApiError::blocked(BlockerKind::Cloudflare));
    // Only blocks become errors here; a 404 comes back as a value with status and body intact.
    auto passed = check_blocked(404, "nope");
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->status, 404);
    EXPECT_EQ(passed->body, "nope");
}

TEST(ApiErrorMapping, TransportFailuresAreClassifiedByPhase)
{
    using C = TransportFailure::Class;
    // Connect and Other keep the transport's own text, while the two timeouts replace it with a
    // fixed sentence, so "t" appears nowhere.
    EXPECT_EQ(api_error_from_transport({ C::Connect, "refused" }).display(), "could not connect: refused");
    EXPECT_EQ(api_error_from_transport({ C::TimeoutBeforeHead, "t" }).display(), "timed out: no response in time");
    EXPECT_EQ(api_error_from_transport({ C::TimeoutInBody, "t" }).display(), "timed out: the response stopped moving");
    EXPECT_EQ(api_error_from_transport({ C::Other, "broken" }).display(), "HTTP error: broken");
}

TEST(ApiErrorMapping, RequestPathsMustBeginWithASlash)
{
    EXPECT_TRUE(require_leading_slash("/api/v1/me"));
    EXPECT_EQ(require_leading_slash("me").error().display(), R"(invalid request: request path must begin with '/', got "me")");
    EXPECT_EQ(require_leading_slash("").error().display(), R"(invalid request: request path must begin with '/', got "")");
    // text() leaves out the "invalid request: " prefix that display() adds. Quote, backslash and
    // newline in the path come out escaped.
    EXPECT_EQ(require_leading_slash("a\"\\\n").error().text(), R"(request path must begin with '/', got "a\"\\\n")");
}
