// The client handle against the fake service: locale and device changes,
// HTTP client rebuilds and forced renewals.

#include "tovix-api/src/client/api_client.h"
#include "tovix-api/tests/service_fixture.h"

using namespace tovix::api;
using nlohmann::json;

namespace {

// Only the time zone and the two locale fields are pinned; the ids stay as default_device_info
// drew them. SetLocaleChecksHeaderValuesAndKeepsAnUnchangedConfiguration passes these same two
// locale strings as its unchanged values, so edit both places together.
DeviceInfo fixed_device()
{
    auto device = default_device_info([] { return std::optional<std::string>("UTC"); });
    device.locale = "en-US";
    device.accept_language = "en-US,en;q=0.9";
    return device;
}

class Client : public test_support::ServiceTest {
protected:
    // Without a session the client starts signed out. The origin points at the fake service, so
    // requests made through this client end up in its journal.
    ApiClient new_client(std::optional<StoredSession> session = std::nullopt)
    {
        return MUST(api_client_new(runtime(), fixed_device(), std::move(session), {}, service().origin()));
    }
};

}

TEST_F(Client, CopiesShareOneState)
{
    auto client = new_client();
    auto copy = client;
    ASSERT_TRUE(copy.set_locale("de-DE", "de-DE,de;q=0.9"));
    EXPECT_EQ(client.device_info().locale, "de-DE");
    // Compares addresses, not contents: both handles must lead to one auth object, otherwise a
    // renewal through one copy would leave the other with a spent token.
    EXPECT_EQ(&client.auth(), &copy.auth());
}

TEST_F(Client, SetLocaleChecksHeaderValuesAndKeepsAnUnchangedConfiguration)
{
    auto client = new_client();
    auto before = client.device_info();
    auto version = client.core().config_version();
    ASSERT_TRUE(client.set_locale("en-US", "en-US,en;q=0.9"));
    // Setting the values that are already in place succeeds but must not count as a new
    // configuration.
    EXPECT_EQ(client.core().config_version(), version);

    // Only the first value is bad here. Comparing the whole device info afterwards shows that the
    // valid second value was not stored on its own.
    auto refused = client.set_locale("fr-FR\n", "fr");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::InvalidRequest);
    EXPECT_EQ(refused.error().text(), "invalid locale header: failed to parse header value");
    EXPECT_EQ(client.device_info(), before);

    // A tab and bytes above 127 are allowed in a header value.
    ASSERT_TRUE(client.set_locale("fr-FR\t", "fr\xc3\xa9"));
    EXPECT_EQ(client.device_info().locale, "fr-FR\t");
    EXPECT_EQ(client.device_info().accept_language, "fr\xc3\xa9");
}

TEST_F(Client, ReplaceDeviceInfoReturnsThePreviousOneKeepsTheLocaleAndForgetsTheKey)
{
    auto client = new_client();
    auto before = client.device_info();
    // The locale is changed before the swap so that it differs from the one in the fresh
    // description; otherwise the test could not tell a carried-over locale from a default one.
    ASSERT_TRUE(client.set_locale("ja-JP", "ja"));
    auto fresh = default_device_info([] { return std::optional<std::string>("UTC"); });
    auto keys = client.subscribe_signing_key();
    auto replaced = run(client.replace_device_info(fresh));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->device_id, before.device_id);
    EXPECT_EQ(replaced->locale, "ja-JP");

    auto now = client.device_info();
    EXPECT_EQ(now.device_id, fresh.device_id);
    EXPECT_EQ(now.locale, "ja-JP");
    EXPECT_EQ(now.accept_language, "ja");
    // No key was ever registered here, so the value is empty before and after. What counts is that
    // the replacement is published to a receiver subscribed before it.
    EXPECT_TRUE(keys.has_changed());
    EXPECT_EQ(keys.borrow(), std::nullopt);
}

TEST_F(Client, ResetHttpClientKeepsTheDeviceAndStillReachesTheService)
{
    auto client = new_client(signed_in("p1"));
    auto old_http = client.core().http_client();
    auto device = client.device_info();
    ASSERT_TRUE(client.reset_http_client());
    EXPECT_NE(client.core().http_client(), old_http);
    EXPECT_EQ(client.device_info(), device);
    // A renewal needs both a working transport and the session, so this shows that the rebuilt
    // client kept the session for p1.
    auto login = run(client.refresh_now());
    ASSERT_TRUE(login) << login.error().text();
    EXPECT_EQ(login->profile_id, "p1");
}

TEST_F(Client, ConcurrentRenewalsRunOneAfterTheOther)
{
    auto client = new_client(signed_in("p2"));
    // With rotating refresh tokens, overlapping renewals would spend one token twice.
    auto copy = client;
    // Both tasks are spawned before either is joined. Joining the first one earlier would put them
    // in sequence by itself and prove nothing.
    auto first = runtime().spawn(client.refresh_now());
    auto second = runtime().spawn(copy.refresh_now());
    auto a = MUST(first.join_blocking());
    auto b = MUST(second.join_blocking());
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    // Two, not one: the second caller is not handed the first one's result but renews again.
    EXPECT_EQ(refresh_count(), 2);
    EXPECT_TRUE(client.auth().session().has_value());
}

TEST_F(Client, RefreshNowWhenSignedOutFails)
{
    auto client = new_client();
    EXPECT_FALSE(run(client.refresh_now()));
}

TEST_F(Client, ExecuteRequestKeepsBuilderErrorsAndReturnsEveryStatus)
{
    auto client = new_client(signed_in("p3"));
    // The builder does not fail at the call that got the bad content type; it holds the error
    // until the request is executed. The message shows the newline in escaped form, which is why
    // the expected text is a raw string.
    auto bad_type = run(execute_request(client.request("POST", "/api/v1/me/signed-echo").signed_bytes("text/plain\n", "x")));
    ASSERT_FALSE(bad_type);
    EXPECT_EQ(bad_type.error().display(), R"(invalid request: invalid content type "text/plain\n")");
    // A lone 0xff byte is not valid UTF-8, so the value cannot be serialized as JSON.
    auto bad_json = run(execute_request(client.request("POST", "/api/v1/me").json(json { { "name", "\xff" } })));
    ASSERT_FALSE(bad_json);
    EXPECT_EQ(bad_json.error().kind(), ApiError::Kind::InvalidRequest);
    // An empty journal shows that both refusals came before anything was sent.
    EXPECT_TRUE(MUST(service().journal()).empty());

    // Without the session a 401 is just the answer: no token, no renewal.
    auto anonymous = MUST(run(execute_request(client.request("GET", "/api/v1/me").unauthenticated())));
    EXPECT_EQ(anonymous.status, 401);
    auto missing = MUST(run(execute_request(client.request("GET", "/api/v1/nowhere"))));
    EXPECT_EQ(missing.status, 404);
    // The exact list also rules out a refresh request after the 401.
    EXPECT_EQ(requests_seen(), (std::vector<std::string> { "GET /api/v1/me", "GET /api/v1/nowhere" }));
    auto entries = MUST(service().journal("path=/api/v1/me"));
    for (auto const& pair : entries[0]["headers"])
        EXPECT_NE(pair[0], "authorization");
}

TEST_F(Client, TypedAnswersAndThePublicConfiguration)
{
    // A 204 has no body to decode and is reported as an Http error, while a 429 becomes the rate
    // limit error although its body is empty too.
    EXPECT_EQ(read_json_answer(RestResponse { 204, "" }, decode_json_value).error().kind(), ApiError::Kind::Http);
    EXPECT_EQ(read_json_answer(RestResponse { 429, "" }, decode_json_value).error(), ApiError::rate_limited());
    EXPECT_EQ(MUST(read_json_answer(RestResponse { 200, R"({"a":1})" }, decode_json_value))["a"], 1);

    auto client = new_client();
    auto config = run(get_public_json(client.core(), "GET", api_path("/config"), std::nullopt, DeviceInfoRequirement::Anonymous));
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(config->is_object());
    auto entry = MUST(service().journal("path=/api/v1/config"))[0];
    // Index 0 is the Host header, so index 1 is the first header the client adds itself.
    EXPECT_EQ(entry["headers"][1][0], "requireanondeviceinfo");
}

TEST_F(Client, SignOutForgetsTheKeyAndAStoredKeyIsUsedWithoutRegistering)
{
    auto client = new_client(signed_in("p4"));
    auto keys = client.subscribe_signing_key();
    auto echo = [](ApiClient const& c) { return c.request("POST", "/api/v1/me/signed-echo").signed_bytes("application/json", "{}"); };
    ASSERT_EQ(MUST(run(execute_request(echo(client)))).status, 200);
    // Marks the key published by the first signed request as seen. Without this, has_changed below
    // could be true because of the registration instead of the sign-out.
    auto stored = keys.borrow_and_update();
    ASSERT_TRUE(stored);

    run(client.sign_out());
    EXPECT_FALSE(client.auth().session());
    EXPECT_TRUE(keys.has_changed());
    EXPECT_EQ(keys.borrow(), std::nullopt);

    // The key is bound to the device id it was registered with.
    auto again = MUST(api_client_new(runtime(), client.device_info(), signed_in("p4"), {}, service().origin()));
    // A refused key must not get in the way of the valid one restored next.
    EXPECT_FALSE(run(again.restore_signing_key(DeviceSigningKey { "not a key", "p4" })));
    ASSERT_TRUE(run(again.restore_signing_key(*stored)));
    // Empties the journal so that the final comparison covers the echo alone; a challenge or a key
    // registration would show up as an extra entry.
    MUST(service().control("DELETE", "journal", ""));
    auto answer = run(execute_request(echo(again)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(requests_seen(), std::vector<std::string> { "POST /api/v1/me/signed-echo" });
}
