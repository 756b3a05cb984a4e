// The account commands against the fake service: what goes on the wire,
// which identity it carries, and what the page gets back.

#include "src/api/account_commands.h"
#include "src/api/tests/service_fixture.h"
#include "tests/native/eventually.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

// Apart from the push token parser, the tests run the commands by name through answer, answer_text
// and invoke. They then check the fake's journal and state, the stored records or the client's own
// session.
class AccountCommands : public ServiceTest {
protected:
    // Signed in as the fake's default user, by the login command.
    void sign_in(bool keep_device = true)
    {
        start_client();
        auto result = answer("login", { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", keep_device } });
        // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
        ASSERT_EQ(result["profileId"], "101") << result.dump();
    }

    // Fetched from the service at each call, so a kept result is a snapshot that later requests do
    // not change.
    json seeded_accounts() { return json::parse(MUST(service().control("GET", "state", "")).body)["accounts"]; }

    json last_body(std::string const& path)
    {
        auto entries = journal(path);
        EXPECT_FALSE(entries.empty()) << path;
        // The failed expectation above does not stop the test, so an empty journal yields a null
        // value instead of a read past the end.
        return entries.empty() ? json() : entries.back();
    }
};

}

TEST_F(AccountCommands, LoginSendsTheExactBodyWithoutTheSessionAndStoresTheAccount)
{
    sign_in();
    auto old_device = device_id();
    // Drops the request made by sign_in, so the entry read below must belong to the second login.
    ASSERT_TRUE(MUST(service().control("DELETE", "journal", "")).status == 204);
    // Signed in already: the second sign-in still carries no bearer token.
    EXPECT_EQ(answer_text("login", { { "email", "user@example.test" }, { "password", "secret" } }), R"({"profileId":"101","restriction":null})");
    auto entry = last_body("/api/v1/auth/login");
    // Compared as text, so member order counts too. The geohash is sent as null, and keepDevice
    // stays out of the body because it concerns the local identity.
    EXPECT_EQ(entry["body"], R"({"email":"user@example.test","geohash":null,"password":"secret"})");
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);
    // The sign-in asks the service to insist on this device's real information.
    EXPECT_EQ(header(entry, "requirerealdeviceinfo"), "true");
    EXPECT_EQ(header(entry, "requireanondeviceinfo"), std::nullopt);
    EXPECT_EQ(header(entry, "content-type"), "application/json; charset=utf-8");
    // Without keepDevice the installation gets a fresh identity first.
    EXPECT_NE(device_id(), old_device);
    // The header already names the new id, which shows that the identity was replaced before the
    // request was built.
    EXPECT_NE(header(entry, "l-device-info")->find(device_id()), std::string::npos);
    EXPECT_TRUE(MUST(storage::read_saved_account("101")).has_value());
    // Two sign-ins to the same account leave a single entry in the switcher's index.
    EXPECT_EQ(MUST(storage::read_account_index()).size(), 1u);
    EXPECT_EQ(answer("auth_state"), json("101"));

    auto kept = device_id();
    ASSERT_TRUE(invoke("login", { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", true } }));
    EXPECT_EQ(device_id(), kept);
    // An explicit null acts like a missing keepDevice: the identity is replaced.
    ASSERT_TRUE(invoke("login", { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", nullptr } }));
    EXPECT_NE(device_id(), kept);
}

TEST_F(AccountCommands, SignInFailuresAndMissingClient)
{
    // No client has been started yet, and both commands must say so instead of failing in some
    // other way.
    EXPECT_EQ(answer("login", { { "email", "a" }, { "password", "b" } })["error"]["kind"], "NotInitialized");
    EXPECT_EQ(answer("registration_mode")["error"]["kind"], "NotInitialized");
    start_client();
    // The password is right, so it is the leading space that gets this refused: login passes the
    // address on untrimmed, unlike create_account.
    auto refused = answer("login", { { "email", " user@example.test" }, { "password", "secret" } });
    EXPECT_EQ(refused["error"], (json { { "kind", "Unauthorized" }, { "message", { { "code", "invalid_credentials" }, { "message", "Wrong e-mail or password" } } } }));
    EXPECT_EQ(answer("auth_state"), json(nullptr));
}

// A sign-out while the sign-in is on its way wins: the answer is dropped.
TEST_F(AccountCommands, SignOutDuringSignInAnswersSessionCleared)
{
    start_client();
    // The real handler still answers, but 1.5 seconds late, which leaves time to sign out in
    // between.
    ASSERT_TRUE(service().script("POST /api/v1/auth/login", { { "passthrough", true }, { "delayMs", 1500 } }, 1));
    std::optional<json> result;
    std::thread signing_in([&] { result = answer("login", { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", true } }); });
    // The journal entry shows that the request has reached the service. Clearing the session any
    // earlier would test a sign-out before the sign-in, not during it.
    ASSERT_TRUE(eventually([&] {
        auto reply = service().control("GET", "pending?route=POST%20/api/v1/auth/login", "");
        return reply && json::parse(reply->body)["pending"] == 0 && journal("/api/v1/auth/login").size() == 1;
    }));
    app.client()->auth().clear_session();
    // The join must come before result is read, since the other thread writes it.
    signing_in.join();
    EXPECT_EQ((*result)["error"], (json { { "kind", "SessionCleared" } }));
    EXPECT_FALSE(app.client()->auth().session());
    // The late answer must not reach the store either, or the next start would sign the user in
    // again.
    EXPECT_FALSE(MUST(storage::storage_read(storage::session_entry)).has_value());
}

TEST_F(AccountCommands, CreateAccountTrimsAndSendsTheRegisterBody)
{
    start_client();
    auto old_device = device_id();
    // The address is wrapped in a no-break space and a newline, so trimming has to cover more than
    // ASCII blanks. The password's own spaces must survive.
    auto result = answer("create_account",
        { { "email", "\u00a0 new@example.test\n" }, { "password", " pw " }, { "birthday", -43200001 }, { "pushToken", "  " }, { "inviteCode", " INV " } });
    EXPECT_EQ(result["profileId"], "500") << result.dump();
    auto entry = last_body("/api/v1/auth/register");
    // The birthday lies one millisecond more than twelve hours before 1970, so the date is
    // 1969-12-31; cutting the fraction towards zero would give 1970-01-01. The blank push token is
    // left out of the body, and the absent marketing choice is sent as false.
    EXPECT_EQ(entry["body"], R"({"birthday":"1969-12-31","email":"new@example.test","inviteCode":"INV","marketingOptIn":false,"password":" pw "})");
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);
    EXPECT_EQ(header(entry, "requirerealdeviceinfo"), "true");
    EXPECT_NE(device_id(), old_device);
    EXPECT_EQ(app.client()->auth().session()->credentials.email, "new@example.test");

    // The largest 64-bit value is a valid integer argument but no usable date, so the command
    // itself refuses it. The 1.5 below does not get that far: it fails while the arguments are
    // read, and that error is a plain string instead of an object.
    auto invalid = answer("create_account", { { "email", "x@example.test" }, { "password", "p" }, { "birthday", INT64_MAX } });
    EXPECT_EQ(invalid["error"], (json { { "kind", "Api" }, { "message", { { "code", "validation_failed" }, { "message", "Invalid birthday" }, { "status", 400 } } } }));
    EXPECT_EQ(answer("create_account", { { "email", "x" }, { "password", "p" }, { "birthday", 1.5 } })["error"],
        "invalid args `birthday` for command `create_account`: invalid type: floating point `1.5`, expected an integer");
}

TEST_F(AccountCommands, RegistrationModeReadsThePublicConfiguration)
{
    start_client();
    // The match is exact: "Invite" with a capital and the empty string both fall back to "open".
    std::pair<char const*, char const*> const cases[] = { { "invite", "invite" }, { "closed", "closed" }, { "Invite", "open" }, { "", "open" }, { "open", "open" } };
    for (auto [mode, expected] : cases) {
        ASSERT_TRUE(service().seed({ { "publicConfig", { { "registration", { { "mode", mode } } }, { "signIn", json::object() } } } }));
        EXPECT_EQ(answer("registration_mode"), json(expected)) << mode;
    }
    auto entry = last_body("/api/v1/config");
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);
    EXPECT_EQ(header(entry, "requireanondeviceinfo"), "true");
    // A configuration without the registration member is an error and does not fall back to
    // "open".
    ASSERT_TRUE(service().seed({ { "publicConfig", { { "minimumClientVersion", "0.0.0" } } } }));
    EXPECT_EQ(answer("registration_mode")["error"]["kind"], "Http");

    // The same strict reading as the provider sign-in's: both forms, and a
    // member given twice spoils the answer.
    ASSERT_TRUE(service().script("GET /api/v1/config", { { "status", 200 }, { "body", R"([["invite"]])" } }, 1));
    EXPECT_EQ(answer("registration_mode"), json("invite"));
    ASSERT_TRUE(service().script("GET /api/v1/config", { { "status", 200 }, { "body", R"({"registration":{"mode":"invite"},"registration":{"mode":"closed"}})" } }, 1));
    EXPECT_EQ(answer("registration_mode")["error"], (json { { "kind", "Http" }, { "message", "duplicate field `registration`" } }));
}

// The four requests that never carry the session, while someone is signed in.
TEST_F(AccountCommands, AccountRequestsGoWithoutTheSession)
{
    sign_in();
    auto session_before = app.client()->auth().session();
    // Seeding hands over the whole accounts object, so the codes are added to the current state.
    // Sending the codes alone would not carry the signed-in user along.
    ASSERT_TRUE(service().seed({ { "accounts", [&] {
        auto accounts = seeded_accounts();
        accounts["confirmCodes"]["user@example.test"] = "C1";
        accounts["resetCodes"]["user@example.test"] = "R1";
        return accounts;
    }() } }));
    struct Case {
        char const* command;
        json args;
        char const* path;
        char const* body;
        json answer;
        bool new_device;
    };
    // The order matters: reset_password sets the password that submit_ban_appeal sends after it.
    // The codes and addresses carry white space that must be trimmed, including the wide space
    // U+3000, while the new password keeps its spaces.
    Case const cases[] = {
        { "confirm_email", { { "email", " user@example.test\t" }, { "code", "\u3000C1 " } }, "/api/v1/auth/email/confirm",
            R"({"code":"C1","email":"user@example.test"})", nullptr, false },
        { "forgot_password", { { "email", "user@example.test " } }, "/api/v1/auth/password/forgot", R"({"email":"user@example.test"})", nullptr, true },
        { "reset_password", { { "email", "user@example.test" }, { "code", " R1" }, { "password", " new pw " } }, "/api/v1/auth/password/reset",
            R"({"code":"R1","email":"user@example.test","password":" new pw "})", nullptr, true },
        { "submit_ban_appeal", { { "email", "user@example.test" }, { "password", " new pw " }, { "description", " \"please\"\n" } }, "/api/v1/auth/ban-appeal",
            R"({"description":"\"please\"","email":"user@example.test","password":" new pw "})", "pending", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        auto before = device_id();
        EXPECT_EQ(answer(c.command, c.args), c.answer);
        // The journal's last entry for the path is this case's request, as each case has a path of
        // its own.
        auto entry = last_body(c.path);
        EXPECT_EQ(entry["body"], c.body);
        EXPECT_EQ(header(entry, "authorization"), std::nullopt);
        EXPECT_EQ(header(entry, "x-sig"), std::nullopt);
        EXPECT_EQ(header(entry, "requirerealdeviceinfo"), "true");
        // Asking for a reset and carrying it out both replace the device identity; confirming an
        // address and appealing a ban keep it.
        EXPECT_EQ(device_id() != before, c.new_device);
    }
    // None of the four requests may touch the session of the user who is signed in.
    EXPECT_EQ(app.client()->auth().session(), session_before);
    // A refusal is answered at once: no renewal, no second attempt.
    auto refreshes = journal("/api/v1/auth/refresh").size();
    auto refused = answer("confirm_email", { { "email", "user@example.test" }, { "code", "" } });
    EXPECT_EQ(refused["error"]["kind"], "Api");
    EXPECT_EQ(refused["error"]["message"]["code"], "invalid_code");
    // One request comes from the loop above and one from the refusal, so a retry would make three.
    EXPECT_EQ(journal("/api/v1/auth/email/confirm").size(), 2u);
    EXPECT_EQ(journal("/api/v1/auth/refresh").size(), refreshes);
    EXPECT_EQ(answer("submit_ban_appeal", { { "email", "x" } })["error"], "invalid args `password` for command `submit_ban_appeal`: command submit_ban_appeal missing required key password");
}

TEST_F(AccountCommands, BanAppealAnswerThatIsNotARecord)
{
    start_client();
    ASSERT_TRUE(service().script("POST /api/v1/auth/ban-appeal", { { "status", 204 } }, 1));
    auto failed = answer("submit_ban_appeal", { { "email", "e" }, { "password", "p" }, { "description", "d" } });
    // A 204 has no body, and reading an empty text as a record fails before the first character,
    // hence column 0.
    EXPECT_EQ(failed["error"], (json { { "kind", "Http" }, { "message", "EOF while parsing a value at line 1 column 0" } }));
    ASSERT_TRUE(service().script("POST /api/v1/auth/ban-appeal", { { "status", 204 } }, 1));
    EXPECT_EQ(answer("forgot_password", { { "email", "e" } }), json(nullptr));
}

TEST_F(AccountCommands, TokenCommands)
{
    start_client();
    // Without a session the two commands differ: websocket_token answers null, while refresh_token
    // reports an error.
    EXPECT_EQ(answer("websocket_token"), json(nullptr));
    EXPECT_EQ(answer("refresh_token")["error"]["kind"], "NotSignedIn");
    sign_in();
    auto token = app.client()->auth().session()->token->session_id;
    EXPECT_EQ(answer("websocket_token"), json(token));

    // A token about to expire is renewed first.
    ASSERT_TRUE(storage::write_session(minted_session("101", 30)));
    start_client();
    auto expiring = app.client()->auth().session()->token->session_id;
    auto renewed = answer("websocket_token");
    EXPECT_NE(renewed, json(expiring));
    // The answer must be the token the client now holds, so the renewal was also installed.
    EXPECT_EQ(renewed, json(app.client()->auth().session()->token->session_id));

    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", { { "status", 401 }, { "body", { { "code", "invalid_refresh_token" } } } }, 1));
    // The session outlives this refusal. The next refresh_token gets as far as the service, where
    // without a session it would answer NotSignedIn.
    EXPECT_EQ(answer("refresh_token")["error"]["kind"], "TokenExpired");

    // This step comes last because a ban, unlike the expired token above, ends the session.
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh",
        { { "status", 403 }, { "body", { { "code", "account_banned" }, { "title", "Banned" }, { "ban", { { "underage", true } } } } } }, 1));
    auto banned = answer("refresh_token");
    EXPECT_EQ(banned["error"]["kind"], "Banned");
    EXPECT_EQ(banned["error"]["message"]["kind"], "underage");
    EXPECT_FALSE(app.client()->auth().session());
}

TEST_F(AccountCommands, BanAgreementIsSentThenTheTokensRenewed)
{
    sign_in();
    auto result = answer("accept_ban_agreement");
    EXPECT_EQ(result["profileId"], "101") << result.dump();
    auto entry = last_body("/api/v1/me/ban/agreement");
    EXPECT_EQ(entry["method"], "PUT");
    // The agreement carries no body; the bearer token tells the service whose it is.
    EXPECT_EQ(entry["body"], "");
    EXPECT_EQ(header(entry, "authorization").value_or("").rfind("Bearer ", 0), 0u);
    EXPECT_EQ(header(entry, "requirerealdeviceinfo"), "true");
    EXPECT_EQ(seeded_accounts()["agreements"], json { "101" });

    // The agreement goes through and the renewal after it fails. The command then reports the
    // failure, although the second PUT has already been sent.
    ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", { { "status", 503 }, { "body", "busy" } }, 1));
    auto failed = answer("accept_ban_agreement");
    EXPECT_EQ(failed["error"]["kind"], "Api");
    EXPECT_EQ(journal("/api/v1/me/ban/agreement").size(), 2u);
}

TEST_F(AccountCommands, PasswordChange)
{
    sign_in();
    auto refresh_before = app.client()->auth().session()->credentials.auth_token;
    // The empty new password is sent as it stands, and the service answers about the current one.
    auto refused = answer("change_password", { { "currentPassword", "wrong" }, { "newPassword", "" } });
    EXPECT_EQ(refused["error"], (json { { "kind", "Unauthorized" }, { "message", { { "code", "invalid_password" }, { "message", "The current password is wrong" } } } }));
    EXPECT_EQ(last_body("/api/v1/me/password")["body"], R"({"currentPassword":"wrong","newPassword":""})");
    // The refusal must not be mistaken for an expired token: one request, no second attempt, and
    // the refresh token checked below is unchanged.
    EXPECT_EQ(journal("/api/v1/me/password").size(), 1u);
    EXPECT_EQ(app.client()->auth().session()->credentials.auth_token, refresh_before);

    EXPECT_EQ(answer("change_password", { { "currentPassword", "secret" }, { "newPassword", "better" } }), json(nullptr));
    auto session = app.client()->auth().session();
    // A password change brings a new refresh token. The client must take it over while keeping the
    // e-mail address.
    EXPECT_NE(session->credentials.auth_token, refresh_before);
    EXPECT_EQ(session->credentials.email, "user@example.test");
    // The switcher's copy must hold the same token, or changing back to this account would use the
    // old one.
    auto saved = MUST(storage::read_saved_account("101"));
    EXPECT_EQ(saved->session.credentials.auth_token, session->credentials.auth_token);
    EXPECT_EQ(seeded_accounts()["users"]["user@example.test"]["password"], "better");
}

TEST_F(AccountCommands, PushTokenForms)
{
    // The text splits at the first two colons, so later colons belong to the token:
    // "apns:sandbox:a:b" gives "a:b". Without a second colon, or with the prefix in capitals, the
    // whole text is an fcm token. Any environment here other than "sandbox", even an empty one,
    // gives plain "apns".
    std::pair<char const*, PushTarget> const cases[] = {
        { "fcm-token", { "fcm", "fcm-token" } },
        { "apns:sandbox:dev", { "apns-sandbox", "dev" } },
        { "apns:prod:dev", { "apns", "dev" } },
        { "apns::dev", { "apns", "dev" } },
        { "apns:dev", { "fcm", "apns:dev" } },
        { "apns:sandbox:", { "apns-sandbox", "" } },
        { "APNS:sandbox:dev", { "fcm", "APNS:sandbox:dev" } },
        { "apns:sandbox:a:b", { "apns-sandbox", "a:b" } },
    };
    for (auto const& [token, target] : cases)
        EXPECT_EQ(parse_push_token(token), target) << token;
}

TEST_F(AccountCommands, PushTokens)
{
    // No client is running yet, so blank tokens are seen to be handled before the client is looked
    // up: an error for sync, nothing to do for revoke. A real token gets as far as NotInitialized.
    EXPECT_EQ(answer("sync_push_token", { { "token", " \t" } })["error"]["message"], (json { { "code", "validation_failed" }, { "message", "Push token is empty" }, { "status", 400 } }));
    EXPECT_EQ(answer("revoke_push_token", { { "token", " " } }), json(nullptr));
    EXPECT_EQ(answer("revoke_push_token", { { "token", "t" } })["error"]["kind"], "NotInitialized");
    sign_in();
    EXPECT_EQ(answer("sync_push_token", { { "token", " apns:sandbox:abc\n" } }), json(nullptr));
    auto entry = last_body("/api/v1/me/push-token");
    EXPECT_EQ(entry["method"], "PUT");
    EXPECT_EQ(entry["body"], R"({"service":"apns-sandbox","token":"abc"})");
    // Unlike the account requests, this one does not ask for the device's real information.
    EXPECT_EQ(header(entry, "requirerealdeviceinfo"), std::nullopt);
    EXPECT_EQ(seeded_accounts()["pushTokens"]["101"], (json { { "service", "apns-sandbox" }, { "token", "abc" } }));
    EXPECT_EQ(answer("revoke_push_token", { { "token", "abc" } }), json(nullptr));
    entry = last_body("/api/v1/me/push-token");
    EXPECT_EQ(entry["method"], "DELETE");
    // The token given to revoke_push_token is not sent; the service clears the entry of the
    // signed-in account.
    EXPECT_EQ(entry["body"], "");
    EXPECT_EQ(seeded_accounts()["pushTokens"], json::object());
    ASSERT_TRUE(service().script("PUT /api/v1/me/push-token", { { "status", 429 }, { "body", "slow down" } }, 1));
    EXPECT_EQ(answer("sync_push_token", { { "token", "x" } })["error"]["kind"], "RateLimited");
}

// Every command that receives a new session reads the service's answer in
// either form, and names what is wrong with one that does not decode.
TEST_F(AccountCommands, SessionAnswersInTheArrayForm)
{
    // refresh_token and change_password need a session to start from.
    sign_in();
    struct Case {
        char const* command;
        json args;
        char const* route;
    };
    Case const cases[] = {
        { "login", { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", true } }, "POST /api/v1/auth/login" },
        { "create_account", { { "email", "new@example.test" }, { "password", "pw" }, { "birthday", 0 } }, "POST /api/v1/auth/register" },
        { "refresh_token", json::object(), "POST /api/v1/auth/refresh" },
        { "change_password", { { "currentPassword", "secret" }, { "newPassword", "secret" } }, "PUT /api/v1/me/password" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command);
        // The tokens are minted by the fake itself for the same account, and only their
        // arrangement in the answer is changed below.
        auto tokens = json::parse(MUST(service().control("POST", "auth/session", json { { "profileId", "101" }, { "email", "user@example.test" } }.dump())).body);
        json array { tokens["profileId"], tokens["accessToken"], tokens["refreshToken"] };
        ASSERT_TRUE(service().script(c.route, { { "status", 200 }, { "body", array.dump() } }, 1));
        auto done = answer(c.command, c.args);
        EXPECT_FALSE(done.contains("error")) << done.dump();
        // A new refresh token in the client shows that the array was stored in the right order,
        // not just accepted.
        EXPECT_EQ(app.client()->auth().session()->credentials.auth_token, tokens["refreshToken"]);

        // Two of three elements: the error gives the length found, and column 15 is the closing
        // bracket.
        ASSERT_TRUE(service().script(c.route, { { "status", 200 }, { "body", R"(["101","a.b.c"])" } }, 1));
        EXPECT_EQ(answer(c.command, c.args)["error"],
            (json { { "kind", "Http" }, { "message", "invalid length 2, expected struct SessionResponse with 3 elements at line 1 column 15" } }));
        ASSERT_TRUE(service().script(c.route, { { "status", 200 }, { "body", " \n" } }, 1));
        EXPECT_EQ(answer(c.command, c.args)["error"], (json { { "kind", "Http" }, { "message", "EOF while parsing a value at line 2 column 0" } }));
    }
}
