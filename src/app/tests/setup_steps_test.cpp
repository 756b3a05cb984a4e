/*
 * Checks the native steps around start-up: merging a protocol name into an environment list,
 * finding the video extension, clearing staged media, deciding permission requests and checking
 * plugin calls. The steps are called directly, without a window, on throw-away folders under /tmp
 * or on tables of cases. Where a step reports trouble, the test reads the log stream it passed in,
 * and silence there is part of the expected result. The environment variable belongs to the whole
 * process, so the test that changes it also unsets it.
 */
#include "src/app/permission_policy.h"
#include "src/app/staged_media.h"
#include "src/app/video_extension.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using tovix::app::PermissionKind;

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/tovix-setup-XXXXXX";
        // mkdtemp replaces the X characters in the array itself, which is why the pattern is a
        // writable array and not a string literal.
        m_path = mkdtemp(pattern);
    }
    // remove_all deletes links without following them, so a link left inside can't take another
    // test's folder with it.
    ~TempDir() { fs::remove_all(m_path); }
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

void write_file(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the next step looks at it.
    std::ofstream(path) << content;
}

TEST(GstProtocols, QvmediaIsMergedIntoTheAllowList)
{
    struct Case {
        // No value means the variable is unset, which is different from being set to an empty
        // string.
        std::optional<std::string> current;
        // No value means the list already has the name and needs no change.
        std::optional<std::string> merged;
    };
    // Names are compared whole, case-sensitively and after trimming, where Unicode blanks such as
    // the no-break space and the em space count as white space. So "qvmediax" and "QVMEDIA" don't
    // count as the name and get it appended, while a list of blanks only, or one that isn't valid
    // UTF-8, is replaced by it.
    std::vector<Case> const cases = {
        { std::nullopt, "qvmedia" },
        { "", "qvmedia" },
        { "  \t", "qvmedia" },
        { "\xc2\xa0", "qvmedia" },
        { "http,\xe2\x80\x83qvmedia", std::nullopt },
        { "http,https", "http,https,qvmedia" },
        { "http, qvmedia ,https", std::nullopt },
        { "qvmediax", "qvmediax,qvmedia" },
        { "QVMEDIA", "QVMEDIA,qvmedia" },
        { std::string("\xff\xfe"), "qvmedia" },
    };
    for (auto const& c : cases) {
        auto current = c.current ? std::optional<std::string_view>(*c.current) : std::nullopt;
        EXPECT_EQ(tovix::app::merged_gst_protocols(current), c.merged) << c.current.value_or("(unset)");
    }
}

TEST(VideoExtension, AnEmptyOrMissingLibraryMeansBufferedVideo)
{
    TempDir resources;
    auto folder = tovix::app::extension_folder(resources.path());
    std::ostringstream log;
    // Cleared first, so that finding it unset later proves the failed attempts left it alone.
    unsetenv(tovix::app::s_gst_protocols_variable);

    EXPECT_EQ(tovix::app::prepare_video_extension(resources.path(), log), std::nullopt);
    write_file(folder / "libqvmedia.so", "");
    EXPECT_EQ(tovix::app::prepare_video_extension(resources.path(), log), std::nullopt);
    std::string const line = "[media] no video extension in " + folder.string() + ", video is buffered\n";
    // Two attempts, one with no file and one with an empty file, each log the same line.
    EXPECT_EQ(log.str(), line + line);
    EXPECT_EQ(getenv(tovix::app::s_gst_protocols_variable), nullptr);

    write_file(folder / "real" / "libqvmedia.so", "ELF");
    // The name must be free before the link can be created under it.
    fs::remove(folder / "libqvmedia.so");
    fs::create_symlink(folder / "real" / "libqvmedia.so", folder / "libqvmedia.so");
    std::ostringstream quiet;
    // A link to a non-empty file is accepted, and the folder returned is the one holding the link,
    // not the one holding its target.
    EXPECT_EQ(tovix::app::prepare_video_extension(resources.path(), quiet), folder);
    EXPECT_EQ(quiet.str(), "");
    EXPECT_STREQ(getenv(tovix::app::s_gst_protocols_variable), "qvmedia");
    unsetenv(tovix::app::s_gst_protocols_variable);
}

TEST(StagedMedia, LeftoversAreRemovedWithoutFollowingLinks)
{
    TempDir cache;
    TempDir outside;
    write_file(outside.path() / "keep.txt", "mine");
    auto staged = tovix::app::staged_media_dir(cache.path());
    write_file(staged / "a" / "old.bin", "x");
    fs::create_symlink(outside.path(), staged / "link");

    std::ostringstream log;
    tovix::app::clear_staged_media(staged, log);
    // symlink_status looks at the entry itself; a plain exists() would follow a link and miss one
    // whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));

    // A link in the folder's place goes, its target stays.
    fs::create_symlink(outside.path(), staged);
    tovix::app::clear_staged_media(staged, log);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));

    // Nothing to remove: nothing to say.
    tovix::app::clear_staged_media(staged, log);
    // Checked before the failing call below, so that the log can then be compared as a whole.
    EXPECT_EQ(log.str(), "");

    tovix::app::clear_staged_media(tovix::Result<fs::path>(tovix::fail(tovix::Error::not_found("no home directory"))), log);
    EXPECT_EQ(log.str(), "[upload] could not clear staged media: no home directory\n");
}

TEST(StagedMedia, AFailedRemovalIsReportedAndStartUpGoesOn)
{
    // A regular file where the cache folder should be: the removal fails for
    // every user, root included.
    TempDir home;
    write_file(home.path() / "cache", "not a folder");
    // The path runs through a regular file, which gives "not a directory". Unlike a missing
    // folder, that error is not passed over.
    auto staged = tovix::app::staged_media_dir(home.path() / "cache");
    std::ostringstream log;
    tovix::app::clear_staged_media(staged, log);
    EXPECT_EQ(log.str(), "[upload] could not clear staged media: " + std::make_error_code(std::errc::not_a_directory).message() + "\n");
    EXPECT_TRUE(fs::is_regular_file(home.path() / "cache"));
}

TEST(PermissionPolicy, OwnPagesGetWhatTheirFeaturesUseAndNothingElse)
{
    constexpr std::string_view origin = "tovix://localhost";
    struct Case {
        PermissionKind kind;
        std::string_view uri;
        bool allowed;
    };
    std::vector<Case> const cases = {
        { PermissionKind::UserMedia, "tovix://localhost/index.html", true },
        { PermissionKind::DeviceInfo, "tovix://localhost/chat/1", true },
        { PermissionKind::Geolocation, "tovix://localhost", true },
        { PermissionKind::DisplayCapture, "tovix://localhost/index.html", false },
        { PermissionKind::Notification, "tovix://localhost/index.html", false },
        { PermissionKind::Other, "tovix://localhost/index.html", false },
        // Anything that is not the program's own front end gets nothing.
        { PermissionKind::UserMedia, "https://example.com/", false },
        { PermissionKind::UserMedia, "tovix://localhost.example.com/", false },
        { PermissionKind::UserMedia, "tovix://localhost:8080/", false },
        { PermissionKind::UserMedia, "tovix://user@localhost/", false },
        { PermissionKind::Geolocation, "qvmedia://localhost/i", false },
        { PermissionKind::UserMedia, "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(tovix::app::permission_allowed(c.kind, c.uri, origin), c.allowed) << c.uri << " kind " << int(c.kind);
}

}

#include "src/app/access_check.h"

namespace {

// Takes the table's own list of grants as input, so every new grant is covered at once: each must
// pass for a local call from "main" and fail for another label or a remote origin.
TEST(AccessCheck, PluginCommandsPassOnlyAsTheTableGrantsThem)
{
    auto table = std::make_shared<tovix::access::AccessTable const>(tovix::access::desktop_access_table(tovix::app::built_in_scope_hosts()));
    auto check = tovix::app::make_access_check(table);
    using tovix::framework::CallOrigin;
    auto allowed = [&](std::string_view plugin, std::string_view command, std::string_view label = "main", CallOrigin origin = CallOrigin::Local) {
        return check({ .webview_label = label, .origin = origin, .plugin = plugin, .command = command });
    };
    for (auto const& full : table->allowed_commands()) {
        auto bar = full.find('|');
        // The 7 is the length of "plugin:". For "plugin:fs|read_file" the bar is at 9, so two
        // characters from 7 give "fs" and the text after the bar gives "read_file".
        auto plugin = std::string_view(full).substr(7, bar - 7);
        auto command = std::string_view(full).substr(bar + 1);
        EXPECT_TRUE(allowed(plugin, command)) << full;
        EXPECT_FALSE(allowed(plugin, command, "other")) << full;
        EXPECT_FALSE(allowed(plugin, command, "main", CallOrigin::Remote)) << full;
    }
    // Refused: changing the window, a bare plugin name, a plugin without grants.
    EXPECT_FALSE(allowed("window", "close"));
    EXPECT_FALSE(allowed("fs", ""));
    EXPECT_FALSE(allowed("push", "register"));
    EXPECT_FALSE(allowed("geolocation", "watch_position"));
    EXPECT_TRUE(allowed("notification", "cancel"));
    EXPECT_TRUE(allowed("hotswap", "hotswap_check"));
}

}
