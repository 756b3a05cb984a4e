/*
 * Tests the export from a profile database to a zip archive, along with the JSON text writers and
 * path rules beneath it. Most tests seed a profile with SQL, export chosen categories and read the
 * archive back through zip tools, so that the format is judged by other readers. Entry order is
 * checked as well as content: media come before the table that refers to them, and the manifest
 * comes last. Other cases cover progress throttling, failed exports that must leave an older
 * archive untouched, and databases that are being written or are fully closed.
 */
#include "src/backup/backup_export.h"
#include "src/backup/tests/backup_fixture.h"
#include "src/backup/backup_paths.h"
#include "src/backup/backup_tables.h"
#include "src/backup/json_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>

namespace tovix::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


TEST(BackupRegistry, EveryListedColumnExistsInThePageSchema)
{
    Profile profile;
    for (auto const& table : backup_tables()) {
        for (auto const& column : table.columns) {
            // LIMIT 0 returns no rows, but preparing the statement still fails if the table or a
            // column does not exist.
            std::string sql = "SELECT " + std::string(column) + " FROM " + std::string(table.table) + " LIMIT 0";
            EXPECT_EQ(sqlite3_exec(profile.db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        }
    }
    // The count is pinned, so adding or removing a backed-up table means changing this number too.
    EXPECT_EQ(backup_tables().size(), 21u);
}

TEST(BackupExport, SettingsAloneWritesOneTableAndTheManifestReadableByZipTools)
{
    Profile profile;
    // Inserted as b, a, c and expected as a, b, c, so the export must sort by key and not follow
    // insertion order.
    profile.exec("INSERT INTO settings VALUES ('b', 'two'), ('a', 'one'), ('c', 'три')");
    auto dest = profile.root / "Downloads" / "Tovix" / "backup.zip";
    auto run = profile.export_to(dest, { "settings" });
    ASSERT_TRUE(run.outcome) << run.outcome.error();

    auto entries = python_entries(dest);
    EXPECT_EQ(names(entries), (std::vector<std::string> { "tables/settings.jsonl", "manifest.json" }));
    for (auto const& e : entries) {
        // Method 8 is deflate.
        EXPECT_EQ(e["method"], 8);
        // The earliest date the zip format can hold, so entries carry no real modification time.
        EXPECT_EQ(e["date"], json({ 1980, 1, 1, 0, 0, 0 }));
        // Octal for a regular file with rw-r--r-- permissions, as recorded inside the archive; the
        // archive file itself is held to 0600 further down.
        EXPECT_EQ(e["mode"], 0100644);
        EXPECT_TRUE(e["zip64_local"]);
    }
    auto table = entry(entries, "tables/settings.jsonl");
    EXPECT_EQ(table["data"], "{\"key\":\"a\",\"value\":\"one\"}\n{\"key\":\"b\",\"value\":\"two\"}\n"
                             "{\"key\":\"c\",\"value\":\"\xD1\x82\xD1\x80\xD0\xB8\"}\n");

    auto manifest = json::parse(entry(entries, "manifest.json")["data"].get<std::string>());
    EXPECT_EQ(manifest["app"], "tovix");
    EXPECT_EQ(manifest["categories"], json({ "settings" }));
    EXPECT_EQ(manifest["ownerUserId"], 1001);
    EXPECT_EQ(manifest["rowCounts"], json({ { "settings", 3 } }));
    EXPECT_EQ(manifest["version"], 2);
    // A bound of this size only holds for milliseconds; a time in seconds would be about a
    // thousand times smaller.
    EXPECT_GT(manifest["exportedAt"].get<std::int64_t>(), 1'600'000'000'000);
    // Compact with the keys in byte order.
    EXPECT_EQ(entry(entries, "manifest.json")["data"], manifest.dump());

    ASSERT_EQ(run.events.size(), 2u) << "the clock stands still: no row event between start and end";
    EXPECT_EQ(progress_payload(run.events.front()).dump(),
        R"({"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":0,"rowsTotal":3})");
    EXPECT_EQ(progress_payload(run.events.back()).dump(),
        R"({"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":3,"rowsTotal":3})");

    EXPECT_EQ(shell("unzip -tq '" + dest.string() + "'").substr(0, 9), "No errors");
    struct stat info {};
    ASSERT_EQ(::stat(dest.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dest.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folders made for it are private too";
    EXPECT_FALSE(fs::exists(partial_path(dest)));
}

TEST(BackupExport, RowEventsAreThrottledToOnePer150Milliseconds)
{
    Profile profile;
    profile.exec("INSERT INTO settings VALUES ('a', '1'), ('b', '2'), ('c', '3'), ('d', '4')");
    std::vector<std::uint64_t> done;
    // The gap is measured from the last event sent: 200 is 50 ms after 150 and is dropped, 310 is
    // 160 ms after it and passes. The closing event follows by at most 10 ms and is still sent.
    std::vector<std::chrono::milliseconds> clock_per_call { 0ms, 100ms, 150ms, 200ms, 310ms, 320ms };
    std::size_t call = 0;
    // The injected clock steps to the next value at each reading and then repeats the last one, so
    // the expected list depends on how often the emitter reads it.
    ProgressEmitter progress([&](BackupProgress const& p) { done.push_back(p.rows_done); },
        [&] { return std::chrono::nanoseconds(clock_per_call[std::min(call++, clock_per_call.size() - 1)]); });
    auto dest = profile.root / "x.zip";
    ASSERT_TRUE(backup_export(profile.db_path, 1, dest, { "settings" }, nullptr, progress));
    // start at 0; row 1 at 100 (too soon); row 2 at 150; row 3 at 200 (too soon); row 4 at 310; end.
    EXPECT_EQ(done, (std::vector<std::uint64_t> { 0, 2, 4, 4 }));
}

TEST(BackupExport, MediaTablesStoreEachReferenceAndNullOrDropWhatDoesNotResolve)
{
    Profile profile;
    profile.media_file(key_a, "photo-bytes");
    // m1 and m2 share one file and get an entry each. m3 names its file in upper case, which is
    // not accepted as a key. The drawer: row does not appear in the chat table at all.
    profile.exec("INSERT INTO media_files (media_key, kind, file, fetched_at) VALUES "
                 "('m1', 'image', '" + key_a + "', 1), ('m2', 'image', '" + key_a + "', 2), "
                 "('m3', 'image', '0123456789ABCDEF0123456789ABCDEF', 3), ('drawer:x', 'image', '" + key_a + "', 4)");
    // key_b has no file on disk, so the cover must come out as null while the album row stays.
    profile.exec("INSERT INTO albums (album_id, preview_cover_file, created_at, updated_at) VALUES ('al', '" + key_b + "', 1, 1)");
    profile.exec("DROP TABLE avatars");
    auto dest = profile.root / "m.zip";
    // The repeated category writes its tables once, but the manifest below keeps the list as it
    // was given.
    auto run = profile.export_to(dest, { "media_albums", "media_albums" });
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    // Info-ZIP's own reading of the central directory.
    auto info = shell("zipinfo -v '" + dest.string() + "'");
    // Counts occurrences of a phrase in the zipinfo output, so each expected number is a number of
    // entries.
    auto count = [&](std::string const& text) {
        std::size_t n = 0;
        for (auto at = info.find(text); at != std::string::npos; at = info.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_FALSE(info.starts_with("exit")) << info;
    // Two media entries, three tables and the manifest. The two media are stored uncompressed, the
    // other four are deflated.
    EXPECT_EQ(count("central directory contains 6 entries"), 1u) << info;
    EXPECT_EQ(count("compression method:                             none (stored)"), 2u);
    EXPECT_EQ(count("compression method:                             deflated"), 4u);
    EXPECT_EQ(count("file last modified on (DOS date/time):          1980 Jan 1 00:00:00"), 6u);
    EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 6u);

    auto entries = python_entries(dest);
    EXPECT_EQ(names(entries), (std::vector<std::string> { "media/0.bin", "media/1.bin", "tables/media_files.chat.jsonl",
                                  "tables/albums.jsonl", "tables/album_media.jsonl", "manifest.json" }));
    EXPECT_EQ(entry(entries, "media/0.bin")["method"], 0);
    // Unlike the deflated tables, stored media have no zip64 field in their local header.
    EXPECT_FALSE(entry(entries, "media/0.bin")["zip64_local"]);
    EXPECT_EQ(entry(entries, "media/1.bin")["data"], "photo-bytes");
    auto rows = lines(entry(entries, "tables/media_files.chat.jsonl"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["file"], json({ { "$mediaRef", "media/0.bin" } }));
    EXPECT_EQ(rows[1]["file"], json({ { "$mediaRef", "media/1.bin" } }));
    EXPECT_TRUE(rows[2]["file"].is_null()) << "upper-case hex is no media key";
    // The insert named four columns, but a row carries all eleven, so unset ones are written as
    // well.
    EXPECT_EQ(rows[0].size(), 11u) << "every listed column is present";
    EXPECT_TRUE(lines(entry(entries, "tables/albums.jsonl"))[0]["preview_cover_file"].is_null());
    // An existing table without rows still gets its entry, with no content; the dropped avatars
    // table gets none.
    EXPECT_EQ(entry(entries, "tables/album_media.jsonl")["data"], "");

    auto manifest = json::parse(entry(entries, "manifest.json")["data"].get<std::string>());
    EXPECT_EQ(manifest["categories"], json({ "media_albums", "media_albums" }));
    EXPECT_FALSE(manifest["rowCounts"].contains("avatars"));
    for (auto const& event : run.events) {
        // The dropped table still counts toward the total and would have had index 3, so the
        // progress runs over indexes 0 to 2 of 4.
        EXPECT_EQ(event.table_count, 4u);
        EXPECT_NE(event.table, "avatars");
        EXPECT_NE(event.table_index, 3u);
    }
}

TEST(BackupExport, AnAvatarWithoutItsFileIsLeftOut)
{
    Profile profile;
    profile.media_file(key_a, "a");
    // h2 points to a file that does not exist. Here the whole row is dropped, where a media_files
    // row would be kept with a null file, and the manifest counts the one row written rather than
    // the two in the database.
    profile.exec("INSERT INTO avatars VALUES ('h1', '" + key_a + "', 'image/png', 1), ('h2', '" + key_b + "', 'image/png', 1)");
    auto dest = profile.root / "a.zip";
    ASSERT_TRUE(profile.export_to(dest, { "media_albums" }).outcome);
    auto entries = python_entries(dest);
    auto rows = lines(entry(entries, "tables/avatars.jsonl"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["media_hash"], "h1");
    EXPECT_EQ(json::parse(entry(entries, "manifest.json")["data"].get<std::string>())["rowCounts"]["avatars"], 1);
}

TEST(BackupExport, FavoritesComeFromTheDatabaseUnlessThePageSuppliesThem)
{
    Profile profile;
    // c1 and c2 qualify, c2 with a null name. c3 is not a favorite and c4 has an empty profile id,
    // so the count is 2.
    profile.exec("INSERT INTO conversations (conversation_id, other_profile_id, name, participants_json, favorite, created_at, updated_at) VALUES "
                 "('c1', '77', 'Ann', '[]', 1, 1, 1), ('c2', '78', NULL, '[]', 1, 1, 1), ('c3', '79', 'No', '[]', 0, 1, 1), "
                 "('c4', '', 'Empty', '[]', 1, 1, 1)");
    auto dest = profile.root / "f.zip";
    ASSERT_TRUE(profile.export_to(dest, { "favorites" }).outcome);
    auto entries = python_entries(dest);
    EXPECT_EQ(names(entries), (std::vector<std::string> { "remote/favorites.json", "manifest.json" }));
    auto favorites = json::parse(entry(entries, "remote/favorites.json")["data"].get<std::string>());
    EXPECT_EQ(favorites, json::parse(R"([{"displayName":"Ann","profileId":"77"},{"displayName":null,"profileId":"78"}])"));
    EXPECT_EQ(json::parse(entry(entries, "manifest.json")["data"].get<std::string>())["rowCounts"]["favorites"], 2);

    // The value supplied by the caller replaces the database rows, comes out with sorted keys, and
    // adds nothing to rowCounts.
    ASSERT_TRUE(profile.export_to(dest, { "favorites" }, { { "favorites", { { "z", 1 }, { "a", 2 } } } }).outcome);
    entries = python_entries(dest);
    EXPECT_EQ(entry(entries, "remote/favorites.json")["data"], R"({"a":2,"z":1})");
    EXPECT_EQ(json::parse(entry(entries, "manifest.json")["data"].get<std::string>())["rowCounts"], json::object());

    // Supplied favorites are ignored unless the favorites category is requested.
    ASSERT_TRUE(profile.export_to(dest, { "settings" }, { { "favorites", json::array() } }).outcome);
    EXPECT_EQ(names(python_entries(dest)), (std::vector<std::string> { "tables/settings.jsonl", "manifest.json" }));
}

TEST(BackupExport, ALinkLeftAtTheTemporaryNameIsReplacedNotFollowed)
{
    Profile profile;
    auto dest = profile.root / "l.zip";
    auto target = profile.root / "victim";
    std::ofstream(target) << "keep";
    // The link sits exactly where the export puts its temporary file; opening that name and
    // following it would overwrite the target's content.
    fs::create_symlink(target, partial_path(dest));
    ASSERT_TRUE(profile.export_to(dest, { "settings" }).outcome);
    EXPECT_EQ(read_text(target), "keep");
    // Renaming the link itself into place would leave the destination a symlink, so its type is
    // checked too.
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_EQ(names(python_entries(dest)).back(), "manifest.json");
}

TEST(BackupExport, EmptyCategoriesGiveAManifestOnly)
{
    Profile profile;
    auto dest = profile.root / "e.zip";
    ASSERT_TRUE(profile.export_to(dest, {}).outcome);
    auto entries = python_entries(dest);
    ASSERT_EQ(names(entries), std::vector<std::string> { "manifest.json" });
    auto manifest = json::parse(entry(entries, "manifest.json")["data"].get<std::string>());
    // With nothing selected these must still be an empty array and an empty object, not null.
    EXPECT_EQ(manifest["categories"], json::array());
    EXPECT_EQ(manifest["rowCounts"], json::object());
}

TEST(BackupExport, AFailureInTheThirdTableLeavesNoNewFileAndKeepsTheOldArchive)
{
    Profile profile;
    auto dest = profile.root / "old.zip";
    ASSERT_TRUE(profile.export_to(dest, { "settings" }).outcome);
    auto old_bytes = read_text(dest);

    // messages is the third chat table; one of its listed columns is gone.
    profile.exec("ALTER TABLE messages DROP COLUMN reactions_json");
    auto run = profile.export_to(dest, { "chat_messages" });
    ASSERT_FALSE(run.outcome);
    EXPECT_TRUE(run.outcome.error().starts_with("failed to query messages: ")) << run.outcome.error();
    EXPECT_NE(run.outcome.error().find("reactions_json"), std::string::npos);
    // The archive from the first export must survive byte for byte, so the final name may only be
    // replaced once the new archive is complete.
    EXPECT_EQ(read_text(dest), old_bytes);
    EXPECT_FALSE(fs::exists(partial_path(dest)));

    // The same failure with no earlier archive: neither the final nor the partial name may appear.
    auto fresh = profile.root / "fresh.zip";
    ASSERT_FALSE(profile.export_to(fresh, { "chat_messages" }).outcome);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(partial_path(fresh)));
}

TEST(BackupExport, OwnProfileFallbackFillsOnlyEmptyTablesAndKeepsTheFirstOfRepeatedHashes)
{
    Profile profile;
    // The photo list mixes good and bad cases: h1 is valid, h2 does not decode, the second h1
    // repeats a hash with other bytes, and h3 is valid.
    json fallback = { { "ownProfileFallback",
        { { "details", { { "name", "Me" }, { "age", 30 } } },
            { "photos", json::array({
                            { { "mediaHash", "h1" }, { "dataBase64", "QUJD" }, { "mimeType", "image/jpeg" } },
                            { { "mediaHash", "h2" }, { "dataBase64", "not base64!" } },
                            { { "mediaHash", "h1" }, { "dataBase64", "WFla" } },
                            { { "mediaHash", "h3" }, { "dataBase64", "REVG" } },
                        }) } } } };
    auto dest = profile.root / "p.zip";
    auto run = profile.export_to(dest, { "profile_details", "profile_photos" }, fallback);
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    auto entries = python_entries(dest);
    EXPECT_EQ(names(entries), (std::vector<std::string> { "tables/own_profile_details.jsonl", "media/0.bin", "media/1.bin",
                                  "tables/own_profile_photos.jsonl", "manifest.json" }));
    // The details object becomes a text column, so its quotes are escaped inside the row, and its
    // keys are sorted: age before name.
    EXPECT_EQ(entry(entries, "tables/own_profile_details.jsonl")["data"],
        "{\"data_json\":\"{\\\"age\\\":30,\\\"name\\\":\\\"Me\\\"}\",\"key\":\"profile\"}\n");
    auto photos = lines(entry(entries, "tables/own_profile_photos.jsonl"));
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(photos[0]["media_hash"], "h1");
    EXPECT_EQ(photos[0]["position"], 0);
    EXPECT_EQ(photos[1]["media_hash"], "h3");
    // The position is the index in the supplied list, so h3 keeps 3 and the two skipped photos
    // leave a gap.
    EXPECT_EQ(photos[1]["position"], 3);
    // QUJD decodes to ABC and REVG to DEF. The repeated h1 would have decoded to XYZ, so ABC shows
    // that the first one was kept.
    EXPECT_EQ(entry(entries, "media/0.bin")["data"], "ABC");
    EXPECT_EQ(entry(entries, "media/1.bin")["data"], "DEF");

    // A row of its own wins over the page's copy; the file is never changed.
    profile.exec("INSERT INTO own_profile_details VALUES ('profile', '{\"name\":\"Stored\"}')");
    ASSERT_TRUE(profile.export_to(dest, { "profile_details" }, fallback).outcome);
    EXPECT_EQ(entry(python_entries(dest), "tables/own_profile_details.jsonl")["data"],
        "{\"data_json\":\"{\\\"name\\\":\\\"Stored\\\"}\",\"key\":\"profile\"}\n");
}

TEST(BackupExport, ValuesKeepTheirStorageClass)
{
    Profile profile;
    // The real 3.0 must keep its decimal point in the output, so that it stays distinguishable
    // from an integer such as created_at.
    profile.exec("INSERT INTO saved_locations VALUES ('l1', 'Home', 'u33', 3.0, 0.1, 5)");
    // Phrases come out by creation time: b and c share 1 and precede a, which has 2.
    profile.exec("INSERT INTO saved_phrases VALUES ('b', 1), ('a', 2), ('c', 1)");
    // Blobs are written as base64, so bytes 00 FF 10 become AP8Q. The text with the invalid byte
    // FF gets U+FFFD in its place, and control characters, quotes and backslashes are escaped.
    profile.exec("INSERT INTO settings VALUES ('blob', X'00FF10'), ('bad', CAST(X'61FF62' AS TEXT)), ('ctl', char(1, 34, 92, 10))");
    auto dest = profile.root / "v.zip";
    ASSERT_TRUE(profile.export_to(dest, { "saved_locations", "saved_phrases", "settings" }).outcome);
    auto entries = python_entries(dest);
    EXPECT_EQ(entry(entries, "tables/saved_locations.jsonl")["data"],
        "{\"created_at\":5,\"geohash\":\"u33\",\"id\":\"l1\",\"lat\":3.0,\"lon\":0.1,\"name\":\"Home\"}\n");
    EXPECT_EQ(entry(entries, "tables/saved_phrases.jsonl")["data"],
        "{\"created_at\":1,\"phrase\":\"b\"}\n{\"created_at\":1,\"phrase\":\"c\"}\n{\"created_at\":2,\"phrase\":\"a\"}\n");
    // The literal is split after \xBD because the following b would otherwise be read as another
    // hex digit of the escape.
    EXPECT_EQ(entry(entries, "tables/settings.jsonl")["data"],
        "{\"key\":\"bad\",\"value\":\"a\xEF\xBF\xBD" "b\"}\n{\"key\":\"blob\",\"value\":\"AP8Q\"}\n"
        "{\"key\":\"ctl\",\"value\":\"\\u0001\\\"\\\\\\n\"}\n");
}

TEST(BackupExport, ReadsAWalDatabaseWhileTheFileIsClosedOrBeingWritten)
{
    Profile profile;
    profile.exec("INSERT INTO settings VALUES ('a', '1')");
    // The page's writer holds its write transaction meanwhile.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(profile.db_path.c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, so the export runs while another connection
    // holds an uncommitted row.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('b', '2')", nullptr, nullptr, nullptr), SQLITE_OK);
    auto dest = profile.root / "w.zip";
    auto during = profile.export_to(dest, { "settings" });
    EXPECT_TRUE(during.outcome) << during.outcome.error();
    // A WAL reader sees the last committed state: row a only, as b is still uncommitted.
    EXPECT_EQ(entry(python_entries(dest), "tables/settings.jsonl")["data"], "{\"key\":\"a\",\"value\":\"1\"}\n");
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    // Every connection closed: the -wal and -shm files are gone.
    sqlite3_close(profile.db);
    // The handle is dead after the close, while a null one can be passed to sqlite3_close again
    // without effect.
    profile.db = nullptr;
    // Confirms the starting point: the export must read a WAL database whose shared-memory file
    // does not exist, and now finds both rows.
    ASSERT_FALSE(fs::exists(profile.db_path.string() + "-shm"));
    auto closed = profile.export_to(dest, { "settings" });
    ASSERT_TRUE(closed.outcome) << closed.outcome.error();
    EXPECT_EQ(lines(entry(python_entries(dest), "tables/settings.jsonl")).size(), 2u);
}

TEST(BackupJson, RealsAndStrings)
{
    struct Case {
        double value;
        char const* text;
    };
    // NaN and infinity have no JSON form and become null. Whole numbers keep a trailing .0, and
    // large ones use an exponent with its sign.
    for (auto [value, text] : std::array<Case, 6> { { { 3.0, "3.0" }, { 0.1, "0.1" }, { -2.5e300, "-2.5e+300" },
             { NAN, "null" }, { INFINITY, "null" }, { 1e21, "1e+21" } } }) {
        std::string out;
        append_json_real(out, value);
        EXPECT_EQ(out, text);
    }
    struct Text {
        std::string_view in;
        char const* out;
    };
    for (auto [in, out] : std::array<Text, 5> { { { "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"" },
             { "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"" }, { "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"" },
             { "/<\x7F", "\"/<\x7F\"" }, { std::string_view("a\0b", 3), "\"a\\u0000b\"" } } }) {
        std::string text;
        append_json_string(text, in);
        EXPECT_EQ(text, out);
    }
}

TEST(BackupPaths, ProfileDatabasesAndTheirMediaFolders)
{
    struct Case {
        char const* name;
        char const* folder;
    };
    // The text between chat and .sqlite3 may be at most 75 characters long, so 75 is accepted and
    // 76 refused.
    std::string long_suffix(75, 'x');
    std::string too_long(76, 'x');
    // A null folder marks a name that must be refused: a space, another extension, a missing first
    // letter or a missing dot. For the others the text after chat is carried over to media, so
    // chat-1001 gives media-1001.
    for (auto [name, folder] : std::array<Case, 7> { { { "chat.sqlite3", "media" }, { "chat-1001.sqlite3", "media-1001" },
             { "chat 1.sqlite3", nullptr }, { "chat-1.db", nullptr }, { "hat-1.sqlite3", nullptr },
             { "chatsqlite3", nullptr }, { "chat_a-B.sqlite3", "media_a-B" } } }) {
        auto result = profile_db_suffix(fs::path("/d") / name);
        if (folder)
            EXPECT_EQ(result.value_or("?"), fs::path("/d") / folder) << name;
        else
            EXPECT_EQ(error_of(result), std::string("not a profile database: ") + name);
    }
    EXPECT_TRUE(profile_db_suffix("/d/chat" + long_suffix + ".sqlite3"));
    EXPECT_FALSE(profile_db_suffix("/d/chat" + too_long + ".sqlite3"));

    // Only a bare file name is accepted, so empty names, dot names, relative and absolute paths
    // fail. The length 13 keeps the NUL inside the last name, which would otherwise be cut to
    // chat.
    for (std::string name : std::vector<std::string> { "", ".", "..", "../chat.sqlite3", "/etc/chat.sqlite3", std::string("chat\0.sqlite3", 13) })
        EXPECT_EQ(error_of(backup_db_path(fs::path("/data"), name)), "not a profile database: " + name);
    // A failure to find the data folder is passed on with a prefix, even though the file name
    // itself is valid.
    EXPECT_EQ(error_of(backup_db_path(std::unexpected(std::string("no home")), "chat.sqlite3")),
        "failed to resolve app data dir: no home");
    EXPECT_EQ(backup_db_path(fs::path("/data"), "chat.sqlite3").value_or(""), "/data/chat.sqlite3");
}

}
}
