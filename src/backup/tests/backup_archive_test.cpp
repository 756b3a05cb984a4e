/*
 * Exercises reading, inspecting and listing backup archives against real files. Each test makes
 * its own temporary folder, fills it with zips built by the fixture helpers, and compares the
 * answers with fixed values. The manifest tests call the reader on an opened archive, while the
 * inspection and listing tests go through the calls that take a path. Inspection and listing
 * answers are JSON, and some checks cover the order of members as well as their values.
 */
#include "src/backup/backup_archive.h"
#include "src/backup/tests/backup_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/time.h>

namespace tovix::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A temporary folder for one test. A failed ASSERT returns from the test body, so the destructor
// still removes the folder.
class Folder {
public:
    Folder()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/tovix-backup-read-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(root); }
    fs::path root;
};

// The manifests of `texts`, each in an archive of its own.
std::vector<ManifestOutcome> manifests_of(fs::path const& folder, std::vector<std::string> const& texts)
{
    // Text i goes into the archive named i.zip, and the outcomes are returned in the same order,
    // so callers can index them like the texts.
    json archives = json::object();
    for (std::size_t i = 0; i < texts.size(); ++i)
        archives[(folder / (std::to_string(i) + ".zip")).string()] = { { "manifest.json", texts[i] } };
    make_zips(archives);
    std::vector<ManifestOutcome> outcomes;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto archive = open_backup_zip(folder / (std::to_string(i) + ".zip"));
        EXPECT_TRUE(archive);
        outcomes.push_back(read_backup_manifest(archive->get()));
    }
    return outcomes;
}

TEST(BackupManifest, ReadsVersionTwoAndFillsDefaults)
{
    Folder folder;
    // One flaw each: no JSON, no object, a version that is a float, a string or 3, an owner id one
    // above the signed 64-bit maximum or given as a string, and no owner id.
    std::vector<std::string> bad { "not json", "[]", R"({"version":2.0,"ownerUserId":5})", R"({"version":"2","ownerUserId":5})",
        R"({"version":3,"ownerUserId":5})", R"({"version":2,"ownerUserId":9223372036854775808})",
        R"({"version":2,"ownerUserId":"5"})", R"({"version":2})" };
    std::vector<std::string> good { R"({"version":2,"ownerUserId":-5})",
        R"({"app":"Tovix","version":2,"ownerUserId":1,"exportedAt":1.5,)"
        R"("categories":["favorites","settings","chat_messages",7,"settings","blocked_profiles"],)"
        R"("rowCounts":{"a":1,"b":-1,"c":"2","d":2.0}})",
        R"({"app":"tovix","version":2,"ownerUserId":1,"exportedAt":-7,"categories":[]})" };
    auto texts = bad;
    texts.insert(texts.end(), good.begin(), good.end());
    auto outcomes = manifests_of(folder.root, texts);
    // An outcome has two levels. The outer one says that reading worked, and the inner one is
    // empty when the text is not an accepted manifest.
    for (std::size_t i = 0; i < bad.size(); ++i) {
        ASSERT_TRUE(outcomes[i]) << bad[i];
        EXPECT_FALSE(*outcomes[i]) << bad[i];
    }

    // The good texts follow the bad ones, so their outcomes start at bad.size().
    auto const& bare = outcomes[bad.size()];
    ASSERT_TRUE(bare && *bare);
    EXPECT_TRUE((*bare)->from_other_app);
    EXPECT_EQ((*bare)->exported_at, 0);
    EXPECT_EQ((*bare)->owner_user_id, -5);
    EXPECT_TRUE((*bare)->row_counts.empty());
    // A manifest without categories gets these four, whereas the empty list in the last text stays
    // empty.
    EXPECT_EQ((*bare)->categories, (std::vector<std::string> { "saved_phrases", "saved_locations", "settings", "sexual_health" }));

    auto const& other = outcomes[bad.size() + 1];
    ASSERT_TRUE(other && *other);
    // "Tovix" with a capital counts as another app, so the name is compared with its case.
    EXPECT_TRUE((*other)->from_other_app);
    // An export time of 1.5 is not an integer and falls back to 0.
    EXPECT_EQ((*other)->exported_at, 0);
    // Of the six entries the two "settings" remain: the number 7 and the other names are dropped,
    // but duplicates are kept.
    EXPECT_EQ((*other)->categories, (std::vector<std::string> { "settings", "settings" }));
    // Counts must be non-negative integers, so -1, "2" and 2.0 are left out without spoiling the
    // manifest.
    EXPECT_EQ((*other)->row_counts, (std::map<std::string, std::uint64_t> { { "a", 1 } }));

    auto const& ours = outcomes[bad.size() + 2];
    ASSERT_TRUE(ours && *ours);
    EXPECT_FALSE((*ours)->from_other_app);
    EXPECT_EQ((*ours)->exported_at, -7);
    EXPECT_TRUE((*ours)->categories.empty());
}

TEST(BackupManifest, AnOversizedManifestIsNoBackupAndIsNotReadWhole)
{
    Folder folder;
    auto path = folder.root / "bomb.zip";
    // 200 MiB of zeros packs into a few hundred KiB.
    make_zip(path, json::object(), "manifest.json", 200u << 20);
    // The packed file stays below 1 MiB, so its size on disk does not reveal the 209,715,200 bytes
    // of the manifest.
    EXPECT_LT(fs::file_size(path), 1u << 20);
    auto archive = open_backup_zip(path);
    ASSERT_TRUE(archive);
    auto outcome = read_backup_manifest(archive->get());
    // Too large a manifest is an empty result, not a read error.
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
}

TEST(BackupInspection, AnswersOkOrInvalidFormatAndFailsOnlyForUnopenableFiles)
{
    Folder folder;
    auto good = folder.root / "good.zip";
    make_zips({ { good.string(), { { "manifest.json", R"({"app":"tovix","categories":["settings"],"exportedAt":12,"ownerUserId":5,"version":2})" } } },
        { (folder.root / "none.zip").string(), { { "tables/settings.jsonl", "" } } } });
    // Comparing the dumped text also fixes the order of the members.
    EXPECT_EQ(inspect_backup_file(good).value().dump(), R"({"ok":true,"categories":["settings"],"exportedAt":12,"fromOtherApp":false})");

    auto no_manifest = folder.root / "none.zip";
    auto not_zip = folder.root / "text.zip";
    std::ofstream(not_zip) << "hello";
    fs::create_directories(folder.root / "dir.zip");
    // A zip without a manifest, a text file and a directory all get the same answer, which is a
    // value and not an error.
    for (auto const& path : { no_manifest, not_zip, folder.root / "dir.zip" })
        EXPECT_EQ(inspect_backup_file(path).value().dump(), R"({"ok":false,"error":"invalid_format"})") << path;

    // A file that cannot be opened is the other case: the error carries the system's text for it.
    auto missing = inspect_backup_file(folder.root / "missing.zip");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// Sets access and modification time alike. A failed ASSERT in here ends this helper but not the
// test that called it.
void set_mtime(fs::path const& path, long seconds, long micros)
{
    timeval times[2] = { { seconds, micros }, { seconds, micros } };
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(BackupListing, ListsArchivesNewestFirstWithTheirCounts)
{
    Folder folder;
    // An absent folder lists the same as an empty one.
    EXPECT_EQ(list_backup_dir(folder.root / "absent"), json::array());
    auto dir = folder.root / "Tovix";
    fs::create_directories(dir);
    EXPECT_EQ(list_backup_dir(dir), json::array());

    auto manifest = [](std::int64_t exported, json counts) {
        json m = { { "app", "tovix" }, { "categories", { "chat_messages" } }, { "ownerUserId", 5 }, { "version", 2 } };
        m["exportedAt"] = exported;
        // Passing null leaves rowCounts out, which the checks on link.zip below rely on.
        if (!counts.is_null())
            m["rowCounts"] = counts;
        return json { { "manifest.json", m.dump() } };
    };
    // The last three must not be listed: ".zip" is a bare extension, "other.zip.partial" ends
    // differently, and empty.zip has no manifest. OLD.ZIP shows that the extension matches in
    // either case.
    make_zips({ { (dir / "OLD.ZIP").string(), manifest(0, { { "conversations", 3 } }) },
        { (dir / "older.zip").string(), manifest(0, nullptr) },
        { (dir / "exported.zip").string(), manifest(2'000'000, { { "conversations", 1 }, { "messages", 9 } }) },
        { (dir / ".zip").string(), manifest(0, nullptr) }, { (dir / "other.zip.partial").string(), manifest(0, nullptr) },
        { (dir / "empty.zip").string(), { { "a.txt", "" } } } });
    // File times become milliseconds with the rest cut off: 1000 s and 250999 µs give 1,000,250.
    // An export time of 0 leaves the file time in charge, so the sort values are 2,000,000 for
    // exported.zip, 1,000,250 for OLD.ZIP and 500,000 for older.zip.
    set_mtime(dir / "OLD.ZIP", 1000, 250999);
    set_mtime(dir / "older.zip", 500, 0);
    // Its file time is the oldest of the three, so exported.zip can come first only by the time in
    // its manifest.
    set_mtime(dir / "exported.zip", 1, 0);
    fs::create_symlink(dir / "older.zip", dir / "link.zip");
    // The dangling link, the directory and the text file named like zips must be passed over
    // without failing the whole listing.
    fs::create_symlink(dir / "gone.zip", dir / "dangling.zip");
    fs::create_directories(dir / "folder.zip");
    std::ofstream(dir / "bad.zip") << "not a zip";

    auto list = list_backup_dir(dir);
    std::vector<std::string> names;
    for (auto const& info : list)
        names.push_back(info["fileName"]);
    // exported.zip by its manifest time; the rest by file time; the link
    // and its target tie and keep the folder's order.
    ASSERT_EQ(names.size(), 4u) << list.dump();
    EXPECT_EQ(names[0], "exported.zip");
    EXPECT_EQ(names[1], "OLD.ZIP");
    EXPECT_EQ(list[1]["modifiedAt"], 1'000'250);
    EXPECT_EQ(list[1]["conversationCount"], 3);
    // A count missing from the manifest is left out of the entry rather than given as 0.
    EXPECT_FALSE(list[1].contains("messageCount"));
    EXPECT_EQ(list[0]["messageCount"], 9);
    std::vector<std::string> keys;
    for (auto const& [key, value] : list[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "path", "fileName", "sizeBytes", "modifiedAt", "exportedAt", "ownerUserId",
                        "categories", "fromOtherApp", "conversationCount", "messageCount" }));
    // The order of the tied pair depends on the file system, so the two names are compared as a
    // set.
    std::set<std::string> tied { names[2], names[3] };
    EXPECT_EQ(tied, (std::set<std::string> { "older.zip", "link.zip" }));
    for (auto const& info : list) {
        if (info["fileName"] == "link.zip") {
            // A link reports the size of its target but keeps its own path.
            EXPECT_EQ(info["sizeBytes"], fs::file_size(dir / "older.zip"));
            EXPECT_EQ(info["path"], (dir / "link.zip").string());
            EXPECT_FALSE(info.contains("conversationCount"));
        }
    }
}

}
}
