/*
 * Pins the exact JSON text of the account request bodies and the way answers are read back. Bodies
 * are compared byte for byte, so key order, spacing and escaping all count. Answers go through a
 * StringRecordShape, which yields the field values in the shape's order or an error text with line
 * and column. The ban appeal reader adds the HTTP status to that: it decides whether the body is
 * decoded at all.
 */
#include "src/api/account_records.h"
#include "tovix-api/src/json/string_record.h"

#include <array>

#include <gtest/gtest.h>

namespace tovix::session {
namespace {

TEST(AccountBodies, CompactSortedAndEscaped)
{
    // An absent geohash is written as null and keeps its key, unlike the optional fields of the
    // registration body below.
    EXPECT_EQ(*login_request_body({ "a@b.c", "pw", std::nullopt }), R"({"email":"a@b.c","geohash":null,"password":"pw"})");
    // Absent invite code and push token leave no key behind.
    EXPECT_EQ(*register_request_body({ "a@b.c", "pw", "2000-01-31", false, std::nullopt, std::nullopt }),
        R"({"birthday":"2000-01-31","email":"a@b.c","marketingOptIn":false,"password":"pw"})");
    // An empty invite code is still a value: it is sent as "", not dropped like an absent one.
    EXPECT_EQ(*register_request_body({ "e", "p", "b", false, "", "tok" }),
        R"({"birthday":"b","email":"e","inviteCode":"","marketingOptIn":false,"password":"p","pushToken":"tok"})");
    EXPECT_EQ(*email_code_request_body({ "e", "c" }), R"({"code":"c","email":"e"})");
    EXPECT_EQ(*password_reset_request_body({ "e", "c", "p" }), R"({"code":"c","email":"e","password":"p"})");
    EXPECT_EQ(*email_request_body({ "e" }), R"({"email":"e"})");
    EXPECT_EQ(*ban_appeal_request_body({ "e", "p", "d" }), R"({"description":"d","email":"e","password":"p"})");
    EXPECT_EQ(*logout_request_body({ "rt" }), R"({"refreshToken":"rt"})");

    auto escaped = email_request_body({ "q\"\n\x01\x1f\b\f\r\t\\/é" });
    EXPECT_EQ(*escaped, "{\"email\":\"q\\\"\\n\\u0001\\u001f\\b\\f\\r\\t\\\\/é\"}");

    // A lone 0xff byte is not valid UTF-8, so the result holds no body.
    auto broken = email_request_body({ "\xff" });
    EXPECT_FALSE(broken.has_value());
}

// A record of three string fields, as the session answer has.
constexpr std::array<std::string_view, 3> fields { "profileId", "accessToken", "refreshToken" };
// The first text completes "invalid type" messages, the last one "invalid length" messages.
constexpr api::StringRecordShape shape { "struct SessionResponse", fields, "struct SessionResponse with 3 elements" };

TEST(AccountAnswers, LenientFormStrictContent)
{
    std::vector<std::string> const expected { "42", "a.b.c", "rt" };
    // Keys may come in any order, and an unknown key is skipped with its whole nested value.
    auto object = api::read_string_record(R"( {"refreshToken":"rt","extra":{"n":[1,2.5e3,null,true]},"accessToken":"a.b.c","profileId":"42"} )", shape);
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(*object, expected);
    // The array form has no keys: values are matched to the fields by position.
    EXPECT_EQ(*api::read_string_record(R"(["42","a.b.c","rt"])", shape), expected);
    EXPECT_EQ((*api::read_string_record(R"({"profileId":"\u0034\u0032","accessToken":"a.b.c","refreshToken":"rt"})", shape))[0], "42");

    struct Case {
        char const* body;
        char const* message;
    };
    // Columns count bytes from 1 up to where reading stopped. The duplicate is reported at column
    // 28, the closing quote of the second key, before its value is read. Too few array elements
    // give "invalid length", but a fourth one gives "trailing characters" at the comma after the
    // third, column 13.
    Case const cases[] = {
        { "", "EOF while parsing a value at line 1 column 0" },
        { "  \n ", "EOF while parsing a value at line 2 column 1" },
        { "{}", "missing field `profileId` at line 1 column 2" },
        { R"({"ProfileId":"1","accessToken":"a","refreshToken":"r"})", "missing field `profileId` at line 1 column 54" },
        { R"({"profileId":42,"accessToken":"a","refreshToken":"r"})", "invalid type: integer `42`, expected a string at line 1 column 15" },
        { R"({"profileId":null})", "invalid type: null, expected a string at line 1 column 17" },
        { R"({"profileId":"1","profileId":"2"})", "duplicate field `profileId` at line 1 column 28" },
        { R"(["1","a"])", "invalid length 2, expected struct SessionResponse with 3 elements at line 1 column 9" },
        { R"(["1","a","r","x"])", "trailing characters at line 1 column 13" },
        { R"(["1","a","r"] {})", "trailing characters at line 1 column 15" },
        { R"("text")", "invalid type: string \"text\", expected struct SessionResponse at line 1 column 6" },
        { "42", "invalid type: integer `42`, expected struct SessionResponse at line 1 column 2" },
        { R"({"profileId":"1")", "EOF while parsing a value at line 1 column 16" },
        { "[\"\xff\",\"a\",\"r\"]", "invalid unicode code point at line 1 column 4" },
        // The scanner's refusals name no bytes of the answer.
        { "{\"profileId\":\"secret\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21" },
        { R"({"profileId":-x})", "syntax error while parsing value - invalid number; expected digit after '-' at line 1 column 15" },
    };
    for (auto const& c : cases) {
        auto read = api::read_string_record(c.body, shape);
        ASSERT_FALSE(read.has_value()) << c.body;
        EXPECT_EQ(read.error(), c.message) << c.body;
    }
}

TEST(AccountAnswers, OnlySuccessfulAnswersDecode)
{
    EXPECT_EQ(read_ban_appeal_response(201, R"({"status":"pending"})")->status, "pending");
    // 204 counts as success, so its empty body is still parsed and fails as Malformed rather than
    // Status.
    auto no_content = read_ban_appeal_response(204, "");
    ASSERT_FALSE(no_content.has_value());
    EXPECT_EQ(no_content.error(), (AnswerError { AnswerError::Kind::Malformed, 204, "EOF while parsing a value at line 1 column 0" }));
    // A refused status leaves the message empty; nothing from the body is carried into the error.
    auto refused = read_ban_appeal_response(401, R"({"code":"x"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (AnswerError { AnswerError::Kind::Status, 401, {} }));
    EXPECT_EQ(read_ban_appeal_response(200, "[]").error().message, "invalid length 0, expected struct BanAppealResponse with 1 element at line 1 column 2");
}

TEST(AccountAnswers, NestingLimit)
{
    // Needs at least 2 levels: with 1 there are no brackets and "x" would have no value. For 128
    // it writes 127 arrays inside the object.
    auto nested = [](int levels) {
        // The answer's own object is the first level.
        std::string inner;
        for (int i = 1; i < levels; ++i)
            inner += "[";
        for (int i = 1; i < levels; ++i)
            inner += "]";
        return R"({"x":)" + inner + R"(,"profileId":"1","accessToken":"a","refreshToken":"r"})";
    };
    EXPECT_TRUE(api::read_string_record(nested(128), shape).has_value());
    // The arrays sit under the unknown key "x", so the limit holds for skipped values too.
    auto too_deep = api::read_string_record(nested(129), shape);
    ASSERT_FALSE(too_deep.has_value());
    // rfind from position 0 matches just the start of the message, which leaves the column open.
    EXPECT_EQ(too_deep.error().rfind("recursion limit exceeded at line 1", 0), 0u) << too_deep.error();
}

}
}
