// Backup archives and restored profiles under SIGKILL at random points: an
// archive under its final name is whole, a restored database is consistent
// and every row names a whole media file, and what the killed run left goes
// on the module's next pass.

#include "src/backup/backup_import.h"
#include "src/media_files/media_file_store.h"

#include "backup_fixture.h"
#include "tests/kill_rounds/kill_rounds.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovix;
using namespace tovix::backup;

namespace {

// 524288 bytes, large enough to give a kill a chance of landing in the middle of a write.
constexpr std::size_t s_media_size = 1 << 19;
std::string const s_key = "0123456789abcdef0123456789abcdef";

// Rows that name one large picture.
void seed(Profile& profile)
{
    profile.media_file(s_key, crash::generation_content(1, s_media_size));
    // Three rows share one file, and an export stores each reference separately, so the archive
    // carries 3 × 524288 = 1572864 bytes of picture data.
    profile.exec("INSERT INTO media_files (media_key, kind, file, fetched_at) VALUES "
                 "('m1', 'image', '" + s_key + "', 1), ('m2', 'image', '" + s_key + "', 2), "
                 "('m3', 'image', '" + s_key + "', 3)");
}

ProgressEmitter quiet_progress()
{
    return ProgressEmitter([](BackupProgress const&) { });
}

// Info-ZIP reads every entry and checks its CRC.
bool archive_is_whole(fs::path const& archive)
{
    // The test run alone would pass for an archive that lacks entries, so the listing must also
    // show the manifest, which an export writes last.
    return shell("unzip -tq '" + archive.string() + "'").starts_with("No errors detected")
        && shell("unzip -l '" + archive.string() + "'").find("manifest.json") != std::string::npos;
}

TEST(BackupCrash, AnArchiveIsWholeUnderItsNameAndTheNextExportReplacesThePartial)
{
    Profile profile;
    seed(profile);
    auto dest = profile.root / "out" / "backup.zip";
    ExportRequest request { profile.db_name, profile.owner, dest, { "media_albums" }, nullptr };
    auto progress = quiet_progress();
    // A complete export first, so that an archive stands under the final name even if the first
    // round is killed before it finishes.
    ASSERT_TRUE(run_export_worker(profile.data_dir, request, progress));
    int partials_seen = 0;
    // The first callback is the work that gets killed; the second looks at what was left on disk.
    crash::run_kill_rounds({ .seed = 39, .longest_delay = 60ms }, [&](std::uint64_t) {
        auto child_progress = quiet_progress();
        return run_export_worker(profile.data_dir, request, child_progress).has_value();
    }, [&](int) {
        // One kill may land before the partial file exists or after it is renamed, so sightings
        // are summed over the rounds and required only at the end.
        partials_seen += fs::exists(dest.native() + ".partial");
        EXPECT_TRUE(archive_is_whole(dest));
        ASSERT_TRUE(run_export_worker(profile.data_dir, request, progress));
        // The follow-up export must consume the leftover partial: only the archive may remain in
        // the folder.
        EXPECT_EQ(crash::file_names(dest.parent_path()), std::vector<std::string> { "backup.zip" });
    });
    EXPECT_GT(partials_seen, 0);
}

TEST(BackupCrash, ARestoreKeepsTheDatabaseConsistentAndItsRowsNameWholeFiles)
{
    Profile source;
    seed(source);
    auto archive = source.root / "backup.zip";
    ExportRequest request { source.db_name, source.owner, archive, { "media_albums" }, nullptr };
    auto progress = quiet_progress();
    ASSERT_TRUE(run_export_worker(source.data_dir, request, progress));

    // One target serves all rounds, so later restores also run over rows and files that earlier
    // ones left.
    Profile target;
    int parts_seen = 0;
    int rounds_with_rows = 0;
    crash::run_kill_rounds({ .seed = 39, .longest_delay = 80ms }, [&](std::uint64_t) {
        auto child_progress = quiet_progress();
        ImportRequest import { target.db_name, target.owner, archive, { "media_albums" } };
        return run_import_worker(target.data_dir, import, child_progress, system_pacing()).has_value();
    }, [&](int) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(target.db_path.c_str(), &db), SQLITE_OK);
        std::vector<std::string> files;
        std::string integrity;
        // SQLite answers with a single row "ok" when it finds no damage; otherwise the problem
        // texts are appended here and the comparison fails.
        sqlite3_exec(db, "PRAGMA integrity_check", [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "null";
            return 0;
        }, &integrity, nullptr);
        sqlite3_exec(db, "SELECT file FROM media_files", [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
            return 0;
        }, &files, nullptr);
        sqlite3_close(db);
        EXPECT_EQ(integrity, "ok");
        rounds_with_rows += !files.empty();
        for (auto const& file : files) {
            auto bytes = crash::read_file(target.media_dir / file);
            ASSERT_TRUE(bytes) << "a row names a missing file " << file;
            // The source picture was seeded as generation 1, so any other result means that the
            // file is not a complete copy of it.
            EXPECT_EQ(crash::whole_generation(*bytes, s_media_size), 1u) << "a row names a torn file " << file;
        }
        // Counted before the sweep, since the sweep is expected to remove these files.
        for (auto const& name : crash::file_names(target.media_dir))
            parts_seen += name.ends_with(".part");
        auto swept = media::sweep_media_dir(target.media_dir, files, 300s);
        ASSERT_TRUE(swept);
        for (auto const& name : crash::file_names(target.media_dir))
            EXPECT_FALSE(name.ends_with(".part")) << name;
    });
    // Without these two checks the test could pass with every kill landing before the first row
    // was committed or outside a media write.
    EXPECT_GT(rounds_with_rows, 0);
    EXPECT_GT(parts_seen, 0);
}

}
