// Finishing a browser sign-in against the fake service: what goes on the
// wire, the pending attempt's life and what the page gets back.

#include "src/signin/pkce.h"
#include "src/signin/provider_commands.h"
#include "src/state/app_error_from_api.h"
#include "tests/native/eventually.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/tests/service_fixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tovix;
using namespace tovix::signin;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

// The session layer as these commands see it; records what they asked of it.
class RecordingHost final : public ProviderSessionHost {
public:
    // Empty until start_client() runs; the commands then answer NotInitialized.
    std::optional<api::ApiClient> installed;
    std::vector<std::string> calls;

    // Hands out a copy. The tests look up the new session and device id through `installed`, so
    // they rely on copies of a client sharing their state.
    std::optional<api::ApiClient> client() override { return installed; }
    AppError to_app_error(api::ApiError const& error, api::ApiClient const&) override { return app_error_from_api(error); }
    // This and persist_current_session finish at once and only note the call, so `calls` shows
    // which steps a command took and in what order.
    Task<void> delete_signing_key(std::string profile_id) override
    {
        calls.push_back("delete-key " + profile_id);
        co_return;
    }
    Task<void> persist_current_session(api::ApiClient) override
    {
        calls.push_back("persist");
        co_return;
    }
    nlohmann::ordered_json login_result(api::ApiClient const&, api::LoginResult const& login) override
    {
        // The ordered type keeps profileId ahead of restriction, which the tests comparing whole
        // answers depend on.
        return { { "profileId", login.profile_id }, { "restriction", nullptr } };
    }
};

class ProviderCommands : public api::test_support::ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The registry, auth and host stay members of the fixture, so a test can change or inspect
        // the state the commands work with.
        add_provider_sign_in_commands(registry, auth, host);
    }

    // Without a session the client starts signed out. Tests that expect NotInitialized make their
    // call before this one.
    void start_client(std::optional<api::StoredSession> session = std::nullopt)
    {
        host->installed = MUST(api::api_client_new(runtime(), api::default_device_info(), std::move(session), {}, service().origin()));
    }

    // A begun attempt for `provider`, its challenge left at the start page.
    std::string begin(std::string provider = "google")
    {
        auto verifier = MUST(new_code_verifier());
        // Stands in for the browser's part: the verifier is stored as pending, and the challenge
        // made from the same verifier goes to the service below. If the two did not belong
        // together, the service would answer invalid_verifier.
        auth->set_pending_sign_in(PendingSignIn { verifier, MUST(parse_provider(provider)), {} });
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the
        // latter.
        EXPECT_TRUE(service().seed({ { "providers", { { "challenges", { { provider, code_challenge(verifier) } } }, { "identities", identities } } } }));
        return verifier;
    }

    json answer(std::string const& name, json args = json::object())
    {
        // Looks the command up by name and runs it to its end on the calling thread, so effects on
        // the host and on `auth` can be checked as soon as this returns.
        auto const* handler = registry.find(name);
        EXPECT_NE(handler, nullptr) << name;
        // The lambda takes the command and the call by value, so both live in the coroutine's
        // frame for as long as it runs. std::get throws if the name was registered as another kind
        // of command.
        auto reply = run([](AsyncCommand command, CommandCall call) -> Task<CommandReply> { co_return co_await command(std::move(call)); }(
            std::get<AsyncCommand>(*handler), CommandCall { CommandArgs(name, args), {}, {} }));
        // A rejection is wrapped under "refused", so a test can tell it from an ordinary answer
        // that happens to have similar members.
        if (!reply)
            return json { { "refused", json::parse(reply.error().dump()) } };
        return json::parse(std::get<CommandJson>(*reply).dump());
    }

    // Gives the reply's own text. answer() parses into plain json, which sorts the members, so
    // only this one can show their order.
    std::string answer_text(std::string const& name, json args)
    {
        auto const* handler = registry.find(name);
        auto reply = run([](AsyncCommand command, CommandCall call) -> Task<CommandReply> { co_return co_await command(std::move(call)); }(
            std::get<AsyncCommand>(*handler), CommandCall { CommandArgs(name, args), {}, {} }));
        return reply ? std::get<CommandJson>(*reply).dump() : "refused " + reply.error().dump();
    }

    std::vector<json> sent(std::string const& path)
    {
        // The service's journal filtered by path, oldest first, so back() is the latest request.
        auto entries = MUST(service().journal("path=" + path));
        return { entries.begin(), entries.end() };
    }

    static std::optional<std::string> header(json const& entry, std::string_view name)
    {
        // Header names are lowered before comparing, so callers must pass `name` in lower case.
        // The first match wins, and nullopt means the header was not sent.
        for (auto const& pair : entry["headers"]) {
            std::string key = pair[0];
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == name)
                return pair[1].get<std::string>();
        }
        return std::nullopt;
    }

    // Needs start_client() first, since it reads through `installed`.
    std::string device_id() { return host->installed->device_info().device_id; }

    // One code for each outcome: an account that exists, a new person with an address, one
    // without, and one whose address is not a string.
    json identities { { "known-code", { { "email", "known@example.test" }, { "profileId", "321" } } }, { "new-code", { { "email", "new@example.test" } } },
        { "no-mail", json::object() }, { "odd-mail", { { "email", 7 } } } };
    CommandRegistry registry;
    std::shared_ptr<GoogleAuth> auth = std::make_shared<GoogleAuth>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

// The refusal made on this side when no attempt is pending. It has the shape of a service error
// with status 400, though no request goes out.
json const no_pending = { { "kind", "Api" }, { "message", { { "code", "invalid_credentials" }, { "message", "No sign-in with Google or Apple under way" }, { "status", 400 } } } };

}

// True needs a readable configuration that switches the provider on. A missing member, an unusable
// answer or a server error gives false rather than a rejection; only a missing client or a bad
// provider name is refused.
TEST_F(ProviderCommands, AvailabilityReadsTheConfigurationAndFailsClosed)
{
    EXPECT_EQ(answer("google_sign_in_available")["refused"]["kind"], "NotInitialized");
    start_client();
    ASSERT_TRUE(service().seed({ { "publicConfig", { { "registration", { { "mode", "open" } } }, { "signIn", { { "google", true }, { "apple", false } } } } } }));
    EXPECT_EQ(answer("google_sign_in_available"), json(true));
    EXPECT_EQ(answer("google_sign_in_available", { { "provider", nullptr } }), json(true));
    EXPECT_EQ(answer("google_sign_in_available", { { "provider", "apple" } }), json(false));
    // The question is asked without credentials and with the header for anonymous device
    // information, unlike the sign-in request further down.
    auto entry = sent("/api/v1/config").back();
    EXPECT_EQ(header(entry, "requireanondeviceinfo"), "true");
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);

    auto before = sent("/api/v1/config").size();
    // Names are matched by case, and an empty one is not taken as missing the way null is. The
    // unchanged journal size shows that both are refused before a request is made.
    for (auto bad : { "Apple", "" })
        EXPECT_EQ(answer("google_sign_in_available", { { "provider", bad } })["refused"]["message"]["code"], "validation_failed") << bad;
    EXPECT_EQ(sent("/api/v1/config").size(), before);

    // Without "registration" the answer is unusable, whatever "signIn" says.
    ASSERT_TRUE(service().seed({ { "publicConfig", { { "signIn", { { "google", true } } } } } }));
    EXPECT_EQ(answer("google_sign_in_available"), json(false));
    // Here "signIn" is left out altogether: the configuration is usable, but a provider it does
    // not mention counts as switched off.
    ASSERT_TRUE(service().seed({ { "publicConfig", { { "registration", { { "mode", "open" } } } } } }));
    EXPECT_EQ(answer("google_sign_in_available", { { "provider", "apple" } }), json(false));
    ASSERT_TRUE(service().script("GET /api/v1/config", { { "status", 500 }, { "body", "<html>down</html>" } }, 1));
    EXPECT_EQ(answer("google_sign_in_available"), json(false));
}

TEST_F(ProviderCommands, NothingPendingIsRefusedBeforeAnythingIsSent)
{
    // A missing client is reported ahead of a missing attempt.
    EXPECT_EQ(answer("google_sign_in", { { "code", "x" } })["refused"]["kind"], "NotInitialized");
    start_client();
    auto device = device_id();
    EXPECT_EQ(answer("google_sign_in", { { "code", "known-code" } })["refused"], no_pending);
    EXPECT_EQ(answer("google_create_account", { { "code", "new-code" }, { "birthday", 0 } })["refused"], no_pending);
    // A refused call must not touch the device id, which a sign-in that goes ahead does replace.
    EXPECT_EQ(device_id(), device);
    EXPECT_TRUE(MUST(service().journal()).empty());
}

TEST_F(ProviderCommands, SignInSendsTheTrimmedCodeWithTheVerifierAndInstallsTheSession)
{
    start_client();
    auto device = device_id();
    auto verifier = begin("apple");
    // Trimming covers the no-break space as well as ASCII blanks, so a code pasted with stray
    // characters around it still works.
    EXPECT_EQ(answer_text("google_sign_in", { { "code", " \n\u00a0known-code\t" } }), R"({"status":"signedIn","profileId":"321","restriction":null})");
    auto entry = sent("/api/v1/auth/apple").back();
    EXPECT_EQ(entry["body"], R"({"code":"known-code","verifier":")" + verifier + R"("})");
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);
    EXPECT_EQ(header(entry, "requirerealdeviceinfo"), "true");
    EXPECT_NE(device_id(), device);
    EXPECT_EQ(host->installed->auth().session()->credentials.email, "known@example.test");
    // The stored signing key of that profile is deleted before the new session is saved.
    EXPECT_EQ(host->calls, (std::vector<std::string> { "delete-key 321", "persist" }));
    // The attempt is used up.
    EXPECT_FALSE(auth->get_pending_sign_in());
    EXPECT_EQ(answer("google_sign_in", { { "code", "known-code" } })["refused"], no_pending);
}

// All three codes are tried against one pending attempt, and creating the account then sends the
// same verifier, so "account required" must not use the attempt up.
TEST_F(ProviderCommands, AccountRequiredKeepsTheAttemptForCreatingTheAccount)
{
    start_client();
    auto verifier = begin();
    std::pair<char const*, char const*> const cases[] = { { "new-code", "new@example.test" }, { "no-mail", "" }, { "odd-mail", "" } };
    // A missing address and one that is not a string both come back as an empty string.
    for (auto [code, email] : cases)
        EXPECT_EQ(answer("google_sign_in", { { "code", code } }), (json { { "status", "accountRequired" }, { "email", email } })) << code;
    EXPECT_FALSE(host->installed->auth().session());
    EXPECT_TRUE(host->calls.empty());
    ASSERT_TRUE(auth->get_pending_sign_in());

    // 946684800000 ms is midnight UTC on 2000-01-01. The blank invite code and the null push token
    // both count as absent and are left out of the body, while the padded code is trimmed.
    auto result = answer_text("google_create_account", { { "code", " new-code " }, { "birthday", 946684800000 }, { "inviteCode", "   " }, { "pushToken", nullptr } });
    EXPECT_EQ(result, R"({"profileId":"700","restriction":null})");
    EXPECT_EQ(sent("/api/v1/auth/google/register").back()["body"], R"({"birthday":"2000-01-01","code":"new-code","marketingOptIn":false,"verifier":")" + verifier + R"("})");
    // Creating an account saves the session without deleting a signing key first, unlike signing
    // in.
    EXPECT_EQ(host->calls, (std::vector<std::string> { "persist" }));
    EXPECT_EQ(answer("google_create_account", { { "code", "new-code" }, { "birthday", 0 } })["refused"], no_pending);
}

TEST_F(ProviderCommands, RegisterBodyCarriesTrimmedOptionalMembers)
{
    start_client();
    auto verifier = begin();
    // The counterpart of the blank values above: here both optional members have content, so they
    // are trimmed and sent. A birthday of 0 is a real date, 1970-01-01, and not a missing one.
    ASSERT_TRUE(answer("google_create_account", { { "code", "new-code" }, { "birthday", 0 }, { "inviteCode", " INV " }, { "pushToken", "\ttok " } }).contains("profileId"));
    EXPECT_EQ(sent("/api/v1/auth/google/register").back()["body"],
        R"({"birthday":"1970-01-01","code":"new-code","inviteCode":"INV","marketingOptIn":false,"pushToken":"tok","verifier":")" + verifier + R"("})");
}

TEST_F(ProviderCommands, FailuresLeaveTheAttemptPending)
{
    start_client();
    begin();
    // A 404 of another kind is the service's error, not "account required".
    ASSERT_TRUE(service().script("POST /api/v1/auth/google", { { "status", 404 }, { "body", { { "code", "not_found" }, { "message", "gone" } } } }, 1));
    auto refused = answer("google_sign_in", { { "code", "known-code" } });
    EXPECT_EQ(refused["refused"]["kind"], "Api") << refused.dump();
    ASSERT_TRUE(service().script("POST /api/v1/auth/google", { { "status", 404 }, { "body", "not json" } }, 1));
    EXPECT_TRUE(answer("google_sign_in", { { "code", "known-code" } }).contains("refused"));
    // A wrong verifier is the service's refusal.
    auto stale = *auth->get_pending_sign_in();
    // The provider is kept and only the verifier replaced, so the challenge that begin() left at
    // the service no longer matches.
    auth->set_pending_sign_in(PendingSignIn { MUST(new_code_verifier()), stale.provider, {} });
    EXPECT_EQ(answer("google_sign_in", { { "code", "known-code" } })["refused"]["message"]["code"], "invalid_verifier");
    // INT64_MAX is a whole number but no date that can be written, so it is refused as an invalid
    // birthday. 1.5 below is not a whole number at all and is refused earlier, with a plain string
    // in place of an error object.
    auto birthday = answer("google_create_account", { { "code", "new-code" }, { "birthday", INT64_MAX } });
    EXPECT_EQ(birthday["refused"]["message"]["message"], "Invalid birthday");
    EXPECT_TRUE(answer("google_create_account", { { "code", "new-code" }, { "birthday", 1.5 } })["refused"].is_string());
    EXPECT_TRUE(auth->get_pending_sign_in());
    EXPECT_FALSE(host->installed->auth().session());
    EXPECT_TRUE(host->calls.empty());
}

// A sign-out while the answer is on its way wins: the new session is dropped.
TEST_F(ProviderCommands, SignOutDuringTheRequestAnswersSessionCleared)
{
    start_client(signed_in("55"));
    begin();
    // The request is handled as usual but answered 1.5 s late, which leaves time to sign out in
    // between.
    ASSERT_TRUE(service().script("POST /api/v1/auth/google", { { "passthrough", true }, { "delayMs", 1500 } }, 1));
    std::optional<json> result;
    // answer() blocks until the reply is there, so it needs a thread of its own. `result` is read
    // only after the join.
    std::thread signing_in([&] { result = answer("google_sign_in", { { "code", "known-code" } }); });
    // The request must have reached the service before the session is cleared; an earlier sign-out
    // would not fall within the request.
    EXPECT_TRUE(eventually([&] { return !sent("/api/v1/auth/google").empty(); }));
    host->installed->auth().clear_session();
    signing_in.join();
    EXPECT_EQ((*result)["refused"], (json { { "kind", "SessionCleared" } }));
    EXPECT_FALSE(host->installed->auth().session());
    // The dropped sign-in counts as a failure, so the attempt is still pending.
    EXPECT_TRUE(auth->get_pending_sign_in());
}
