// The client handle against the fake service: locale and device changes,
// HTTP client rebuilds and forced renewals.

#include "tovix-api/src/client/api_client.h"
#include "tests/fake-service/native/fake_service.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tovix::api;
using nlohmann::json;
using tovix::testing::FakeService;

namespace {

DeviceInfo fixed_device()
{
    auto device = default_device_info([] { return std::optional<std::string>("UTC"); });
    device.locale = "en-US";
    device.accept_language = "en-US,en;q=0.9";
    return device;
}

class Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto found = FakeService::from_fixture();
        ASSERT_TRUE(found) << found.error().message();
        m_service.emplace(std::move(*found));
        ASSERT_TRUE(m_service->reset());
        setenv("SSL_CERT_FILE", m_service->ca_file().c_str(), 1);
    }

    ApiClient new_client(std::optional<StoredSession> session = std::nullopt)
    {
        return MUST(api_client_new(fixed_device(), std::move(session), {}, m_service->origin()));
    }

    StoredSession signed_in(std::string const& profile)
    {
        auto reply = MUST(m_service->control("POST", "auth/session", json { { "profileId", profile }, { "ttlSec", 900 } }.dump()));
        auto tokens = json::parse(reply.body);
        SessionResponse response { tokens["profileId"], tokens["accessToken"], tokens["refreshToken"] };
        return MUST(decode_session_claims(response, profile + "@example.test")).session;
    }

    std::optional<FakeService> m_service;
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
    auto replaced = client.replace_device_info(fresh);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->device_id, before.device_id);
    EXPECT_EQ(replaced->locale, "ja-JP");

    auto now = client.device_info();
    EXPECT_EQ(now.device_id, fresh.device_id);
    EXPECT_EQ(now.locale, "ja-JP");
    EXPECT_EQ(now.accept_language, "ja");
    EXPECT_EQ(client.core().published_signing_key(), std::nullopt);
    EXPECT_GE(client.core().signing_key_publications(), 1u);
}

TEST_F(Client, ResetHttpClientKeepsTheDeviceAndStillReachesTheService)
{
    auto client = new_client(signed_in("p1"));
    auto old_http = client.core().http_client();
    auto device = client.device_info();
    ASSERT_TRUE(client.reset_http_client());
    EXPECT_NE(client.core().http_client(), old_http);
    EXPECT_EQ(client.device_info(), device);
    auto login = client.refresh_now();
    ASSERT_TRUE(login) << login.error().text();
    EXPECT_EQ(login->profile_id, "p1");
}

TEST_F(Client, ConcurrentRenewalsRunOneAfterTheOther)
{
    auto client = new_client(signed_in("p2"));
    std::optional<ApiResult<LoginResult>> first, second;
    std::thread a([&] { first = client.refresh_now(); });
    std::thread b([copy = client, &second]() mutable { second = copy.refresh_now(); });
    a.join();
    b.join();
    ASSERT_TRUE(*first) << first->error().text();
    ASSERT_TRUE(*second) << second->error().text();
    auto state = json::parse(MUST(m_service->control("GET", "state", "")).body);
    EXPECT_EQ(state["auth"]["refreshCount"], 2);
    EXPECT_TRUE(client.auth().session().has_value());
}

TEST_F(Client, RefreshNowWhenSignedOutFails)
{
    auto client = new_client();
    EXPECT_FALSE(client.refresh_now());
}
