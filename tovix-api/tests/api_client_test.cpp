// The client handle against the fake service: locale and device changes,
// HTTP client rebuilds and forced renewals.

#include "tovix-api/src/client/api_client.h"
#include "tovix-api/tests/service_fixture.h"

using namespace tovix::api;
using nlohmann::json;

namespace {

DeviceInfo fixed_device()
{
    auto device = default_device_info([] { return std::optional<std::string>("UTC"); });
    device.locale = "en-US";
    device.accept_language = "en-US,en;q=0.9";
    return device;
}

class Client : public test_support::ServiceTest {
protected:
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
    EXPECT_EQ(&client.auth(), &copy.auth());
}

TEST_F(Client, SetLocaleChecksHeaderValuesAndKeepsAnUnchangedConfiguration)
{
    auto client = new_client();
    auto before = client.device_info();
    auto version = client.core().config_version();
    ASSERT_TRUE(client.set_locale("en-US", "en-US,en;q=0.9"));
    EXPECT_EQ(client.core().config_version(), version);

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
    auto login = run(client.refresh_now());
    ASSERT_TRUE(login) << login.error().text();
    EXPECT_EQ(login->profile_id, "p1");
}

TEST_F(Client, ConcurrentRenewalsRunOneAfterTheOther)
{
    auto client = new_client(signed_in("p2"));
    // With rotating refresh tokens, overlapping renewals would spend one token twice.
    auto copy = client;
    auto first = runtime().spawn(client.refresh_now());
    auto second = runtime().spawn(copy.refresh_now());
    auto a = MUST(first.join_blocking());
    auto b = MUST(second.join_blocking());
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(refresh_count(), 2);
    EXPECT_TRUE(client.auth().session().has_value());
}

TEST_F(Client, RefreshNowWhenSignedOutFails)
{
    auto client = new_client();
    EXPECT_FALSE(run(client.refresh_now()));
}
