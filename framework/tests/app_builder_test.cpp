// What the builder refuses before anything is built, the state registry, and
// where the application's folders are.

#include "framework/app.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::framework;

namespace {

// Only the name is filled in; handler, page script and setup stay at their defaults, so an answer
// from add_plugin in these tests turns on the name alone.
PluginRegistration named(std::string name)
{
    PluginRegistration plugin;
    plugin.name = std::move(name);
    return plugin;
}

}

TEST(AppBuilder, RefusesReservedBadAndRepeatedPluginNamesAndSchemes)
{
    // The app scheme chosen here is what the last expectation of the test collides with, so
    // changing it changes which scheme name counts as taken.
    AppSettings settings;
    settings.identifier = "x";
    settings.app_scheme = "tovix";
    AppBuilder builder(std::move(settings), {});
    // The two accepted plugins stay in the builder. The first is what makes the second "hotswap"
    // in the table a repeat, so these calls must come before the loop. The second shows that a
    // hyphen, a digit and an underscore may appear in one name.
    EXPECT_TRUE(builder.add_plugin(named("hotswap")));
    EXPECT_TRUE(builder.add_plugin(named("os-info_2")));
    struct Case {
        char const* name;
        char const* error;
    } const cases[] = {
        { "core", "valid plugin: the name \"core\" is reserved" },
        { "", "valid plugin: the plugin name is empty" },
        { "Hotswap", "valid plugin: the plugin name \"Hotswap\" may hold only a-z, 0-9, - and _" },
        { "a|b", "valid plugin: the plugin name \"a|b\" may hold only a-z, 0-9, - and _" },
        { "hotswap", "valid plugin: a plugin named \"hotswap\" is already registered" },
    };
    for (auto const& c : cases) {
        auto added = builder.add_plugin(named(c.name));
        // Must be an ASSERT, since the next line reads error(), which only a refused result has.
        ASSERT_FALSE(added) << c.name;
        EXPECT_EQ(added.error().message(), c.error);
    }
    EXPECT_TRUE(is_reserved_plugin_name("core"));
    EXPECT_FALSE(is_reserved_plugin_name("hotswap"));

    // An empty handler is accepted, so registration judges the scheme name only. The second call
    // fails because the first one was kept.
    EXPECT_TRUE(builder.register_async_scheme("qvmedia", {}));
    auto again = builder.register_async_scheme("qvmedia", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Duplicate custom protocol 'qvmedia' registered on the same web context on Linux");
    // Nothing registered this scheme through the builder. It is refused because the settings
    // already name it as the app's own.
    EXPECT_FALSE(builder.register_async_scheme("tovix", {}));
}

TEST(StateRegistry, OneValuePerTypeFoundFromAnyThread)
{
    // The "threadsafe" style runs the death test in a freshly started process instead of
    // continuing in a plain fork, which matters because this test also starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct UploadLock {
        int permits;
    };
    StateRegistry states;
    EXPECT_EQ(states.try_get<UploadLock>(), nullptr);
    EXPECT_TRUE(states.manage(std::make_shared<UploadLock>(UploadLock { 1 })));
    // A second value of a managed type is turned down and the first is left in place, which is why
    // permits reads 1 and not 2 below.
    EXPECT_FALSE(states.manage(std::make_shared<UploadLock>(UploadLock { 2 })));
    std::shared_ptr<UploadLock> seen;
    // The join comes before seen is read, so the write on the other thread is finished and visible
    // here.
    std::thread([&] { seen = states.get<UploadLock>(); }).join();
    EXPECT_EQ(seen->permits, 1);
    // For a type nobody managed, get ends the process with a message, while try_get above gave a
    // null pointer for the same situation.
    EXPECT_DEATH(states.get<int>(), "state not registered");
}

namespace {

// Sets an environment variable for the length of a scope, or unsets it when the value is null, and
// puts the earlier state back at the end. The environment belongs to the whole process, so
// leftovers would reach later tests.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value)
        : m_name(name)
    {
        // The old value is copied into a string because the pointer from getenv may stop being
        // valid once setenv changes the variable.
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        // A variable that was unset before is unset again, not left as an empty string, because
        // code reading it can tell the two apart.
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals passed in
    // these tests do.
    char const* m_name;
    std::optional<std::string> m_old;
};

}

TEST(AppPaths, FollowTheXdgVariablesThenTheHomeFolder)
{
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side out of each other's folder.
    fs::path const home = fs::temp_directory_path() / ("tovix-paths-" + std::to_string(getpid()));
    fs::create_directories(home / ".config");
    // A comment line comes first to show that it is skipped. "$HOME/Fetched" must then resolve to
    // the Fetched folder under the temporary home.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n";
    ScopedEnv h("HOME", home.c_str());
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    // A relative path is not accepted for the cache folder, so the expected result falls back to
    // .cache under the home folder.
    ScopedEnv cache("XDG_CACHE_HOME", "relative/ignored");
    ScopedEnv data("XDG_DATA_HOME", "/data");
    // Unset so that the answers for Download and Document come from user-dirs.dirs and not from
    // the environment of whoever runs the test.
    ScopedEnv download("XDG_DOWNLOAD_DIR", nullptr);
    ScopedEnv documents("XDG_DOCUMENTS_DIR", nullptr);
    AppPaths paths("social.tovix");

    struct Case {
        AppDirectory directory;
        std::optional<fs::path> expected;
    } const cases[] = {
        { AppDirectory::AppConfig, home / ".config/social.tovix" },
        { AppDirectory::AppData, "/data/social.tovix" },
        { AppDirectory::AppLocalData, "/data/social.tovix" },
        { AppDirectory::AppCache, home / ".cache/social.tovix" },
        { AppDirectory::AppLog, "/data/social.tovix/logs" },
        { AppDirectory::Download, home / "Fetched" },
        // "$HOME/" alone means the folder is not set up.
        { AppDirectory::Document, std::nullopt },
    };
    for (auto const& c : cases) {
        auto resolved = paths.resolve(c.directory);
        // A failed resolve is turned into an empty optional, so one comparison covers both the
        // folders that exist and the one that must not resolve.
        EXPECT_EQ(resolved ? std::optional(*resolved) : std::nullopt, c.expected) << int(c.directory);
    }
    {
        // The variable wins over the file, and it is read when resolve is called: paths was built
        // before this was set. The inner scope unsets it again.
        ScopedEnv set("XDG_DOCUMENTS_DIR", "/docs");
        EXPECT_EQ(paths.resolve(AppDirectory::Document), fs::path("/docs"));
    }
    auto resource = paths.resolve(AppDirectory::Resource);
    ASSERT_TRUE(resource);
    // The resource folder depends on where the test runs, so only its existence is checked, not
    // its path.
    EXPECT_TRUE(fs::is_directory(*resource));
    fs::remove_all(home);
}
