#include "config/record/app_config.h"

#include <gtest/gtest.h>

namespace {

tovix::ServiceOrigins test_origins()
{
    return { .api = "https://api.test", .media = "https://media.test", .update = "https://update.test", .realtime_host = "rt.test" };
}

TEST(AppConfig, MainWindowIsCreatedByTheSetupHook)
{
    auto config = tovix::app_config(test_origins());
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tovix");
    EXPECT_EQ(main.width, 1000.0);
    EXPECT_EQ(main.height, 800.0);
    EXPECT_EQ(main.user_agent, "Tovix/1.0.0");
    EXPECT_FALSE(main.create);
    EXPECT_FALSE(main.drag_drop_enabled);
    EXPECT_TRUE(main.resizable && main.decorations && main.visible && main.focus);
    EXPECT_FALSE(main.center || main.maximized);
}

TEST(AppConfig, PluginSettingsHoldOnlyTheUpdater)
{
    auto config = tovix::app_config(test_origins());
    ASSERT_EQ(config.plugins.size(), 1u);
    auto const& hotswap = config.plugins.at("hotswap");
    EXPECT_EQ(hotswap.size(), 2u);
    EXPECT_EQ(hotswap.at("endpoint"), "https://update.test/ota/{{channel}}/latest.json");
    EXPECT_EQ(hotswap.at("pubkey").get<std::string>().size(), 56u);
}

TEST(AppConfig, OnlyConnectAdmitsTheRealtimeHostAndOnlyFrameTheMediaHost)
{
    auto config = tovix::app_config(test_origins());
    for (auto const& [directive, sources] : config.security.csp) {
        bool realtime = std::find(sources.begin(), sources.end(), "wss://rt.test") != sources.end();
        bool media = std::find(sources.begin(), sources.end(), "https://media.test") != sources.end();
        EXPECT_EQ(realtime, directive == "connect-src") << directive;
        EXPECT_EQ(media, directive == "frame-src") << directive;
    }
    EXPECT_EQ(config.security.dangerous_disable_asset_csp_modification, std::vector<std::string> { "style-src" });
    auto csp = tovix::serialize_csp(config.security.csp);
    EXPECT_TRUE(csp.starts_with("base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost "));
    EXPECT_TRUE(csp.ends_with("style-src 'self' 'unsafe-inline'; worker-src 'self' blob:"));
}

}
