/*
 * Checks the configuration that app_config builds from made-up origins: the window's settings, the
 * updater's settings and which policy directive admits which source. Each test starts from
 * test_origins, whose four hosts all differ, so a source found in the policy can be traced back to
 * one field. The last test swaps in the release and fake sets of outside services to compare the
 * policies they lead to.
 */
#include "config/record/app_config.h"

#include <gtest/gtest.h>

namespace {

tovix::ServiceOrigins test_origins()
{
    return { .api = "https://api.test", .media = "https://media.test", .update = "https://update.test", .realtime_host = "rt.test", .outside = {} };
}

TEST(AppConfig, MainWindowIsCreatedByTheSetupHook)
{
    auto config = tovix::app_config(test_origins());
    // A fatal assertion, because the next line would index into an empty list.
    ASSERT_EQ(config.windows.size(), 1u);
    auto const& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Tovix");
    EXPECT_EQ(main.width, 1000.0);
    EXPECT_EQ(main.height, 800.0);
    EXPECT_EQ(main.user_agent, "Tovix/1.0.0");
    // Both flags default to true in WindowConfig, so these checks show that app_config switched
    // them off. The flags checked after them must still have their defaults.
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
    // Pins only the length of the key, so a replacement of 56 characters passes without a change
    // here.
    EXPECT_EQ(hotswap.at("pubkey").get<std::string>().size(), 56u);
}

TEST(AppConfig, OnlyConnectAdmitsTheRealtimeHostAndOnlyFrameTheMediaHost)
{
    auto config = tovix::app_config(test_origins());
    for (auto const& [directive, sources] : config.security.csp) {
        bool realtime = std::find(sources.begin(), sources.end(), "wss://rt.test") != sources.end();
        bool media = std::find(sources.begin(), sources.end(), "https://media.test") != sources.end();
        // Comparing two booleans tests both directions: the source must be present in the named
        // directive and absent from the others. For connect-src, realtime must be true and media
        // false; for frame-src it is the reverse; for img-src both must be false.
        EXPECT_EQ(realtime, directive == "connect-src") << directive;
        EXPECT_EQ(media, directive == "frame-src") << directive;
    }
    EXPECT_EQ(config.security.dangerous_disable_asset_csp_modification, std::vector<std::string> { "style-src" });
    auto csp = tovix::serialize_csp(config.security.csp);
    EXPECT_TRUE(csp.starts_with("base-uri 'self'; connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost "));
    EXPECT_TRUE(csp.ends_with("style-src 'self' 'unsafe-inline'; worker-src 'self' blob:"));
}

TEST(AppConfig, ThePolicyAdmitsTheOutsideServicesOfTheRecord)
{
    // Returns a copy, and an empty list for an unknown directive, so a missing directive shows up
    // as a failed expectation.
    auto directive = [](tovix::AppConfig const& config, std::string_view name) {
        for (auto const& [directive, sources] : config.security.csp)
            if (directive == name)
                return sources;
        return std::vector<std::string> {};
    };
    auto has = [](std::vector<std::string> const& sources, std::string_view source) {
        return std::find(sources.begin(), sources.end(), source) != sources.end();
    };

    auto release = test_origins();
    release.outside = tovix::build_settings::release_outside_services();
    auto config = tovix::app_config(release);
    auto connect = directive(config, "connect-src");
    // The addresses are looked up word for word although the policy is given their origins, so
    // this expects release addresses that are already bare origins.
    for (auto const* base : { &release.outside.geocoding, &release.outside.ip_geolocation, &release.outside.map_tiles,
             &release.outside.translate, &release.outside.room_server, &release.outside.code_host_api })
        EXPECT_TRUE(has(connect, *base)) << *base;
    EXPECT_TRUE(has(connect, "https://*.tiles.openfreemap.org"));
    EXPECT_TRUE(has(directive(config, "img-src"), "https://*.giphy.com"));

    // Pointed at the fake service, every service collapses into its one
    // origin: its paths do not belong in the policy.
    auto fake = test_origins();
    fake.outside = tovix::build_settings::fake_outside_services("https://127.0.0.1:8443");
    auto test_config = tovix::app_config(fake);
    connect = directive(test_config, "connect-src");
    // Counting, unlike has, also catches a repeated entry: the services share this origin, and
    // add_source must leave exactly one.
    EXPECT_EQ(std::count(connect.begin(), connect.end(), "https://127.0.0.1:8443"), 1);
    // The realtime host is still rt.test here, so this socket source has to come from the fake
    // record.
    EXPECT_TRUE(has(connect, "wss://127.0.0.1:8443"));
    for (auto const& source : connect)
        EXPECT_EQ(source.find("/_outside"), std::string::npos) << source;
    EXPECT_TRUE(has(directive(test_config, "img-src"), "https://127.0.0.1:8443"));
    // A policy for the fake service must not keep the public hosts of the release record.
    EXPECT_FALSE(has(directive(test_config, "img-src"), "https://*.giphy.com"));
}

}
