// The music service's token exchange against the fake service: the
// installation's credentials go only there, and only the token comes back.

#include "src/api/music_token.h"
#include "src/api/tests/service_fixture.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;

namespace {

class MusicToken : public ServiceTest {
protected:
    MusicCredentials credentials(std::string id = "0123456789abcdef0123456789abcdef") const
    {
        return { service().origin() + "/_outside/music-accounts", std::move(id), "fedcba9876543210fedcba9876543210" };
    }

    Result<nlohmann::ordered_json, AppError> exchange(MusicCredentials c)
    {
        auto done = m_runtime->handle().block_on(music_token(*m_services, std::move(c)));
        if (!done)
            return fail(AppError::http(done.error().message()));
        return std::move(*done);
    }
};

TEST_F(MusicToken, ExchangesTheInstallationsCredentialsForAToken)
{
    start_client();
    ASSERT_TRUE(service().seed({ { "music", { { "expiresIn", 120 } } } }));
    auto token = exchange(credentials());
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(token->dump(), R"({"accessToken":"music-token-1","expiresIn":120})");
    auto sent = journal("/_outside/music-accounts/api/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0], "authorization"), "Basic MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY6ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=");
    EXPECT_EQ(header(sent[0], "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0]["body"], "grant_type=client_credentials");
}

TEST_F(MusicToken, FailuresCarryTheirTexts)
{
    start_client();
    auto refused = exchange(credentials("ffffffffffffffffffffffffffffffff"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().text(), "Spotify token request failed (401)");
    auto missing = exchange({ service().origin() + "/_outside/music-accounts", "", "" });
    ASSERT_FALSE(missing);
    EXPECT_EQ(*missing.error().text(), "Spotify credentials are not configured");
    EXPECT_EQ(journal("/_outside/music-accounts/api/token").size(), 1u);
}

}
