/*
 * Tests the import of backup archives by running it on real databases and reading the results back
 * with SQL. Apart from the id rewriting test, the path is the same: an archive comes from an
 * export of account 5 or from a hand-made zip, import_into runs the worker on a Profile, and the
 * answer's text, the progress events, the rows and the media files are compared. Importing into
 * account 5 shows what comes back unchanged, and importing into account 9 shows how ids are
 * rewritten. Account 9 is also a chat partner of account 5, which yields a conversation with
 * oneself.
 */
#include "src/backup/backup_import.h"
#include "src/backup/backup_paths.h"
#include "src/backup/owner_rewrite.h"
#include "src/backup/tests/backup_fixture.h"
#include "src/backup/zip_writer.h"
#include "tovix-api/tests/process_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>

namespace tovix::backup {
namespace {

using namespace std::chrono_literals;

// All twelve together select 21 table records plus the favourites, which count as imported rows
// but send no progress events.
std::vector<std::string> const every_category { "chat_messages", "media_albums", "drawer_media", "settings",
    "saved_phrases", "saved_locations", "sexual_health", "profile_details", "profile_photos", "blocked_profiles",
    "own_albums", "favorites" };

// Rows as text, one JSON array per row, in the query's order.
std::vector<std::string> rows_of(sqlite3* db, std::string const& sql)
{
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    // A function that returns a value cannot use ASSERT, so a bad query is reported here and the
    // null statement then yields no rows.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << " " << sql;
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        json row = json::array();
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            // The stored type shows in the text: the integer 1 gives [1] and the string 1 gives
            // ["1"], so a value restored under another type fails the comparison.
            switch (sqlite3_column_type(statement, c)) {
            case SQLITE_NULL:
                row.push_back(nullptr);
                break;
            case SQLITE_INTEGER:
                row.push_back(sqlite3_column_int64(statement, c));
                break;
            case SQLITE_FLOAT:
                row.push_back(sqlite3_column_double(statement, c));
                break;
            default:
                // Text and blobs both end up here and are read as C strings, so a value stops at
                // its first zero byte.
                row.push_back(std::string(reinterpret_cast<char const*>(sqlite3_column_text(statement, c))));
            }
        }
        rows.push_back(row.dump());
    }
    sqlite3_finalize(statement);
    return rows;
}

// The first column of the first row as JSON text: a number is bare, a string keeps its quotes, and
// NULL gives null. An empty result gives the bare word none, which cannot be confused with a
// string value because that would be quoted.
std::string one(sqlite3* db, std::string const& sql)
{
    auto rows = rows_of(db, sql);
    return rows.empty() ? "none" : json::parse(rows[0])[0].dump();
}

struct Import {
    // Ordered JSON keeps ok ahead of rowsImported, so tests can compare the whole text. An answer
    // may itself say ok false, as for an unsupported version; the error side is separate and
    // text() marks it with a prefix.
    Outcome<nlohmann::ordered_json> answer;
    std::vector<BackupProgress> events;
    std::string text() const { return answer ? answer->dump() : "error: " + answer.error(); }
};

// The import into `profile` with a clock that stands still unless told.
Import import_into(Profile& profile, fs::path const& archive, std::vector<std::string> categories,
    ImportPacing pacing = {})
{
    Import result;
    // Without a clock from the test no time passes for the pacing, and without a sleep function a
    // pause returns at once, so results do not depend on the speed of the machine.
    if (!pacing.now)
        pacing.now = [] { return std::chrono::nanoseconds(0); };
    if (!pacing.sleep)
        pacing.sleep = [](std::chrono::milliseconds) { };
    // The emitter has its own fixed clock, so a test that moves pacing.now does not change the
    // time seen here.
    ProgressEmitter progress([&](BackupProgress const& p) { result.events.push_back(p); }, [] { return 0ns; });
    result.answer = run_import_worker(profile.data_dir, { profile.db_name, profile.owner, archive, std::move(categories) },
        progress, pacing);
    return result;
}

// Something in every table, for account 5: conversations with 12 and with 9.
void seed_account_5(Profile& profile)
{
    // The first file stands behind five rows (message media, drawer item, album cover, album thumb
    // and avatar) and the second behind two (own photo and own album). The different texts show
    // later whether a row came back with the right picture.
    profile.media_file(key_a, "chat-photo");
    profile.media_file(key_b, "own-photo");
    // Several rows are edge cases. Conversation 5:9 turns into 9:9 when imported into account 9.
    // The avatar named gone points to a file that is not on disk. Only 5:12 is archived and a
    // favourite. One participant list has a space after the comma and the other has none, which
    // shows whether the text was copied or written anew. The literal is broken up only to insert
    // the two media keys.
    profile.exec(R"(
        INSERT INTO conversations (conversation_id, other_profile_id, name, participants_json, favorite, archived,
            archived_reason, archived_at, created_at, updated_at)
          VALUES ('5:12', '12', 'Twelve', '[5, 12]', 1, 1, 'ws_delete', 44, 1, 2),
                 ('5:9', '9', 'Nine', '[5,9]', 0, 0, NULL, NULL, 1, 2);
        INSERT INTO conversation_meta VALUES ('5:12', 100), ('5:9', 100);
        INSERT INTO messages (message_id, conversation_id, sender_id, timestamp, body_json, created_at, updated_at)
          VALUES ('m1', '5:12', 5, 10, '{"text":"hi","to":12}', 10, 10),
                 ('local-system:SystemRestored:5:12:77', '5:12', 0, 11, NULL, 11, 11),
                 ('m2', '5:9', 9, 12, '{"text":"to nine"}', 12, 12);
        INSERT INTO media_files (media_key, conversation_id, message_id, kind, file, fetched_at)
          VALUES ('mk1', '5:12', 'm1', 'image', ')" + key_a + R"(', 1), ('drawer:d1', NULL, NULL, 'image', ')" + key_a + R"(', 2);
        INSERT INTO albums (album_id, owner_profile_id, preview_cover_file, created_at, updated_at) VALUES ('al', '12', ')" + key_a + R"(', 1, 1);
        INSERT INTO album_media (content_id, album_id, thumb_file) VALUES ('c1', 'al', ')" + key_a + R"(');
        INSERT INTO avatars VALUES ('h12', ')" + key_a + R"(', 'image/jpeg', 1), ('gone', 'ffffffffffffffffffffffffffffffff', NULL, 1);
        INSERT INTO drawer_collections VALUES ('d', 'Drawer', '["drawer:d1"]', 1, 1);
        INSERT INTO settings VALUES ('theme', 'dark'), ('privacy', '{"x":1}');
        INSERT INTO saved_phrases VALUES ('see you', 3), ('hello', 4);
        INSERT INTO saved_locations VALUES ('l', 'Home', 'u4pr', 52.5, 13.25, 1);
        INSERT INTO sexual_health_prep_doses VALUES ('p', 1, 'daily', 'start', NULL, 1);
        INSERT INTO sexual_health_encounters VALUES ('e', 1, '12', 'Twelve', '[]', NULL, '5:9', 1);
        INSERT INTO sexual_health_appointments VALUES ('a', 'Check', 1, 'test', NULL, NULL, NULL, 1);
        INSERT INTO sexual_health_sti_tests VALUES ('t', 1, 'hiv', 'negative', NULL, 1);
        INSERT INTO own_profile_details VALUES ('profile', '{"displayName":"Five"}');
        INSERT INTO own_profile_photos VALUES ('ph', 0, 'image/jpeg', ')" + key_b + R"(');
        INSERT INTO own_blocked_profiles VALUES ('66');
        INSERT INTO own_albums VALUES ('oa', 0, 'Mine');
        INSERT INTO own_album_media VALUES ('oc', 'oa', 0, 'image', ')" + key_b + R"(');
    )");
}

// Account 5's profile and an archive of every category of it.
struct ExportedAccount5 {
    ExportedAccount5()
    {
        seed_account_5(source);
        auto run = source.export_to(archive, every_category);
        EXPECT_TRUE(run.outcome) << run.outcome.error();
    }
    // Must be declared before archive, whose initialiser reads source.root. The zip lies in that
    // temporary folder and is deleted with it, so use archive only while this object lives.
    Profile source { 5 };
    fs::path archive = source.root / "all.zip";
};

// The query must find a row, since json::parse throws on the word none. A key that is null or
// malformed comes back as text, so the failed comparison shows it and no path is built from it.
std::string media_bytes(Profile& profile, std::string const& sql)
{
    auto key = json::parse(one(profile.db, sql));
    if (!key.is_string() || !is_valid_media_key(key.get<std::string>()))
        return "no key: " + key.dump();
    return read_text(profile.media_dir / key.get<std::string>());
}

// Checks the rewriting at three levels: one reference, a JSON value, and a whole table row. With
// 12 as the partner, the new id 9 sorts before it as a number but after it as text, so a pair
// ordered as text would be noticed.
TEST(BackupOwnerRewrite, EveryIdFormFollowsTheNewAccount)
{
    OwnerRewrite rewrite(5, 9);
    struct Case {
        std::string text;
        std::optional<std::string> rewritten;
    };
    // A changed pair is put in numeric order: 20:5 becomes 20 and 9, written 9:20. A local-system
    // id needs one field, which may be empty, then the pair, then exactly one more field, so x:y
    // at the end is one too many. No value means that the text is no reference to account 5: 7:12
    // lacks it, 55 is another id, and 9223372036854775808 is one above the signed 64-bit maximum.
    for (auto const& [text, rewritten] : std::vector<Case> {
             { "5:12", "9:12" }, { "12:5", "9:12" }, { "20:5", "9:20" }, { "5:9", "9:9" }, { "5", "9" },
             { "local-system:SystemRestored:5:12:77", "local-system:SystemRestored:9:12:77" },
             { "local-system::12:5:x:y", std::nullopt }, { "local-system::12:5:tail", "local-system::9:12:tail" },
             { "local-system:5:12", std::nullopt }, { "-5:12", std::nullopt }, { "5:12:7", std::nullopt },
             { " 5:12", std::nullopt }, { "5:+12", std::nullopt }, { "7:12", std::nullopt },
             { "5:9223372036854775808", std::nullopt }, { "55", std::nullopt } }) {
        EXPECT_EQ(rewrite_local_ref(rewrite, text), rewritten) << text;
    }
    // Zero and the largest signed 64-bit number are both accepted as ids, but an empty half is
    // not.
    EXPECT_EQ(parse_id_pair("0:9223372036854775807"), (std::pair<std::int64_t, std::int64_t>(0, INT64_MAX)));
    EXPECT_EQ(parse_id_pair("1:"), std::nullopt);

    // Object keys, integers and strings equal to the id change, while 5.0, -5 and true stay.
    // Renaming key 5 to 9 meets the existing 9, and of the two values "b" remains.
    json value = json::parse(R"({"5": "a", "9": "b", "list": [5, 5.0, "5", -5, true], "n": 12})");
    EXPECT_TRUE(rewrite_json_refs(rewrite, value));
    EXPECT_EQ(value.dump(), R"({"9":"b","list":[9,5.0,"9",-5,true],"n":12})") << "the later member wins a key";
    // The result tells whether something changed. Neither 7 nor the pair 7:12 contains account 5.
    json untouched = json::parse(R"({"a": [7, "7:12"]})");
    EXPECT_FALSE(rewrite_json_refs(rewrite, untouched));

    auto table = [](std::string_view name) {
        for (auto const& t : backup_tables()) {
            if (t.export_name() == name)
                return &t;
        }
        // The cast gives both returns the same pointer type, as the lambda's deduced return type
        // requires.
        return static_cast<BackupTable const*>(nullptr);
    };
    // The pair 12:5 becomes 9:12. participants_json is written anew and loses its space, while
    // preview_json mentions no 5 and keeps its text to the letter. The name is rewritten too
    // because it holds JSON, ws_delete becomes not_found, and the number 5 in unread_count changes
    // like other integers.
    json conversation = { { "conversation_id", "12:5" }, { "participants_json", "[5, 12]" }, { "preview_json", "[7, 12]" },
        { "name", "{\"5\":1}" }, { "archived_reason", "ws_delete" }, { "unread_count", 5 } };
    EXPECT_FALSE(rewrite_row(rewrite, *table("conversations"), conversation));
    EXPECT_EQ(conversation.dump(), R"({"archived_reason":"not_found","conversation_id":"9:12","name":"{\"9\":1}",)"
                                   R"("participants_json":"[9,12]","preview_json":"[7, 12]","unread_count":9})");
    json self_message = { { "message_id", "m" }, { "conversation_id", "5:9" } };
    // True tells the caller to drop the row: 5:9 would become 9:9, a conversation of the account
    // with itself.
    EXPECT_TRUE(rewrite_row(rewrite, *table("messages"), self_message));
    json encounter = { { "id", "e" }, { "conversation_id", "5:9" } };
    // Here the same pair does not cost the row. The encounter is kept and only its link to the
    // dropped conversation is cleared.
    EXPECT_FALSE(rewrite_row(rewrite, *table("sexual_health_encounters"), encounter));
    EXPECT_TRUE(encounter["conversation_id"].is_null());
    // The drawer key gains a prefix when the account changes, so the restored item cannot replace
    // one stored under the old key. The 5 in $mediaRef names something in the archive, not an
    // account.
    json drawer = { { "media_key", "drawer:x" }, { "file", { { "$mediaRef", "5" } } } };
    EXPECT_FALSE(rewrite_row(rewrite, *table("media_files.drawer"), drawer));
    EXPECT_EQ(drawer.dump(), R"({"file":{"$mediaRef":"5"},"media_key":"restored-drawer:x"})") << "media members stay";
    // The 5 sits inside 5000 nested arrays, so a walk without a depth limit could run out of
    // stack. The row must still be kept.
    json deep = { { "message_id", "m" }, { "body_json", std::string(5000, '[') + "5" + std::string(5000, ']') } };
    EXPECT_FALSE(rewrite_row(rewrite, *table("messages"), deep)) << "too deep to walk: left as text";
}

TEST(BackupImport, RoundTripIntoTheSameAccountRestoresEveryTableAndAgainGivesTheSameCount)
{
    ExportedAccount5 exported;
    auto const& archive = exported.archive;
    auto& source = exported.source;

    Profile target(5);
    // The target already has 5:12 unarchived, while the backup has it archived, so the checks
    // below can tell which state wins. The version is set to 7 to make its reset to 0 visible.
    target.exec("PRAGMA user_version = 7; INSERT INTO conversations (conversation_id, participants_json, archived, "
                "archived_reason, created_at, updated_at) VALUES ('5:12', '[]', 0, NULL, 0, 0)");
    auto first = import_into(target, archive, every_category);
    ASSERT_TRUE(first.answer) << first.text();
    // 2+2+3 chat rows, 2 media rows, album, thumb, 1 avatar (one had no
    // file), drawer collection, 2 settings, 2 phrases, location, 4 health
    // rows, 5 own rows, 1 favourite.
    EXPECT_EQ(first.text(), R"({"ok":true,"rowsImported":28})");
    EXPECT_EQ(one(target.db, "PRAGMA user_version"), "0");

    // Rows of these tables carry no media file names, which change with each import, so for the
    // same account they must match the source in every column.
    for (std::string table : { "conversation_meta", "drawer_collections", "settings", "saved_locations",
             "sexual_health_prep_doses", "sexual_health_encounters", "sexual_health_appointments", "sexual_health_sti_tests" }) {
        EXPECT_EQ(rows_of(target.db, "SELECT * FROM " + table + " ORDER BY 1"), rows_of(source.db, "SELECT * FROM " + table + " ORDER BY 1")) << table;
    }
    EXPECT_EQ(rows_of(target.db, "SELECT * FROM messages ORDER BY 1"), rows_of(source.db, "SELECT * FROM messages ORDER BY 1"));
    EXPECT_EQ(rows_of(target.db, "SELECT phrase, created_at FROM saved_phrases ORDER BY created_at"),
        (std::vector<std::string> { R"(["see you",3])", R"(["hello",4])" }));
    // An existing conversation keeps its own archive state; the rest is updated.
    EXPECT_EQ(rows_of(target.db, "SELECT conversation_id, name, archived, archived_reason, participants_json FROM conversations ORDER BY 1"),
        (std::vector<std::string> { R"(["5:12","Twelve",0,null,"[5, 12]"])", R"(["5:9","Nine",0,null,"[5,9]"])" }));
    // The single match is the seeded message with that kind of id; an added marker would make two.
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM messages WHERE message_id LIKE 'local-system:SystemRestored:%:%'"), "1")
        << "no marker for the same account";
    // The avatar without a file on disk is missing altogether and does not come back as a row
    // without a picture.
    EXPECT_EQ(rows_of(target.db, "SELECT media_hash FROM avatars"), (std::vector<std::string> { R"(["h12"])" }));
    // Restored files get fresh keys, so the checks follow each key to the bytes and do not compare
    // keys with the source.
    EXPECT_EQ(media_bytes(target, "SELECT file FROM media_files WHERE media_key = 'drawer:d1'"), "chat-photo");
    EXPECT_EQ(media_bytes(target, "SELECT preview_cover_file FROM albums"), "chat-photo");
    EXPECT_EQ(media_bytes(target, "SELECT thumb_file FROM album_media"), "chat-photo");
    EXPECT_EQ(media_bytes(target, "SELECT file FROM restored_profile_photos"), "own-photo");
    EXPECT_EQ(media_bytes(target, "SELECT file FROM restored_own_album_media"), "own-photo");
    EXPECT_EQ(rows_of(target.db, "SELECT * FROM restored_blocked_profiles"), (std::vector<std::string> { R"(["66"])" }));
    EXPECT_EQ(rows_of(target.db, "SELECT data_json FROM restored_profile_details"), (std::vector<std::string> { R"(["{\"displayName\":\"Five\"}"])" }));
    // Profile 12 is the partner in the only conversation marked as a favourite. Its notes and
    // phone number have nothing to come from and stay null.
    EXPECT_EQ(rows_of(target.db, "SELECT * FROM restored_favorite_profiles"), (std::vector<std::string> { R"(["12",null,null])" }));
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM own_profile_photos"), "0") << "own tables are restored beside the live ones";

    // The file count and the old key must be taken before the second run. That run points the rows
    // at new files but leaves the first run's files in place, so the count doubles.
    auto files_before = std::distance(fs::directory_iterator(target.media_dir), fs::directory_iterator());
    auto old_key = one(target.db, "SELECT file FROM media_files WHERE media_key = 'mk1'");
    auto again = import_into(target, archive, every_category);
    EXPECT_EQ(again.text(), first.text());
    EXPECT_NE(one(target.db, "SELECT file FROM media_files WHERE media_key = 'mk1'"), old_key) << "each run restores under new keys";
    EXPECT_EQ(std::distance(fs::directory_iterator(target.media_dir), fs::directory_iterator()), files_before * 2);
    // Rows are matched by id, so the second run updates them and adds none.
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM messages"), "3");
    for (auto const& file : fs::directory_iterator(target.media_dir))
        EXPECT_FALSE(file.path().string().ends_with(".part"));

    // Events: a start for every selected record, an end for each one read.
    ASSERT_FALSE(first.events.empty());
    // Table numbers start at 0, so the last of 21 is 20. That is one more than the number of
    // seeded tables, because the drawer rows of media_files form a record of their own.
    EXPECT_EQ(progress_payload(first.events.front()).dump(),
        R"({"table":"conversations","tableIndex":0,"tableCount":21,"rowsDone":0,"rowsTotal":2})");
    EXPECT_EQ(progress_payload(first.events.back()).dump(),
        R"({"table":"own_album_media","tableIndex":20,"tableCount":21,"rowsDone":1,"rowsTotal":1})");
}

TEST(BackupImport, IntoAnotherAccountTheOwnerIsRewrittenAndNewConversationsMarkedOnce)
{
    ExportedAccount5 exported;
    auto const& archive = exported.archive;

    // For account 9 the pairs 5:12 and 5:9 become 9:12 and 9:9, and only the first is kept.
    Profile target(9);
    auto first = import_into(target, archive, every_category);
    ASSERT_TRUE(first.answer) << first.text();
    // The conversation with 9 itself drops out of every chat table.
    EXPECT_EQ(rows_of(target.db, "SELECT conversation_id, archived, archived_reason, participants_json FROM conversations"),
        (std::vector<std::string> { R"(["9:12",1,"not_found","[9,12]"])" }));
    EXPECT_EQ(rows_of(target.db, "SELECT conversation_id FROM conversation_meta"), (std::vector<std::string> { R"(["9:12"])" }));
    // There are three messages as in the source, but not the same three: m2 went with its
    // conversation, and a marker was added for 9:12. The seeded messages have timestamps 10 and
    // 11, and the marker sorts after both.
    auto messages = rows_of(target.db, "SELECT message_id, conversation_id, sender_id, body_json FROM messages ORDER BY timestamp");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], R"(["m1","9:12",9,"{\"text\":\"hi\",\"to\":12}"])");
    EXPECT_EQ(messages[1], R"(["local-system:SystemRestored:9:12:77","9:12",0,null])");
    // The marker's last field is not known beforehand, so only the part up to the pair is
    // compared.
    auto marker = json::parse(messages[2]);
    EXPECT_TRUE(marker[0].get<std::string>().starts_with("local-system:SystemRestored:9:12:")) << messages[2];
    EXPECT_EQ(one(target.db, "SELECT type FROM messages ORDER BY timestamp DESC LIMIT 1"), "\"SystemRestored\"");
    // Chat media keeps its key and follows the conversation to its new id, while the drawer item
    // gets the restored- prefix.
    EXPECT_EQ(rows_of(target.db, "SELECT media_key, conversation_id FROM media_files ORDER BY 1"),
        (std::vector<std::string> { R"(["mk1","9:12"])", R"(["restored-drawer:d1",null])" }));
    // The seeded encounter pointed to 5:9, so it is restored without a conversation.
    EXPECT_EQ(one(target.db, "SELECT conversation_id FROM sexual_health_encounters"), "null");

    auto again = import_into(target, archive, every_category);
    // Only the first run added a marker, so equal answers also show that the marker is not counted
    // in rowsImported.
    EXPECT_EQ(again.text(), first.text());
    // Counting by type leaves out the seeded message, which has a similar id but was inserted
    // without a type.
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM messages WHERE type = 'SystemRestored'"), "1") << "the marker comes once";
    EXPECT_EQ(one(target.db, "SELECT archived FROM conversations"), "1") << "a new conversation takes the archive state";
}

TEST(BackupImport, FavouritesKeepDigitIdsOtherThanTheOwnersAndIgnoreOtherApps)
{
    Profile target(9);
    auto archive = target.root / "fav.zip";
    // The archive's owner is the target account, so this test involves no rewriting of ids.
    std::string manifest = R"({"app":"tovix","ownerUserId":9,"version":2})";
    make_zip(archive, { { "manifest.json", manifest },
                          { "remote/favorites.json", R"([{"profileId":123,"notes":"n"},{"profileId":"124","notes":"","phoneNumber":"+1"},
                              {"profileId":"12a"},{"profileId":""},{"profileId":"9"},{"profileId":null},"x",{"profileId":"124","notes":"again"}])" } });
    auto run = import_into(target, archive, { "favorites" });
    // Five of the eight entries are skipped: 12a and the empty id are not plain digits, 9 is the
    // owner, and null and the bare string "x" give no id. The other three count as imported but
    // leave two rows, because the second 124 replaces the first completely, phone number included.
    EXPECT_EQ(run.text(), R"({"ok":true,"rowsImported":3})");
    EXPECT_EQ(rows_of(target.db, "SELECT * FROM restored_favorite_profiles ORDER BY 1"),
        (std::vector<std::string> { R"(["123","n",null])", R"(["124","again",null])" }));
    EXPECT_TRUE(run.events.empty()) << "favourites are no table";
    EXPECT_EQ(import_into(target, archive, { "settings" }).text(), R"({"ok":true,"rowsImported":0})") << "not asked for";

    // A list that breaks off fails the import; it is not taken for an empty one.
    make_zip(archive, { { "manifest.json", manifest }, { "remote/favorites.json", "[{" } });
    EXPECT_TRUE(import_into(target, archive, { "favorites" }).text().starts_with("error: corrupt favorites entry: ["));

    // Another application's archive restores settings of its list only, no
    // encounters, and no favourites even when asked.
    make_zip(archive, { { "manifest.json", R"({"app":"Tovix","ownerUserId":9,"version":2})" },
                          { "tables/settings.jsonl", "{\"key\":\"privacy\",\"value\":\"p\"}\n{\"key\":\"theme\",\"value\":\"t\"}\n{\"key\":5,\"value\":\"x\"}\n" },
                          { "tables/sexual_health_encounters.jsonl", R"({"id":"e","occurred_at":1,"display_name":"x","created_at":1})" },
                          { "tables/sexual_health_sti_tests.jsonl", R"({"id":"t","tested_at":1,"test_type":"a","result":"b","created_at":1})" },
                          { "tables/messages.jsonl", R"({"message_id":"m","conversation_id":"1:9","sender_id":1,"timestamp":1,"created_at":1,"updated_at":1})" },
                          { "remote/favorites.json", R"([{"profileId":"77"}])" } });
    auto other = import_into(target, archive, { "settings", "sexual_health", "chat_messages", "favorites" });
    // The two rows are the setting privacy and the test result. The setting theme, the row whose
    // key is a number, and the message are left out although their categories were asked for. The
    // app name differs from the program's only by its capital letter, so upper and lower case
    // matter.
    EXPECT_EQ(other.text(), R"({"ok":true,"rowsImported":2})");
    EXPECT_EQ(rows_of(target.db, "SELECT key FROM settings"), (std::vector<std::string> { R"(["privacy"])" }));
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM sexual_health_encounters"), "0");
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM restored_favorite_profiles WHERE profile_id = '77'"), "0");
}

TEST(BackupImport, LinesThatHoldNoRowAreSkippedAndBadLinesFail)
{
    Profile target(9);
    auto archive = target.root / "lines.zip";
    // The nine rows claimed here only feed rowsTotal in the progress events. Five are imported,
    // and the difference is no error.
    std::string manifest = R"({"app":"tovix","ownerUserId":9,"version":2,"rowCounts":{"settings":9}})";
    make_zip(archive, { { "manifest.json", manifest },
                          { "tables/settings.jsonl", "{\"key\":\"a\",\"value\":\"1\"}\r\n\r\n   \n[]\nnull\n{\"value\":\"no key\"}\n"
                                                     "{\"key\":null,\"value\":\"x\"}\n{\"key\":\"b\",\"value\":true}\n{\"key\":\"c\",\"value\":1.5}\n"
                                                     "{\"key\":\"d\",\"value\":18446744073709551615}\n{\"key\":\"e\",\"value\":\"last, no line feed\"}" } });
    auto run = import_into(target, archive, { "settings" });
    EXPECT_EQ(run.text(), R"({"ok":true,"rowsImported":5})");
    // Rows a to e remain; blank lines, [], null and rows with a missing or null key are passed
    // over. The column stores text, so true becomes "1". The value of d is 2^64 - 1, too large for
    // a signed 64-bit integer, so it passes through a floating-point number and loses digits.
    EXPECT_EQ(rows_of(target.db, "SELECT key, value, typeof(value) FROM settings ORDER BY key"),
        (std::vector<std::string> { R"(["a","1","text"])", R"(["b","1","text"])", R"(["c","1.5","text"])",
            R"(["d","1.84467440737096e+19","text"])", R"(["e","last, no line feed","text"])" }));
    // The one selected table gives one start event and one end event.
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(progress_payload(run.events.back()).dump(), R"({"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":5,"rowsTotal":9})");

    struct Case {
        std::string entry;
        std::string text;
        std::string error;
    };
    // In the first case a good row z precedes the broken line, which shows that the good row is
    // undone too. The 200 nested arrays exceed the limit of 128. The last case refers to a media
    // entry that the archive does not contain.
    for (auto const& [entry, text, error] : std::vector<Case> {
             { "tables/settings.jsonl", "{\"key\":\"z\",\"value\":\"1\"}\n{\"key\":", "corrupt row in settings: [json.exception.parse_error" },
             { "tables/settings.jsonl", R"({"key":"z","value":[1]})", "unsupported nested value in row" },
             { "tables/settings.jsonl", "{\"key\":\"z\",\"value\":" + std::string(200, '[') + std::string(200, ']') + "}",
                 "corrupt row in settings: nested deeper than 128 levels" },
             { "tables/avatars.jsonl", R"({"media_hash":"h","file":{"$mediaRef":"media/7.bin"},"fetched_at":1})", "No such file" } }) {
        make_zip(archive, { { "manifest.json", manifest }, { entry, text } });
        // Both categories are requested because the cases use the settings table as well as the
        // avatars table.
        auto failed = import_into(target, archive, { "settings", "media_albums" });
        // The 7 is the length of "error: ". Only that prefix and the expected beginning are
        // compared, so the rest of a parser message may vary.
        EXPECT_EQ(failed.text().substr(0, 7 + error.size()), "error: " + error) << text;
        EXPECT_EQ(one(target.db, "SELECT count(*) FROM settings WHERE key = 'z'"), "0") << "the batch under way is rolled back";
    }

    // Bytes that are no UTF-8, written by the program's own zip writer.
    {
        // make_zip cannot produce this archive: it passes the text through JSON, and dump() throws
        // on the byte ff.
        int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto zip = ZipWriter::over_descriptor(fd);
        ASSERT_TRUE(zip);
        for (auto const& [name, text] : std::vector<std::pair<std::string, std::string>> {
                 { "manifest.json", manifest }, { "tables/settings.jsonl", "{\"key\":\"z\",\"value\":\"\xff\"}\n" } }) {
            ASSERT_TRUE(zip->begin_deflated(name));
            ASSERT_TRUE(zip->write(text));
            ASSERT_TRUE(zip->end_entry());
        }
        // A zip's directory stands at its end, so finish must succeed before the import opens the
        // file.
        ASSERT_TRUE(zip->finish());
        EXPECT_EQ(import_into(target, archive, { "settings" }).text(), "error: stream did not contain valid UTF-8");
    }

    // A media name is only looked up: the file lands under a fresh key in
    // the media folder, whatever the name says; a base64 text restores nothing.
    make_zip(archive, { { "manifest.json", manifest }, { "../../escape", "bytes" },
                          { "tables/avatars.jsonl", R"({"media_hash":"h","file":null,"data_base64":{"$mediaRef":"../../escape"},"fetched_at":1})" "\n"
                                                    R"({"media_hash":"i","file":"aGVsbG8=","fetched_at":1})" } });
    // Row h has its reference in data_base64 and not in file, yet the picture still lands in the
    // file column. Row i holds plain text where a reference is needed and is not counted.
    EXPECT_EQ(import_into(target, archive, { "media_albums" }).text(), R"({"ok":true,"rowsImported":1})");
    EXPECT_EQ(media_bytes(target, "SELECT file FROM avatars WHERE media_hash = 'h'"), "bytes");
    // Resolved from the media folder data/media-9, the name ../../escape would lead to exactly
    // this path.
    EXPECT_FALSE(fs::exists(target.root / "escape"));
    EXPECT_FALSE(fs::exists(target.data_dir / "escape"));
}

TEST(BackupImport, BatchesCommittedBeforeAFailureStayAndThePageSeesThemInThePause)
{
    Profile target(9);
    target.exec("PRAGMA user_version = 7");
    auto archive = target.root / "batches.zip";
    std::string rows;
    for (int i = 0; i < 10; ++i)
        rows += "{\"key\":\"k" + std::to_string(i) + "\",\"value\":\"v\"}\n";
    make_zip(archive, { { "manifest.json", R"({"app":"tovix","ownerUserId":9,"version":2})" },
                          { "tables/settings.jsonl", rows + "not json\n" } });

    // Every row takes 100 ms: a batch ends after the third row of each.
    std::chrono::nanoseconds clock {};
    // A second connection stands in for the page. It sees only committed rows, so its counts show
    // what each batch has really written.
    sqlite3* page = nullptr;
    ASSERT_EQ(sqlite3_open(target.db_path.c_str(), &page), SQLITE_OK);
    std::vector<std::string> seen_in_pauses;
    // Each reading of the clock moves it on by 100 ms, so the batch sizes below depend on how
    // often the import reads it. A change in the number of readings per row changes the expected
    // counts.
    ImportPacing pacing {
        .now = [&] { return clock += 100ms, clock; },
        .sleep = [&](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, 60ms);
            // Recorded as row count, slash, user_version, and taken before the page inserts its
            // own row.
            seen_in_pauses.push_back(one(page, "SELECT count(*) FROM settings") + "/" + one(page, "PRAGMA user_version"));
            // The page writes in the pause too.
            EXPECT_EQ(sqlite3_exec(page, "INSERT OR REPLACE INTO settings VALUES ('page', 'x')", nullptr, nullptr, nullptr), SQLITE_OK);
        },
    };
    auto run = import_into(target, archive, { "settings" }, pacing);
    EXPECT_TRUE(run.text().starts_with("error: corrupt row in settings: ")) << run.text();
    // The first pause sees k0 to k2, which makes 3, and then the page adds its row. The second
    // sees 4 + 3 = 7, and the page only replaces its own row. The third sees 7 + 3 = 10. After
    // that k9 is inserted and the bad line fails, so k9 is undone and nine of the ten k rows
    // remain.
    EXPECT_EQ(seen_in_pauses, (std::vector<std::string> { "3/7", "7/7", "10/7" }));
    // The rows after the last pause were rolled back with the failing batch.
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM settings WHERE key LIKE 'k%'"), "9");
    EXPECT_EQ(one(target.db, "PRAGMA user_version"), "7") << "only a completed import resets it";
    sqlite3_close(page);
}

TEST(BackupImport, AnArchiveThatIsNoBackupWritesNothing)
{
    Profile target(9);
    // With the path deleted, a database file created by the import would show up in the checks
    // below. The Profile's own connection stays open on the removed file.
    fs::remove(target.db_path);
    auto archive = target.root / "v3.zip";
    make_zip(archive, { { "manifest.json", R"({"app":"tovix","ownerUserId":9,"version":3})" }, { "tables/settings.jsonl", "{}" } });
    // Version 2 is accepted in the other tests and 3 is not. A manifest that can be read but is
    // unsupported gives an answer with ok false, whereas a file that is no zip, or no file at all,
    // gives an error.
    EXPECT_EQ(import_into(target, archive, { "settings" }).text(), R"({"ok":false,"error":"invalid_format"})");
    EXPECT_FALSE(fs::exists(target.db_path)) << "not even the database file";

    std::ofstream(archive) << "not a zip";
    EXPECT_EQ(import_into(target, archive, { "settings" }).text(), "error: Not a zip archive");
    EXPECT_EQ(import_into(target, target.root / "gone.zip", { "settings" }).text(), "error: No such file or directory");
    EXPECT_FALSE(fs::exists(target.db_path));

    make_zip(archive, { { "manifest.json", R"({"app":"tovix","ownerUserId":9,"version":2})" } });
    Import bad_name;
    ProgressEmitter progress({});
    // Called below the worker so that the test can pick the database path itself. The archive's
    // manifest is valid, which leaves the file name as the reason for the refusal.
    bad_name.answer = backup_import_transaction(target.data_dir / "profile.sqlite3", 9, archive, { "settings" }, progress, system_pacing());
    EXPECT_EQ(bad_name.text(), "error: not a profile database: profile.sqlite3");
}

// What the import costs at most while it refuses a hostile archive.
long peak_growth_kib(std::function<void()> const& work)
{
    // The reset must come first, or a higher peak from an earlier test would be charged to this
    // work. VmRSS is the memory held at the start and VmHWM the highest value since the reset,
    // both in KiB.
    api::test_support::reset_peak_rss();
    long before = api::test_support::status_kib("VmRSS");
    work();
    return api::test_support::status_kib("VmHWM") - before;
}

TEST(BackupHostileArchives, AreRefusedWithoutHoldingThemInMemory)
{
    Profile target(9);
    auto dir = target.root;
    // The script goes into a file because it contains single quotes and builds data far too large
    // for a command line. line.zip has a single line of 200 MiB that compresses to very little.
    // media.zip and huge.zip store 1 MiB, but their directory entries are changed before closing
    // to claim 8 GiB and 2^60 bytes. bomb.zip has a manifest of 300 MiB of spaces.
    std::ofstream(dir / "make.py") << R"(
import sys, zipfile
d = sys.argv[1]
m = '{"app":"tovix","ownerUserId":9,"version":2}'
with zipfile.ZipFile(d + '/line.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('manifest.json', m)
    with z.open('tables/settings.jsonl', 'w', force_zip64=True) as f:
        f.write(b'{"key":"a","value":"')
        for _ in range(200): f.write(b'x' * (1 << 20))
        f.write(b'"}\n')
with zipfile.ZipFile(d + '/media.zip', 'w') as z:
    z.writestr('manifest.json', m)
    z.writestr('tables/avatars.jsonl', '{"media_hash":"h","file":{"$mediaRef":"media/0.bin"},"fetched_at":1}\n')
    with z.open(zipfile.ZipInfo('media/0.bin'), 'w', force_zip64=True) as f:
        f.write(b'y' * (1 << 20))
    info = z.getinfo('media/0.bin')
    info.file_size = info.compress_size = 8 << 30
with zipfile.ZipFile(d + '/huge.zip', 'w') as z:
    z.writestr('manifest.json', m)
    z.writestr('tables/avatars.jsonl', '{"media_hash":"h","file":{"$mediaRef":"media/0.bin"},"fetched_at":1}\n')
    with z.open(zipfile.ZipInfo('media/0.bin'), 'w', force_zip64=True) as f:
        f.write(b'y' * (1 << 20))
    info = z.getinfo('media/0.bin')
    info.file_size = info.compress_size = 1 << 60
with zipfile.ZipFile(d + '/bomb.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('manifest.json', 'w', force_zip64=True) as f:
        for _ in range(300): f.write(b' ' * (1 << 20))
)";
    // The stream above was a temporary, so the script is already flushed and closed when Python
    // starts.
    ASSERT_EQ(std::system(("python3 '" + (dir / "make.py").string() + "' '" + dir.string() + "'").c_str()), 0);

    struct Case {
        std::string archive;
        std::string categories;
        std::vector<std::string> answers;
    };
    // Only the beginning of the message, since the number that follows depends on the claimed
    // size. For huge.zip it is 1 << 60 written out.
    std::string const no_room = "error: media entry media/0.bin needs ";
    for (auto const& [archive, category, answers] : std::vector<Case> {
             { "line.zip", "settings", { "error: row line exceeds 16 MiB" } },
             // Cut short, or refused up front on a disk with less room.
             { "media.zip", "media_albums", { "error: Premature end of file", no_room } },
             { "huge.zip", "media_albums", { no_room + "1152921504606846976 bytes, more than the disk has free" } },
             { "bomb.zip", "settings", { R"({"ok":false,"error":"invalid_format"})" } } }) {
        Import run;
        // The limit checked below is 64 MiB, well under the 200 MiB line and the 300 MiB manifest,
        // so an import that held either one whole would fail it. The attribute is for sanitizer
        // builds, where that check is compiled out and growth is not read.
        [[maybe_unused]] long growth = peak_growth_kib([&] { run = import_into(target, dir / archive, { category }); });
        EXPECT_TRUE(std::ranges::any_of(answers, [&](auto const& a) { return run.text().starts_with(a); })) << archive << ": " << run.text();
// A sanitizer's own bookkeeping would be measured too.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(growth, 64 * 1024) << archive << " grew the process by " << growth << " KiB";
#endif
    }
    // A refused picture must take its row with it, so no avatar may exist without its file.
    EXPECT_EQ(one(target.db, "SELECT count(*) FROM avatars"), "0");
    // The folder started empty and none of the four imports succeeds, so a file found here is the
    // remains of a media entry that was only partly written.
    for (auto const& file : fs::directory_iterator(target.media_dir))
        ADD_FAILURE() << "left behind: " << file.path();
}

}
}
