/*
 * Checks the parts of the browser sign-in that need neither sockets nor a runtime: the proof key
 * pair, provider names, the start URL, and reading and answering the browser's return. The tests
 * share no state, so their order does not matter. URLs and answers are compared as whole strings,
 * so a changed parameter order or header shows up here.
 */
#include "src/signin/pkce.h"
#include "src/signin/redirect_request.h"
#include "src/signin/sign_in_provider.h"

#include <gtest/gtest.h>

#include <array>

using namespace tovix;
using namespace tovix::signin;

namespace {

// An empty text passes too, so the length check beside the call is what rules it out.
bool is_base64url(std::string const& text)
{
    // Taken as unsigned char because isalnum is undefined for the negative values a plain char can
    // hold.
    return std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

}

TEST(Pkce, ChallengeIsTheS256FormOfTheVerifier)
{
    // The worked example of the proof-key RFC.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    auto first = MUST(new_code_verifier());
    auto second = MUST(new_code_verifier());
    EXPECT_NE(first, second);
    for (auto const& text : { first, code_challenge(first) }) {
        // The SHA-256 digest is 256 bits; at 6 bits a character that takes 43 characters without
        // padding. The verifier is held to the same length.
        EXPECT_EQ(text.size(), 43u);
        EXPECT_TRUE(is_base64url(text)) << text;
    }
}

TEST(SignInProvider, ParsesExactNamesAndDefaultsToGoogle)
{
    EXPECT_EQ(MUST(parse_provider(std::nullopt)), SignInProvider::Google);
    EXPECT_EQ(MUST(parse_provider("google")), SignInProvider::Google);
    EXPECT_EQ(MUST(parse_provider("apple")), SignInProvider::Apple);
    // Only an absent name means Google: an empty one is an error, and neither case nor a trailing
    // space is forgiven.
    for (std::string text : { "Google", "", "apple " }) {
        auto error = parse_provider(text).error();
        ASSERT_NE(error.api_failure(), nullptr);
        EXPECT_EQ(error.api_failure()->status, 400);
        EXPECT_EQ(error.api_failure()->code, "validation_failed");
        EXPECT_EQ(error.api_failure()->message, "unknown sign-in provider " + text);
    }
}

TEST(SignInProvider, StartUrl)
{
    std::string const challenge(43, 'c');
    struct Case {
        SignInProvider provider;
        std::optional<std::uint16_t> port;
        std::optional<std::string> tag;
        std::string expected_tail;
    };
    // A port selects return=loopback and adds the port; without one the URL says return=app. A tag
    // with an underscore or a dot, or an empty one, drops the whole lang parameter instead of
    // failing.
    Case const cases[] = {
        { SignInProvider::Apple, 40123, "pt-BR", "/api/v1/auth/apple/start?challenge=" + challenge + "&return=loopback&port=40123&lang=pt-BR" },
        { SignInProvider::Google, std::nullopt, std::nullopt, "/api/v1/auth/google/start?challenge=" + challenge + "&return=app" },
        { SignInProvider::Google, 80, "pt_BR", "/api/v1/auth/google/start?challenge=" + challenge + "&return=loopback&port=80" },
        { SignInProvider::Google, 80, "en.US", "/api/v1/auth/google/start?challenge=" + challenge + "&return=loopback&port=80" },
        { SignInProvider::Google, 80, "", "/api/v1/auth/google/start?challenge=" + challenge + "&return=loopback&port=80" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(provider_start_url("https://api.example", c.provider, challenge, c.port, c.tag), "https://api.example" + c.expected_tail);
}

TEST(RedirectRequest, ReadsTheBrowsersReturn)
{
    struct Case {
        std::string head;
        std::optional<SignInCallback> callback;
        std::optional<std::string> done;
    };
    // 20 characters of prefix plus 480 make 500, the longest done value accepted below; the case
    // that appends "b" has 501 and loses it.
    std::string const long_done = "https://example.com/" + std::string(480, 'a');
    // The last of two equal parameters wins, and blanks around a value are trimmed after decoding,
    // so "+%20x%20" gives "x". An error of 201 characters is dropped while the code beside it
    // survives; a code of that length with nothing else leaves no usable return. A done value that
    // decodes to contain a line break is refused, as it would otherwise end the Location header
    // early.
    Case const cases[] = {
        { "GET /google?code=abc HTTP/1.1\r\nHost: x\r\n\r\n", SignInCallback { "google", "abc", {} }, {} },
        { "GET /apple?error=access_denied&done=https%3A%2F%2Fexample.com%2Fback HTTP/1.1\r\n\r\n", SignInCallback { "apple", {}, "access_denied" }, "https://example.com/back" },
        { "GET /google?code=a&code=b HTTP/1.1\r\n\r\n", SignInCallback { "google", "b", {} }, {} },
        { "GET /google?code=+%20x%20&error=" + std::string(201, 'e') + " HTTP/1.1\r\n\r\n", SignInCallback { "google", "x", {} }, {} },
        { "GET /google?code=abc\n", SignInCallback { "google", "abc", {} }, {} },
        // Unusable done values leave the close-the-window page.
        { "GET /google?code=abc&done=ftp%3A%2F%2Fx HTTP/1.1\r\n\r\n", SignInCallback { "google", "abc", {} }, {} },
        { "GET /google?code=abc&done=https%3A%2F%2Fx%0Ay HTTP/1.1\r\n\r\n", SignInCallback { "google", "abc", {} }, {} },
        { "GET /google?code=abc&done=" + long_done + "b HTTP/1.1\r\n\r\n", SignInCallback { "google", "abc", {} }, {} },
        { "GET /google?code=abc&done=" + long_done + " HTTP/1.1\r\n\r\n", SignInCallback { "google", "abc", {} }, long_done },
        // Nothing usable: the 404 answer.
        { "GET /favicon.ico HTTP/1.1\r\n\r\n", {}, {} },
        { "POST /google?code=x HTTP/1.1\r\n\r\n", {}, {} },
        { "get /google?code=x HTTP/1.1\r\n\r\n", {}, {} },
        { "GET /google HTTP/1.1\r\n\r\n", {}, {} },
        { "GET /google?code=%20%20 HTTP/1.1\r\n\r\n", {}, {} },
        { "GET /google?code=" + std::string(201, 'c') + " HTTP/1.1\r\n\r\n", {}, {} },
        { "", {}, {} },
        { "\r\n", {}, {} },
    };
    for (auto const& c : cases) {
        auto request = parse_redirect_request(c.head);
        if (!c.callback) {
            EXPECT_FALSE(request) << c.head;
            continue;
        }
        ASSERT_TRUE(request) << c.head;
        EXPECT_EQ(request->callback, *c.callback) << c.head;
        // Compared even when no done is expected: a refused value must come out absent, not as an
        // empty string.
        EXPECT_EQ(request->done, c.done) << c.head;
    }
}

TEST(RedirectRequest, AnswersAndEventPayload)
{
    EXPECT_EQ(not_found_response(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(not_found_response().size(), 64u);
    EXPECT_EQ(close_window_response(),
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: 49\r\nConnection: close\r\n\r\n"
        "You can close this window and go back to the app.");
    EXPECT_EQ(redirect_response("https://x/y"), "HTTP/1.1 302 Found\r\nLocation: https://x/y\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((SignInCallback { "google", "abc", {} }).to_json().dump(), R"({"provider":"google","code":"abc","error":null})");
    // The stray byte becomes U+FFFD, three bytes in UTF-8. The literals are split because "\xffb"
    // would read the b as another hex digit.
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
}
