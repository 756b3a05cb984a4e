/*
 * Runs the hotswap setup against a temporary directory and checks what it leaves behind. Faulty
 * settings must stop it with an exact message; usable ones give a state and an asset source, which
 * the tests query through the command functions, asset lookups and the captured log. Any installed
 * version has to be on disk before setup_hotswap is called, because setup itself decides whether
 * to serve it, roll it back or fall back to the embedded assets. The embedded index page has the
 * one-byte body E, so the body returned shows which source answered.
 */
#include "test_support.h"
#include "updater/hotswap_commands.h"
#include "updater/hotswap_setup.h"

namespace tovix::updater {
namespace {

using namespace testing;
using nlohmann::json;

constexpr char const* s_endpoint = "https://updates.example/ota/{{channel}}/latest.json";
constexpr char const* s_pubkey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

class SetupTest : public ::testing::Test {
protected:
    TempDir temp;
    LogCapture log;
    // Initialised from temp, so it must stay declared after it. The path matches the data
    // directory and identifier that input() passes to setup, which lets a test place versions
    // where setup will look for them.
    fs::path base { temp.path() / "data" / "app.tovix.desktop" / "hotswap" };

    // Only fills in the structure and touches no files, so a test can still change fields before
    // it calls setup.
    HotswapSetupInput input(json hotswap, std::optional<std::string> version = "1.0.6")
    {
        HotswapSetupInput setup;
        setup.plugins = json::object();
        // A discarded value stands for a missing entry. JSON null is different: it is stored as an
        // entry and reaches setup.
        if (!hotswap.is_discarded())
            setup.plugins["hotswap"] = std::move(hotswap);
        setup.version = std::move(version);
        setup.identifier = "app.tovix.desktop";
        setup.config_file_name = "tovix.conf.json";
        // Knows a single page and returns nothing for other keys, so a lookup that neither source
        // can answer stays empty.
        setup.embedded.lookup = [](std::string_view key) -> std::optional<EmbeddedAsset> {
            if (key != "/index.html")
                return std::nullopt;
            return EmbeddedAsset { Bytes { 'E' }, "" };
        };
        setup.home_sources = HomeSources { (temp.path() / "data").string(), "", "" };
        return setup;
    }

    // Returns a new object on each call, so a test can edit its settings without affecting the
    // others.
    static json shipped() { return json { { "endpoint", s_endpoint }, { "pubkey", s_pubkey } }; }
};

struct BadSetupCase {
    char const* name;
    json hotswap; // discarded: no "hotswap" entry at all
    char const* message;
};

class BadSetupCases : public ::testing::TestWithParam<BadSetupCase> { };

TEST_P(BadSetupCases, StopsWithTheExactText)
{
    // The parameterised class does not derive from SetupTest, so the directory and the input are
    // built here.
    TempDir temp;
    HotswapSetupInput setup;
    setup.plugins = json::object();
    if (!GetParam().hotswap.is_discarded())
        setup.plugins["hotswap"] = GetParam().hotswap;
    setup.version = "1.0.6";
    setup.identifier = "app.tovix.desktop";
    setup.config_file_name = "tovix.conf.json";
    setup.home_sources = HomeSources { temp.path().string(), "", "" };
    auto result = setup_hotswap(std::move(setup));
    ASSERT_FALSE(result);
    EXPECT_EQ(setup_failure_message(result.error()), GetParam().message);
    // The directory for the identifier would be created right below the temporary one, so its
    // absence shows that setup refused before writing anything.
    EXPECT_FALSE(fs::exists(temp.path() / "app.tovix.desktop"));
}

constexpr char const* s_invalid
    = "failed to initialize hotswap plugin: configuration error: missing or invalid 'plugins.hotswap' in tovix.conf.json";

INSTANTIATE_TEST_SUITE_P(Setup, BadSetupCases,
    ::testing::Values(
        BadSetupCase { "absent", json(json::value_t::discarded), s_invalid },
        BadSetupCase { "string", json("https://e"), s_invalid },
        BadSetupCase { "number", json(5), s_invalid },
        BadSetupCase { "null", json(nullptr), s_invalid },
        BadSetupCase { "no_pubkey", json { { "endpoint", s_endpoint } }, s_invalid },
        BadSetupCase { "grace_period_without_field",
            json { { "endpoint", s_endpoint }, { "pubkey", s_pubkey },
                { "confirmation_policy", { { "grace_period", json::object() } } } },
            s_invalid },
        BadSetupCase { "no_endpoint", json { { "pubkey", s_pubkey } },
            "failed to initialize hotswap plugin: configuration error: 'endpoint' is required in plugins.hotswap config" },
        BadSetupCase { "http_endpoint", json { { "endpoint", "http://u.example/x" }, { "pubkey", s_pubkey } },
            "failed to initialize hotswap plugin: insecure URL rejected: http://u.example/x (set require_https = false to "
            "allow)" },
        BadSetupCase { "capital_scheme", json { { "endpoint", "HTTPS://u.example/x" }, { "pubkey", s_pubkey } },
            "failed to initialize hotswap plugin: insecure URL rejected: HTTPS://u.example/x (set require_https = false "
            "to allow)" },
        BadSetupCase { "empty_endpoint", json::array({ "", s_pubkey }),
            "failed to initialize hotswap plugin: insecure URL rejected:  (set require_https = false to allow)" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(SetupTest, ShippedSettingsStartOnTheEmbeddedAssets)
{
    auto setup = setup_hotswap(input(shipped()));
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_TRUE(fs::is_directory(base));
    auto& state = *setup->state;
    EXPECT_EQ(state.pubkey, s_pubkey);
    // The configured endpoint is held by the resolver, while the config view below still shows
    // null for it.
    EXPECT_EQ(state.resolver.endpoint, s_endpoint);
    EXPECT_TRUE(state.resolver.headers.empty());
    EXPECT_TRUE(state.require_https);
    EXPECT_EQ(state.max_retries, 3u);
    EXPECT_EQ(state.max_bundle_size, 536870912u);
    EXPECT_EQ(hotswap_get_config(state), R"({"channel":null,"endpoint":null,"headers":{}})");
    // With nothing installed the version is null and the sequence is 0, yet the binary version is
    // still reported.
    EXPECT_EQ(hotswap_current_version(state),
        R"({"version":null,"sequence":0,"binary_version":"1.0.6","active":false})");
    EXPECT_EQ(setup->assets->get("/index.html"), Bytes { 'E' });
    EXPECT_TRUE(log.contains("[hotswap] No cached assets found, using embedded assets"));
}

TEST_F(SetupTest, ServesTheActiveConfirmedVersion)
{
    auto record = meta(7, true);
    // Matches the channel in the settings below, so the version on disk belongs to the channel
    // that setup starts with.
    record.channel = "beta";
    install_version(base, record);
    point_at(base, "seq-7");
    auto settings = shipped();
    settings["channel"] = "beta";
    settings["headers"] = { { "X-Client", "desktop" } };

    auto setup = setup_hotswap(input(settings));
    ASSERT_TRUE(setup) << setup.error().message();
    // The body contains the version text, which shows that the page comes from the installed
    // version and not from the embedded copy.
    EXPECT_EQ(setup->assets->get("/index.html"), Bytes(std::string_view("<p>1.0.6-ota.7</p>").begin(),
                                                     std::string_view("<p>1.0.6-ota.7</p>").end()));
    // Neither the installed version nor the embedded lookup has this key.
    EXPECT_EQ(setup->assets->get("/missing.js"), std::nullopt);
    EXPECT_EQ(hotswap_current_version(*setup->state),
        R"({"version":"1.0.6-ota.7","sequence":7,"binary_version":"1.0.6","active":true})");
    EXPECT_EQ(setup->state->current_channel.get().value(), "beta");
    EXPECT_EQ(setup->state->resolver.headers, (HeaderMap { { "X-Client", "desktop" } }));
    EXPECT_EQ(hotswap_get_config(*setup->state), R"({"channel":"beta","endpoint":null,"headers":{"X-Client":"desktop"}})");
    EXPECT_TRUE(log.contains("[hotswap] Serving assets from: " + (base / "seq-7").string()));
}

// The settings leave the confirmation policy at its single-launch default, so version 6, active
// but never confirmed, is given up at this start. Version 5 is the confirmed one left and takes
// over, and the directory of version 6 is removed.
TEST_F(SetupTest, UnconfirmedVersionIsRolledBackAtTheNextStart)
{
    install_version(base, meta(5, true));
    install_version(base, meta(6, false));
    point_at(base, "seq-6");
    auto setup = setup_hotswap(input(shipped()));
    ASSERT_TRUE(setup);
    EXPECT_EQ(hotswap_current_version(*setup->state),
        R"({"version":"1.0.6-ota.5","sequence":5,"binary_version":"1.0.6","active":true})");
    EXPECT_FALSE(fs::exists(base / "seq-6"));
}

TEST_F(SetupTest, MissingVersionWarnsAndServesEmbedded)
{
    install_version(base, meta(5, true));
    point_at(base, "seq-5");
    // Without a version the installed copy cannot be checked against the binary, so it is not
    // served although it is confirmed and active. Setup still succeeds, and the copy stays on
    // disk.
    auto setup = setup_hotswap(input(shipped(), std::nullopt));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->state->binary_version, "");
    EXPECT_EQ(setup->assets->get("/index.html"), Bytes { 'E' });
    EXPECT_TRUE(log.contains(
        "[hotswap] No 'version' set in tovix.conf.json. Binary compatibility checks will not work correctly."));
    EXPECT_TRUE(fs::exists(base / "seq-5"));
}

TEST_F(SetupTest, InsecureEndpointAllowedWhenHttpsIsNotRequired)
{
    auto settings = shipped();
    settings["endpoint"] = "http://127.0.0.1:8080/latest.json";
    settings["require_https"] = false;
    // Setup stores the key text without checking its form, so an unusable key does not stop the
    // start.
    settings["pubkey"] = "not a usable key";
    auto setup = setup_hotswap(input(settings));
    ASSERT_TRUE(setup) << setup.error().message();
    EXPECT_EQ(setup->state->pubkey, "not a usable key");
}

TEST_F(SetupTest, WithoutAHomeNoStoreIsKept)
{
    auto setup_input = input(shipped());
    // With no value for the first source and empty text for the others, setup finds no place for a
    // store and carries on without one.
    setup_input.home_sources = HomeSources { std::nullopt, "", "" };
    auto setup = setup_hotswap(std::move(setup_input));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->state->base_dir(), std::nullopt);
    EXPECT_EQ(setup->assets->get("/index.html"), Bytes { 'E' });
    EXPECT_EQ(hotswap_notify_ready(*setup->state), "null");
    // Sets the pending update by hand, as no check has run. Activation then gets as far as
    // noticing that nothing was downloaded.
    ASSERT_TRUE(setup->state->pending.set(HotswapManifest { "1.0.6-ota.2", 2, "https://u", "s", "1.0.6", {}, {}, {}, {} }));
    EXPECT_EQ(hotswap_activate(*setup->state).error().message(),
        "configuration error: update not downloaded yet \u2014 call download first");
}

TEST_F(SetupTest, BaseDirectoryThatCannotBeCreatedIsIgnored)
{
    // A regular file in place of the parent directory makes creation fail for every user, which
    // permission bits would not do for root. Setup must treat this as a missing store, not as an
    // error.
    write_file(temp.path() / "data", "a file where the data directory should be");
    auto setup = setup_hotswap(input(shipped()));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->assets->get("/index.html"), Bytes { 'E' });
}

}
}
