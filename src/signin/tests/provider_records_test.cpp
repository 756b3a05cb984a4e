/*
 * Checks the functions that turn sign-in values into request text and service answers into values,
 * with no service or runtime involved. Most cases sit in tables of input and expected result, and
 * the JSON is compared as exact text, so a change in member order fails as well.
 */
#include "src/signin/provider_records.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::signin;

// The expected dates are those of the UTC day twelve hours after the given time. Midnight at
// UTC+10 falls ten hours before midnight UTC and at UTC-10 ten hours after it, and both still give
// the intended day. The edges are sharp: 12 h less 1 ms is 1970-01-01, and 12 h exactly is
// 1970-01-02.
TEST(ProviderRecords, BirthdayIsTheDayOfLocalMidnightAnywhere)
{
    constexpr std::int64_t hour = 3'600'000;
    constexpr std::int64_t y2000 = 946'684'800'000; // 2000-01-01T00:00:00Z
    struct Case {
        std::int64_t milliseconds;
        char const* text;
    };
    // Times before 1970 round down to the earlier day, not towards zero. Years below 0 carry a
    // minus sign and years above 9999 a plus sign with five digits.
    Case const cases[] = {
        { y2000, "2000-01-01" },
        { y2000 - 12 * hour, "2000-01-01" },
        { y2000 - 12 * hour - 1, "1999-12-31" },
        { y2000 - 10 * hour, "2000-01-01" },
        { y2000 + 10 * hour, "2000-01-01" },
        { 0, "1970-01-01" },
        { -12 * hour - 1, "1969-12-31" },
        { 12 * hour - 1, "1970-01-01" },
        { 12 * hour, "1970-01-02" },
        { -62'135'596'800'000, "0001-01-01" },
        { 951'782'400'000, "2000-02-29" },
        { -62'135'596'800'001 - 12 * hour, "0000-12-31" },
        { -62'167'219'200'001 - 12 * hour, "-0001-12-31" },
        { 253'402'300'800'000, "+10000-01-01" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(MUST(format_birthday(c.milliseconds)), c.text) << c.milliseconds;
    // The last value is INT64_MAX less twelve hours in milliseconds, so adding twelve hours just
    // fits without overflow. It is refused all the same, because the date lies out of range.
    for (std::int64_t absurd : { INT64_MAX, INT64_MIN, INT64_MAX - 43'200'000 }) {
        auto error = format_birthday(absurd);
        ASSERT_FALSE(error) << absurd;
        EXPECT_EQ(error.error().to_json().dump(), R"({"kind":"Api","message":{"code":"validation_failed","message":"Invalid birthday","status":400}})");
    }
}

TEST(ProviderRecords, PublicConfig)
{
    struct Case {
        char const* text;
        bool decodes;
        bool google = false;
        bool apple = false;
    };
    // "registration" is required and "signIn" is not. Arrays are read by position, so [true]
    // switches on Google and leaves Apple off. Unknown members are ignored, but a repeated member,
    // a surplus array element or a value of the wrong type spoils the whole answer.
    Case const cases[] = {
        { R"({"registration":{"mode":"open"},"signIn":{"google":true,"apple":true},"other":1})", true, true, true },
        { R"({"signIn":{"apple":true},"registration":{"mode":"open"}})", true, false, true },
        { R"({"registration":{"mode":"open"}})", true, false, false },
        { R"([{"mode":"open"},[true]])", true, true, false },
        { R"([["invite"]])", true, false, false },
        { R"({"signIn":{"google":true}})", false },
        { R"({"registration":{"mode":"open"},"signIn":{"google":true,"google":false}})", false },
        { R"({"registration":{"mode":"open"},"signIn":[true,true,true]})", false },
        { R"({"registration":{"mode":"open"},"signIn":{"google":"yes"}})", false },
        { "<html>busy</html>", false },
    };
    for (auto const& c : cases) {
        auto config = decode_public_config(c.text);
        // ASSERT stops here on a mismatch, before the lines below read a config that is not there.
        ASSERT_EQ(config.has_value(), c.decodes) << c.text;
        if (!config)
            continue;
        EXPECT_EQ(config->sign_in.google, c.google) << c.text;
        EXPECT_EQ(config->sign_in.apple, c.apple) << c.text;
    }
}

TEST(ProviderRecords, BodiesAndAnswers)
{
    EXPECT_EQ(provider_code_body("c0de", "v"), R"({"code":"c0de","verifier":"v"})");
    EXPECT_EQ(provider_register_body({ .code = "c", .verifier = "v", .birthday = "2000-01-01", .invite_code = {}, .push_token = {} }),
        R"({"birthday":"2000-01-01","code":"c","marketingOptIn":false,"verifier":"v"})");
    EXPECT_EQ(provider_register_body({ .code = "c", .verifier = "v", .birthday = "2000-01-01", .invite_code = "inv", .push_token = "pt" }),
        R"({"birthday":"2000-01-01","code":"c","inviteCode":"inv","marketingOptIn":false,"pushToken":"pt","verifier":"v"})");

    // Status 404 and the code account_required are both needed. The result then holds the address,
    // or an empty string if it is unusable; anything else gives no value, which callers must keep
    // apart from the empty string.
    EXPECT_EQ(account_required_email(404, R"({"code":"account_required","email":"a@b.c"})"), "a@b.c");
    EXPECT_EQ(account_required_email(404, R"({"code":"account_required","email":7})"), "");
    EXPECT_EQ(account_required_email(404, R"({"code":"account_required"})"), "");
    EXPECT_FALSE(account_required_email(404, R"({"code":"not_found"})"));
    EXPECT_FALSE(account_required_email(404, "not json"));
    EXPECT_FALSE(account_required_email(400, R"({"code":"account_required"})"));

    nlohmann::ordered_json login = nlohmann::ordered_json::object();
    login["profileId"] = "42";
    login["restriction"] = nullptr;
    // The status goes in front of the login's own members, which keep their order.
    EXPECT_EQ(signed_in_answer(login).dump(), R"({"status":"signedIn","profileId":"42","restriction":null})");
    EXPECT_EQ(account_required_answer("a@b.c").dump(), R"({"status":"accountRequired","email":"a@b.c"})");
}
