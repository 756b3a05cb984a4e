/*
 * Drives the file plugin through page commands against a temporary directory tree and checks both
 * the answers and what is left on disk. The fixture maps each base directory into that tree and
 * shares one resource table with the plugin, which is how open files are tracked by number. The
 * tests cover scope decisions, symbolic links, folder creation, open file lifetimes and whole-file
 * writes. Many checks pair an error with a look at the disk, because a refused command must also
 * leave no trace.
 */
#include "plugins/fs/fs_plugin.h"
#include "plugins/tests/test_support.h"

#include <gmock/gmock.h>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Members initialise in declaration order: the folder paths need m_root, the plugin needs m_paths
// and m_resources. Moving a member above one it uses would read it before construction.
class FsPluginTest : public ::testing::Test {
protected:
    TempDir m_root;
    fs::path m_data = m_root.path() / "data" / "com.tovix";
    fs::path m_local = m_root.path() / "local" / "com.tovix";
    fs::path m_cache = m_root.path() / "cache" / "com.tovix";
    fs::path m_download = m_root.path() / "Downloads";
    // The log folder lies inside the data folder, while the others are separate branches, so a
    // path that climbs out of one with ".." can land in another.
    FixedPathResolver m_paths { {
        { BaseDirectory::AppConfig, m_root.path() / "config" / "com.tovix" },
        { BaseDirectory::AppData, m_data },
        { BaseDirectory::AppLocalData, m_local },
        { BaseDirectory::AppCache, m_cache },
        { BaseDirectory::AppLog, m_data / "logs" },
        { BaseDirectory::Download, m_download },
        { BaseDirectory::Document, m_root.path() / "Documents" },
    } };
    ResourceTable m_resources;
    FsPlugin m_fs { m_paths, m_resources };

    // The user's own folders exist, as on any desktop; the application's
    // folders beneath them are made as needed.
    void SetUp() override
    {
        // Makes just the parents. The application folders and Downloads stay absent, which the
        // recursive mkdir test relies on.
        for (auto const* folder : { "config", "data", "local", "cache" })
            fs::create_directories(m_root.path() / folder);
    }

    // Builds the common argument shape, a path relative to a named base directory; commands with
    // further options spell out their JSON.
    static Json at(std::string path, std::string base)
    {
        return { { "path", std::move(path) }, { "options", { { "baseDir", std::move(base) } } } };
    }
};

// Runs a table of commands against one prepared tree. Allowed and refused entries often differ in
// a single aspect, such as log.json against log.txt, or reading against removing.
TEST_F(FsPluginTest, ScopesDecideWhatEachCommandMayTouch)
{
    write_text(m_data / "preferences.json", "{}");
    write_text(m_local / "cookies", "secret");
    write_text(m_local / "localstorage" / "x.localstorage", "secret");
    write_text(m_cache / "backup-tmp" / "import-1.zip", "zip");
    write_text(m_download / "Tovix" / "old.zip", "zip");
    write_text(m_data / "hotswap" / "current", "1.0.0");
    // Links that lead out of the directories, or into a denied part of them.
    fs::create_directory_symlink("/etc", m_data / "etc-link");
    // By its own name this link sits in the readable data folder, but its target is the denied
    // cookies file, so judging the name alone would let it through.
    fs::create_symlink(m_local / "cookies", m_data / "cookies-link");

    struct Case {
        std::string command;
        Json args;
        bool allowed;
    };
    // These three numbers are the bytes of the write_file cases, and the same bytes are expected
    // in log.json below.
    auto data = Json::array({ 1, 2, 3 });
    // The cases share the tree and run in order, so an allowed one changes it for those after it.
    // The name with an embedded NUL needs its explicit length of 18, that is 16 characters, the
    // NUL and "x"; without the length the string would end at the NUL and name the allowed
    // preferences.json.
    std::vector<Case> cases {
        { "read_text_file", at("preferences.json", "AppData"), true },
        { "exists", at("", "AppData"), true },
        { "read_file", at("cookies", "AppLocalData"), false },
        { "read_file", at("localstorage/x.localstorage", "AppLocalData"), false },
        { "mkdir", { { "path", "Tovix" }, { "options", { { "baseDir", "Download" }, { "recursive", true } } } }, true },
        { "mkdir", at("Other", "Download"), false },
        { "write_file", { { "path", "Tovix/log.json" }, { "data", data }, { "options", { { "baseDir", "Download" } } } }, true },
        { "read_file", at("Tovix/old.zip", "Download"), false },
        { "write_text_file", { { "path", "Tovix/log.txt" }, { "data", "x" }, { "options", { { "baseDir", "Download" } } } }, false },
        { "remove", at("backup-tmp/import-1.zip", "AppCache"), true },
        { "write_file", { { "path", "hotswap/current" }, { "data", data }, { "options", { { "baseDir", "AppData" } } } }, false },
        { "remove", { { "path", "hotswap" }, { "options", { { "baseDir", "AppData" }, { "recursive", true } } } }, false },
        { "read_file", at("../../local/com.tovix/cookies", "AppData"), false },
        { "read_file", { { "path", (m_data / ".." / ".." / "local" / "com.tovix" / "cookies").string() } }, false },
        { "read_file", { { "path", "/etc/passwd" } }, false },
        { "exists", { { "path", "preferences.json" } }, false },
        { "exists", at(std::string("preferences.json\0x", 18), "AppData"), false },
        { "exists", at("/etc/passwd", "AppData"), false },
        { "exists", { { "path", (m_data / "preferences.json").string() } }, true },
        { "read_file", at("etc-link/passwd", "AppData"), false },
        { "read_file", at("cookies-link", "AppData"), false },
        // Moving the data folder would carry the updater's store out from under its pattern.
        { "rename", { { "oldPath", "" }, { "newPath", "moved" }, { "options", { { "oldPathBaseDir", "AppData" }, { "newPathBaseDir", "AppCache" } } } }, false },
    };
    for (auto const& c : cases) {
        auto result = call(m_fs, c.command, c.args);
        if (c.allowed) {
            EXPECT_TRUE(result.has_value()) << c.command << " " << c.args.dump() << ": " << (result ? "" : result.error().message());
        } else {
            // A refusal must come from the scope check. Another failure, such as a missing file,
            // would not contain this text and so fails the test.
            EXPECT_THAT(error_of(result), HasSubstr("forbidden path: ")) << c.command << " " << c.args.dump();
        }
    }
    EXPECT_EQ(read_text(m_download / "Tovix" / "log.json"), "\x01\x02\x03");
    // The store keeps its content after both the direct write and the recursive removal of its
    // parent folder were refused.
    EXPECT_EQ(read_text(m_data / "hotswap" / "current"), "1.0.0");
    EXPECT_FALSE(fs::exists(m_cache / "backup-tmp" / "import-1.zip"));
    // The message carries the resolved absolute path, not the relative one the page sent.
    EXPECT_EQ(error_of(call(m_fs, "read_file", at("cookies", "AppLocalData"))), "forbidden path: " + (m_local / "cookies").string());
}

// A link whose target does not exist yet is judged by that target, and a new
// file is never created through a link.
TEST_F(FsPluginTest, DanglingLinksAreJudgedByTheirTargets)
{
    // This folder belongs to none of the mapped base directories, so a file appearing in it means
    // a link was followed out of the scopes.
    fs::path const outside = m_root.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(m_data);
    fs::create_directories(m_cache);
    fs::create_symlink(outside / "append.txt", m_data / "dangling-append");
    fs::create_symlink(outside / "open.txt", m_data / "dangling-open");
    fs::create_symlink(outside / "cache.txt", m_cache / "dangling-cache");
    // Here even the target's parent folder is missing, so the target has to be worked out without
    // relying on an existing directory.
    fs::create_symlink(outside / "missing-dir" / "x.txt", m_data / "dangling-deep");
    // Inside the scope, but a link all the same: the file is not made through it.
    fs::create_symlink(m_data / "inside.txt", m_data / "dangling-inside");

    // Merges the extra options over the base directory. The cases pass "append" so that the write
    // goes to the existing name, where a link could be followed.
    auto write_options = [](std::string path, std::string base, Json extra) {
        Json options = { { "baseDir", std::move(base) } };
        options.update(extra);
        return Json { { "path", std::move(path) }, { "data", "via link" }, { "options", std::move(options) } };
    };
    // The expected error tells which stage refuses: "forbidden path: " for a target outside the
    // scopes, "failed to open" for a target that is in scope but would be created through the
    // link.
    struct Case {
        std::string command;
        Json args;
        std::string error;
    } const cases[] {
        { "write_text_file", write_options("dangling-append", "AppData", { { "append", true } }), "forbidden path: " },
        { "write_file", write_options("dangling-cache", "AppCache", { { "append", true } }), "forbidden path: " },
        { "write_text_file", write_options("dangling-deep", "AppData", { { "append", true } }), "forbidden path: " },
        { "open", { { "path", "dangling-open" }, { "options", { { "baseDir", "AppData" }, { "write", true }, { "create", true } } } }, "forbidden path: " },
        { "open", { { "path", "dangling-inside" }, { "options", { { "baseDir", "AppData" }, { "write", true }, { "create", true } } } }, "failed to open" },
        { "write_text_file", write_options("dangling-inside", "AppData", { { "append", true } }), "failed to open" },
    };
    for (auto const& c : cases)
        EXPECT_THAT(error_of(call(m_fs, c.command, c.args)), HasSubstr(c.error)) << c.command << " " << c.args.dump();
    // Errors alone would not prove this, since a file could be created before the failure is
    // reported.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(m_data / "inside.txt"));

    // An ordinary new file is still created, and appending to it works.
    EXPECT_TRUE(call(m_fs, "write_text_file", write_options("new.txt", "AppData", { { "append", true } })).has_value());
    EXPECT_TRUE(call(m_fs, "write_text_file", write_options("new.txt", "AppData", { { "append", true } })).has_value());
    // The first append creates the file with "via link" and the second adds the same text, so the
    // content appears twice.
    EXPECT_EQ(read_text(m_data / "new.txt"), "via linkvia link");
}

// Follows one archive through folder creation, open, two writes, close, rename and removal. Each
// step depends on the state the previous one left, so the order matters.
TEST_F(FsPluginTest, BackupTemporaryFileLifecycle)
{
    EXPECT_EQ(json_of(call(m_fs, "exists", at("backup-tmp", "AppCache"))), false);
    json_of(call(m_fs, "mkdir", { { "path", "backup-tmp" }, { "options", { { "baseDir", "AppCache" }, { "recursive", true } } } }));
    // Without "recursive" an existing folder is an error; with it, a repeated mkdir is accepted.
    EXPECT_THAT(error_of(call(m_fs, "mkdir", at("backup-tmp", "AppCache"))), HasSubstr("failed to create directory"));

    // The answer is a number in the resource table, which later writes and the close use in place
    // of a path.
    auto rid = json_of(call(m_fs, "open", { { "path", "backup-tmp/import-1.zip" }, { "options", { { "baseDir", "AppCache" }, { "write", true }, { "create", true }, { "truncate", true } } } }));
    ASSERT_TRUE(rid.is_number());
    // Data may arrive as the raw body of the call or as base64 text in "data". Both forms answer
    // the number of bytes written, and the second write continues where the first stopped.
    EXPECT_EQ(json_of(call(m_fs, "write", { { "rid", rid } }, Bytes { 'P', 'K' })), 2);
    EXPECT_EQ(json_of(call(m_fs, "write", { { "rid", rid }, { "data", "AwQ=" } })), 2);
    // Closing belongs to another plugin. It works on this file because both were given the same
    // resource table.
    ResourcesPlugin resources(m_resources);
    EXPECT_EQ(json_of(call(resources, "close", { { "rid", rid } })), nullptr);
    // Once closed, the number is dead for both plugins: a write and a second close each fail.
    EXPECT_THAT(error_of(call(m_fs, "write", { { "rid", rid }, { "data", { 1 } } })), HasSubstr("bad resource id"));
    EXPECT_THAT(error_of(call(resources, "close", { { "rid", rid } })), HasSubstr("bad resource id"));
    // Two bytes from the body followed by two from the base64 text give the four expected here.
    EXPECT_EQ(read_text(m_cache / "backup-tmp" / "import-1.zip"), "PK\x03\x04");

    json_of(call(m_fs, "rename", { { "oldPath", "backup-tmp/import-1.zip" }, { "newPath", "backup-tmp/import-2.zip" }, { "options", { { "oldPathBaseDir", "AppCache" }, { "newPathBaseDir", "AppCache" } } } }));
    // Both ends of a rename are judged. The source is allowed, so the refusal comes from the
    // destination, and the next check shows the source still in place.
    EXPECT_THAT(error_of(call(m_fs, "rename", { { "oldPath", "backup-tmp/import-2.zip" }, { "newPath", "Tovix/x.zip" }, { "options", { { "oldPathBaseDir", "AppCache" }, { "newPathBaseDir", "Download" } } } })), HasSubstr("forbidden path"));
    EXPECT_EQ(json_of(call(m_fs, "exists", at("backup-tmp/import-2.zip", "AppCache"))), true);
    json_of(call(m_fs, "remove", at("backup-tmp/import-2.zip", "AppCache")));
    // Removing a file that is already gone is reported as an error, not treated as success.
    EXPECT_THAT(error_of(call(m_fs, "remove", at("backup-tmp/import-2.zip", "AppCache"))), HasSubstr("failed to remove"));
    EXPECT_EQ(fs::is_empty(m_cache / "backup-tmp"), true);
}

// A recursive mkdir may make only folders the scopes allow, every one of them.
TEST_F(FsPluginTest, RecursiveMkdirJudgesEveryFolderItMakes)
{
    // Sets "recursive", so missing parents count as folders to be made and judged.
    auto mkdir_p = [&](std::string path, std::string base) {
        return call(m_fs, "mkdir", { { "path", std::move(path) }, { "options", { { "baseDir", std::move(base) }, { "recursive", true } } } });
    };
    // "$DOWNLOAD/Tovix" may be made, the download folder itself may not.
    ASSERT_FALSE(fs::exists(m_download));
    // The error names the download folder, not "Tovix", because the missing parent is the first
    // folder that would have to be made.
    EXPECT_EQ(error_of(mkdir_p("Tovix", "Download")), "forbidden path: " + m_download.string());
    EXPECT_FALSE(fs::exists(m_download));

    // With the parent present, "Tovix" is the one folder left to create, and the same call
    // succeeds.
    fs::create_directories(m_download);
    json_of(mkdir_p("Tovix", "Download"));
    EXPECT_TRUE(fs::is_directory(m_download / "Tovix"));
    json_of(mkdir_p("Tovix", "Download"));
    // Folders beneath it are for files only.
    EXPECT_THAT(error_of(mkdir_p("Tovix/a/b", "Download")), HasSubstr("forbidden path: "));
    // The refusal comes before any folder is made; otherwise "a" would remain here.
    EXPECT_TRUE(fs::is_empty(m_download / "Tovix"));

    // Inside an application folder every level is allowed, the folder itself included.
    ASSERT_FALSE(fs::exists(m_cache));
    // Four levels are missing: the cache folder itself, "backup-tmp", "a" and "b".
    json_of(mkdir_p("backup-tmp/a/b", "AppCache"));
    EXPECT_TRUE(fs::is_directory(m_cache / "backup-tmp" / "a" / "b"));
    write_text(m_cache / "backup-tmp" / "file", "x");
    // An existing path satisfies a recursive mkdir when it is a folder; a file of that name is
    // still an error.
    EXPECT_THAT(error_of(mkdir_p("backup-tmp/file", "AppCache")), HasSubstr("failed to create directory"));
}

// Open files belong to the page that opened them: when it is replaced they
// are closed, and the new page cannot use their numbers.
TEST_F(FsPluginTest, FilesThePageLeftOpenAreClosedWhenItIsReplaced)
{
    write_text(m_data / "kept.bin", "k");
    auto open_file = [&](std::string name) {
        return json_of(call(m_fs, "open", { { "path", std::move(name) }, { "options", { { "baseDir", "AppData" }, { "write", true }, { "create", true } } } }));
    };
    // Counts this process's descriptors for a file. On Linux each entry in /proc/self/fd is a link
    // to what is open, so comparing link targets shows whether a file is really held.
    auto descriptors_on = [](fs::path const& file) {
        int count = 0;
        for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
            // The overload with an error code does not throw; an entry that cannot be read yields
            // an empty path and counts as no match.
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == file)
                ++count;
        }
        return count;
    };
    auto rid = open_file("left-open.bin");
    ASSERT_TRUE(rid.is_number());
    // Shows that the counter can see an open file, without which the zero after the replacement
    // would prove nothing.
    EXPECT_EQ(descriptors_on(m_data / "left-open.bin"), 1);
    // A file another view's page opened is not that page's to lose.
    auto other = m_resources.add(std::make_shared<Resource>(), "other");

    m_fs.page_replaced("main");
    // Checks the descriptor as well as the number: forgetting the number while keeping the file
    // open would leak it.
    EXPECT_EQ(descriptors_on(m_data / "left-open.bin"), 0);
    EXPECT_THAT(error_of(call(m_fs, "write", { { "rid", rid }, { "data", "AQ==" } })), HasSubstr("bad resource id"));
    // The entry owned by "other" survives because replacement drops resources by owner, not the
    // whole table.
    EXPECT_TRUE(m_resources.get<Resource>(other).has_value());

    // The new page opens files as before.
    auto again = open_file("left-open.bin");
    EXPECT_EQ(json_of(call(m_fs, "write", { { "rid", again }, { "data", "AQ==" } })), 1);
}

// A write without bytes is a page fault: it must not empty the target.
TEST_F(FsPluginTest, WritesWithoutDataAreRefusedAndLeaveTheFile)
{
    write_text(m_data / "notes.txt", "kept");
    for (std::string command : { "write_file", "write_text_file" }) {
        // Missing data and explicit null are separate inputs with the same outcome. With two
        // commands, and each tried with and without append, the loops make eight refused calls.
        for (Json args : { Json { { "path", "notes.txt" }, { "options", { { "baseDir", "AppData" } } } },
                 Json { { "path", "notes.txt" }, { "data", nullptr }, { "options", { { "baseDir", "AppData" } } } } }) {
            EXPECT_EQ(error_of(call(m_fs, command, args)), "missing argument data") << command << " " << args.dump();
            // The loop holds its own copy of the arguments, so adding "append" does not leak into
            // the next round.
            args["options"]["append"] = true;
            EXPECT_EQ(error_of(call(m_fs, command, args)), "missing argument data") << command << " " << args.dump();
        }
    }
    EXPECT_EQ(read_text(m_data / "notes.txt"), "kept");
    // A single entry means the refused writes left no temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_data), fs::directory_iterator()), 1);

    // Bytes sent as the call's body are written, and an empty file is still
    // written on purpose with empty data.
    json_of(call(m_fs, "write_file", { { "path", "notes.txt" }, { "options", { { "baseDir", "AppData" } } } }, Bytes { 'o', 'k' }));
    EXPECT_EQ(read_text(m_data / "notes.txt"), "ok");
    // An empty string counts as data, unlike null, so this write truncates the file.
    json_of(call(m_fs, "write_text_file", { { "path", "notes.txt" }, { "data", "" }, { "options", { { "baseDir", "AppData" } } } }));
    EXPECT_EQ(read_text(m_data / "notes.txt"), "");
}

TEST_F(FsPluginTest, WriteFileReplacesWholeFilesAndReadsBack)
{
    fs::create_directories(m_data);
    // Takes the options by value and adds the base directory, so callers pass just what differs.
    auto write = [&](Json data, Json options = Json::object()) {
        options["baseDir"] = "AppData";
        return call(m_fs, "write_file", { { "path", "notes.txt" }, { "data", std::move(data) }, { "options", options } });
    };
    // With "create" off, a missing file stays missing and the system's own error text reaches the
    // page.
    EXPECT_THAT(error_of(write("aGk=", { { "create", false } })), HasSubstr("No such file"));
    // Three writes in turn: the first creates the file, the second replaces its whole content with
    // "ok", and the third appends "!" to give "ok!".
    json_of(write("aGk="));
    json_of(write(Json::array({ 'o', 'k' })));
    json_of(write(Json::array({ '!' }), { { "append", true } }));
    EXPECT_EQ(read_text(m_data / "notes.txt"), "ok!");
    EXPECT_THAT(error_of(write("not base64!")), HasSubstr("invalid argument data"));
    // 255 is the largest value a byte can hold, so 256 is refused instead of being cut down to 0.
    EXPECT_THAT(error_of(write(Json::array({ 256 }))), HasSubstr("invalid argument data"));
    EXPECT_EQ(read_text(m_data / "notes.txt"), "ok!");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_data), fs::directory_iterator()), 1);

    auto bytes = call(m_fs, "read_file", at("notes.txt", "AppData"));
    // File content comes back as raw bytes, not JSON. The result is tested first because
    // dereferencing a failed one is undefined.
    ASSERT_TRUE(bytes && std::holds_alternative<Bytes>(*bytes));
    EXPECT_EQ(std::get<Bytes>(*bytes), (Bytes { 'o', 'k', '!' }));
    EXPECT_EQ(json_of(call(m_fs, "read_text_file", at("notes.txt", "AppData"))), "ok!");
    // An empty path means the base directory itself, so this lists the data folder.
    auto entries = json_of(call(m_fs, "read_dir", at("", "AppData")));
    EXPECT_EQ(entries, Json::parse(R"([{"name":"notes.txt","isFile":true,"isDirectory":false,"isSymlink":false}])"));
    EXPECT_EQ(json_of(call(m_fs, "stat", at("notes.txt", "AppData")))["size"], 3);
    EXPECT_EQ(error_of(call(m_fs, "watch", at("notes.txt", "AppData"))), "Command watch not found");
    // An unknown base name is an argument error, raised even for a command that merely asks
    // whether a path exists.
    EXPECT_THAT(error_of(call(m_fs, "exists", at("notes.txt", "Nowhere"))), HasSubstr("unknown base directory"));
}

}
