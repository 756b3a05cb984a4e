/*
 * Tests the three scopes that judge a call's arguments: file paths, request URLs and addresses to
 * open. The scopes are built from the real table, by checking a command and collecting what its
 * grants carry, so the tests cover the configured patterns together with the matching code. The
 * path tests need real directories and symbolic links, which the fixture creates in a temporary
 * folder and removes afterwards. The URL and address tests work on strings alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "config/access/desktop_access.h"
#include "config/access/path_scope.h"
#include "config/access/http_scope.h"
#include "config/access/opener_scope.h"
#include "config/access/tests/test_access_table.h"

using namespace tovix::access;
using tovix::access::test::test_access_table;
namespace fs = std::filesystem;

namespace {

// Collects the scopes just as a call from the main window's own page would, global and command
// scopes together.
CallScopes scopes_of(std::string const& plugin, std::string const& command)
{
    auto grants = MUST(test_access_table().check("plugin:" + plugin + "|" + command, "main", "main", tovix::access::CallOrigin::local()));
    return test_access_table().scopes(plugin, grants);
}

// The application's directories under a fresh temporary folder.
class PathScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be a writable array, because mkdtemp() replaces the X's in place with the name it
        // picked.
        char pattern[] = "/tmp/tovix-scopes-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        // Only part of the tree exists. Several cases use paths that are never created, such as
        // "new/deep/file.bin", because a path must be judged before the call that would create it.
        for (auto dir : { "config/app", "data/app/hotswap/seq-1", "local/app/localstorage", "cache/app/backup-tmp",
                 "log/app", "downloads/Tovix", "downloads/other", "outside" })
            fs::create_directories(m_root / dir);
        for (auto file : { "data/app/preferences.json", "data/app/hotswap/current", "local/app/cookies",
                 "local/app/localstorage/x.sqlite", "cache/app/backup-tmp/a.zip", "outside/secret" })
            std::ofstream(m_root / file) << "x";
        // Two links that look harmless by name: "escape" leads from the data directory to a folder
        // outside the application's directories, and "into-store" leads from the cache into the
        // updater's store. Only resolving them shows where they end.
        fs::create_directory_symlink(m_root / "outside", m_root / "data/app/escape");
        fs::create_directory_symlink(m_root / "data/app/hotswap", m_root / "cache/app/into-store");
        // Filled by position, so the order must stay that of the fields in BaseDirectories.
        m_dirs = { (m_root / "config/app").string(), (m_root / "data/app").string(), (m_root / "local/app").string(),
            (m_root / "cache/app").string(), (m_root / "log/app").string(), (m_root / "downloads").string() };
    }
    void TearDown() override { fs::remove_all(m_root); }

    // "$APPDATA/x" with the variable replaced by this test's directory.
    std::string resolve(std::string path) const
    {
        // "$ROOT" exists only in these tests, for naming places outside the base directories.
        std::pair<char const*, std::string> const vars[] = { { "$APPCONFIG", *m_dirs.app_config }, { "$APPDATA", *m_dirs.app_data },
            { "$APPLOCALDATA", *m_dirs.app_local_data }, { "$APPCACHE", *m_dirs.app_cache }, { "$APPLOG", *m_dirs.app_log },
            { "$DOWNLOAD", *m_dirs.download }, { "$ROOT", m_root.string() } };
        for (auto const& [name, value] : vars) {
            // The variable must be followed by "/" or the end of the path, so "$APPDATA/x" is
            // replaced while a longer word that merely begins with "$APPDATA" is not.
            if (path.starts_with(name) && (path.size() == strlen(name) || path[strlen(name)] == '/'))
                return value + path.substr(strlen(name));
        }
        // Paths without a variable pass unchanged, which lets "/etc/passwd", a relative name and
        // the empty path reach the scope as written.
        return path;
    }

    // Built anew per command, because the command scopes differ: the same file in
    // "$DOWNLOAD/Tovix" may be written with write_file but not read with read_file.
    PathScope scope(std::string const& command) const { return PathScope::create(scopes_of("fs", command), m_dirs); }

    fs::path m_root;
    BaseDirectories m_dirs;
};

}

TEST_F(PathScopeTest, FileSystemReach)
{
    struct Case {
        char const* command;
        std::string path;
        bool allowed;
    };
    // Deny patterns compare whole components, so "hotswapper" stays writable beside the protected
    // "hotswap". "." and doubled or trailing slashes drop out before matching, whereas ".." is
    // refused even where the path would lead back to an allowed file, as in
    // "sub/../preferences.json".
    Case const cases[] = {
        { "read_text_file", "$APPDATA/preferences.json", true },
        { "read_file", "$APPLOCALDATA/cookies", false },
        { "read_file", "$APPLOCALDATA/localstorage/x.sqlite", false },
        { "read_dir", "$APPLOCALDATA", true },
        { "mkdir", "$DOWNLOAD/Tovix", true },
        { "mkdir", "$DOWNLOAD/other", false },
        { "mkdir", "$DOWNLOAD", false },
        { "write_file", "$DOWNLOAD/Tovix/backup.zip", true },
        { "open", "$DOWNLOAD/Tovix/backup.zip", true },
        { "read_file", "$DOWNLOAD/Tovix/backup.zip", false },
        { "write_text_file", "$DOWNLOAD/Tovix/backup.zip", false },
        { "write_file", "$DOWNLOAD/Tovix", false },
        { "remove", "$APPCACHE/backup-tmp/a.zip", true },
        { "read_dir", "$APPDATA", true },
        { "write_file", "$APPDATA/new/deep/file.bin", true },
        { "exists", "$APPCONFIG", true },
        { "read_file", "$APPLOG/today.log", true },
        // The updater's store, in the data directory, is not the page's.
        { "write_file", "$APPDATA/hotswap/current", false },
        { "read_file", "$APPDATA/hotswap/seq-1/index.html", false },
        { "mkdir", "$APPDATA/hotswap", false },
        { "write_file", "$APPDATA/hotswapper/x", true },
        // Traversal and odd spellings.
        { "read_file", "$APPDATA/../../outside/secret", false },
        { "read_file", "$APPDATA/sub/../preferences.json", false },
        { "read_file", "$APPDATA/./preferences.json", true },
        { "read_file", "$APPDATA//preferences.json/", true },
        { "write_file", "$APPDATA/./hotswap//current", false },
        { "read_file", "$APPDATA/%2e%2e", true }, // a plain name: nothing decodes it
        { "read_file", "preferences.json", false },
        { "read_file", "", false },
        { "read_file", "$ROOT/outside/secret", false },
        { "read_file", "/etc/passwd", false },
        // Links are followed before judging: out of the directories, or into the store.
        { "read_file", "$APPDATA/escape/secret", false },
        { "write_file", "$APPCACHE/into-store/current", false },
    };
    for (auto const& c : cases) {
        auto path = resolve(c.path);
        // The message shows the path with its variable, since the resolved one has a random folder
        // name.
        EXPECT_EQ(scope(c.command).allows(path), c.allowed) << c.command << " " << c.path;
    }
    auto refused = scope("read_file").check(resolve("$APPLOCALDATA/cookies"));
    ASSERT_FALSE(refused.has_value());
    // The error carries the resolved path that was passed in, not the "$APPLOCALDATA" form.
    EXPECT_EQ(refused.error(), "forbidden path: " + resolve("$APPLOCALDATA/cookies"));
    EXPECT_TRUE(scope("read_text_file").check(resolve("$APPDATA/preferences.json")).has_value());

    std::string with_nul = resolve("$APPDATA/preferences.json");
    // Puts the NUL before ".json", five characters from the end. The scope sees the whole string,
    // but a system call would stop at "preferences" and so act on another file than the one
    // judged.
    with_nul.insert(with_nul.size() - 5, 1, '\0');
    EXPECT_FALSE(scope("read_file").allows(with_nul));
}

// Contrasts allows() with allows_tree(): the data directory may be named by a rename, but not
// moved with everything in it.
TEST_F(PathScopeTest, WholeTreesCannotCarryProtectedFolders)
{
    auto rename = scope("rename");
    // Moving the data directory away would move the store out from under its deny pattern.
    EXPECT_TRUE(rename.allows(resolve("$APPDATA")));
    EXPECT_FALSE(rename.allows_tree(resolve("$APPDATA")));
    EXPECT_FALSE(rename.allows_tree(resolve("$APPLOCALDATA")));
    EXPECT_EQ(rename.check_tree(resolve("$APPDATA")).error(), "forbidden path: " + resolve("$APPDATA"));
    // The link into the store lies beside "backup-tmp", not in it, so this tree can move. "photos"
    // below does not exist and is judged all the same.
    EXPECT_TRUE(rename.allows_tree(resolve("$APPCACHE/backup-tmp")));
    EXPECT_TRUE(rename.allows_tree(resolve("$APPDATA/photos")));
    // Here the path itself lies under the deny pattern, so it is refused before its contents
    // matter.
    EXPECT_FALSE(rename.allows_tree(resolve("$APPDATA/hotswap/seq-1")));
}

// With only the data directory known, the "$DOWNLOAD" pattern that admits this folder in the other
// test has nothing to stand for. The "$APPDATA" patterns still work, the deny for the store among
// them.
TEST_F(PathScopeTest, MissingBaseDirectoriesMatchNothing)
{
    BaseDirectories only_data;
    only_data.app_data = m_dirs.app_data;
    auto scope = PathScope::create(scopes_of("fs", "mkdir"), only_data);
    EXPECT_FALSE(scope.allows(resolve("$DOWNLOAD/Tovix")));
    EXPECT_TRUE(scope.allows(resolve("$APPDATA/x")));
    EXPECT_FALSE(scope.allows(resolve("$APPDATA/hotswap")));
}

TEST(HttpScope, Requests)
{
    auto scope = HttpScope::create(scopes_of("http", "fetch"));
    struct Case {
        char const* url;
        bool allowed;
    };
    Case const cases[] = {
        { "https://media.test/a/b.jpg?w=3", true },
        { "https://MEDIA.test/x", true },
        { "https://media.test:443/x", true },
        { "https://media.test", true },
        { "https://api.music.test/v1/me", true },
        { "https://accounts.music.test/api/token", true },
        { "http://media.test/x", false },
        { "https://media.test:8443/x", false },
        { "https://other.test/x", false },
        { "https://media.test.evil.test/x", false },
        { "https://media.test@evil.test/x", false },
        { "https://user@media.test/x", false },
        { "https://evil.test/?next=https://media.test/", false },
        { "media.test/x", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
    EXPECT_EQ(scope.check("https://other.test/x").error(), "url not allowed on the configured scope: https://other.test/x");

    // Without a command scope (a grant that carries none) nothing is admitted.
    EXPECT_FALSE(HttpScope::create(CallScopes {}).allows("https://media.test/x"));
}

TEST(OpenerScope, Addresses)
{
    auto scope = OpenerScope::create(scopes_of("opener", "open_url"));
    struct Case {
        char const* address;
        bool allowed;
    };
    Case const cases[] = {
        { "geo:52.5,13.4", true },
        { "https://anything.test/x", true },
        { "http://anything.test", true },
        { "mailto:someone@example.test", true },
        { "tel:+4912345", true },
        { "https://maps.test/maps/place", true },
        { "sms:12345", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "HTTPS://upper.test", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(scope.allows(c.address), c.allowed) << c.address;
    EXPECT_EQ(scope.check("sms:12345").error(), "Not allowed to open url sms:12345");
    // reveal_item_in_dir carries no command scope; the global list still applies.
    EXPECT_TRUE(OpenerScope::create(scopes_of("opener", "reveal_item_in_dir")).allows("https://x.test"));
    // Without open_url's command scope the "geo:" pattern is gone, which shows that it was never
    // part of the global list.
    EXPECT_FALSE(OpenerScope::create(scopes_of("opener", "reveal_item_in_dir")).allows("geo:1,2"));
}
