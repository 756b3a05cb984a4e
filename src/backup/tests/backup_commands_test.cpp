/*
 * Drives the backup commands through a real dispatcher and runtime, with JSON arguments going in
 * and JSON text coming out, so argument checks, error shape and event payloads are tested
 * together. The fixture builds a data folder with one seeded profile database and registers the
 * commands with a host made of callbacks into itself. A helper turns each dispatch into a blocking
 * call by waiting on a promise that the reply object fulfils. Emitted events are collected as
 * strings under a mutex, and tests flip fixture flags between calls to make the host callbacks
 * fail.
 */
#include "src/app/command_dispatcher.h"
#include "src/backup/backup_commands.h"
#include "tests/native/test_environment.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sqlite3.h>
#include <sstream>

namespace tovix::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Both outcomes are flattened to dumped JSON, so tests can compare whole answers as text; ok tells
// a resolve from a reject.
struct Answer {
    bool ok = false;
    std::string text;
};

// Good for one answer: a std::promise takes a single value, so a second resolve or reject would
// throw std::future_error.
class RecordingReply final : public app::ReplySink {
public:
    explicit RecordingReply(std::promise<Answer> promise) : m_promise(std::move(promise)) { }
    // std::get throws if the answer holds another alternative, so this sink suits commands that
    // answer with JSON.
    void resolve(CommandAnswer answer) override { m_promise.set_value({ true, std::get<CommandJson>(answer).dump() }); }
    void reject(CommandJson error) override { m_promise.set_value({ false, error.dump() }); }

private:
    std::promise<Answer> m_promise;
};

class BackupCommandsTest : public testing::Test {
protected:
    BackupCommandsTest()
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/tovix-backup-cmd-XXXXXX";
        m_root = ::mkdtemp(pattern);
        fs::create_directories(m_root / "data");
        sqlite3* db = nullptr;
        sqlite3_open((m_root / "data" / "chat-5.sqlite3").c_str(), &db);
        std::ifstream schema(tovix::test_support::test_path("TOVIX_PROFILE_SCHEMA_SQL"));
        std::stringstream sql;
        // The single settings row is what makes the later progress events read rowsTotal 1.
        sql << schema.rdbuf() << "INSERT INTO settings VALUES ('theme', 'dark');";
        // WAL mode is stored in the database file, so connections opened later by the commands
        // meet a WAL database too.
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        EXPECT_EQ(sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);

        BackupHost host;
        host.runtime = m_runtime->handle();
        host.data_dir = [this]() -> std::expected<fs::path, std::string> {
            // Throws instead of returning an unexpected value, to exercise the path where an
            // exception escapes the callback.
            if (m_worker_throws)
                throw std::runtime_error("disk on fire");
            return m_root / "data";
        };
        host.download_dir = [this]() -> std::expected<fs::path, std::string> {
            if (!m_has_downloads)
                return std::unexpected(std::string("no download folder"));
            // The fixture does not create this folder, so an export into it has to make the
            // missing parents itself.
            return m_root / "Downloads";
        };
        // The payload is an ordered_json, so the recorded text keeps the order in which the keys
        // were inserted and tests can compare it literally.
        host.emit = [this](std::string const& event, nlohmann::ordered_json payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event + " " + payload.dump());
        };
        EXPECT_TRUE(add_backup_commands(*m_registry, std::move(host)).empty());
    }
    ~BackupCommandsTest() override { fs::remove_all(m_root); }

    Answer call(std::string command, json args)
    {
        std::promise<Answer> promise;
        // The future must be taken before the promise is moved into the reply object.
        auto future = promise.get_future();
        m_dispatcher.dispatch(app::DispatchCall { std::move(command), std::move(args), "main", {} },
            std::make_unique<RecordingReply>(std::move(promise)));
        // The wait is bounded, so a command that never replies yields a failed answer with the
        // text "no answer" instead of hanging the run. The reply object owns its promise, so an
        // answer after the timeout still has somewhere to go.
        return future.wait_for(20s) == std::future_status::ready ? future.get() : Answer { false, "no answer" };
    }

    // The owner is passed as raw JSON so that tests can send integers, texts, fractions or
    // booleans through the same arguments.
    json export_args(json owner)
    {
        return { { "dbFileName", "chat-5.sqlite3" }, { "ownerUserId", owner },
            { "destPath", (m_root / "Downloads" / "Tovix" / "b.zip").string() }, { "categories", { "settings" } } };
    }

    fs::path m_root;
    bool m_worker_throws = false;
    bool m_has_downloads = true;
    // Declared above the runtime, as is the event list, so both are destroyed after it: the emit
    // callback uses them through the captured fixture pointer.
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::unique_ptr<Runtime> m_runtime { Runtime::create({ .workers = 2 }).value() };
    std::shared_ptr<CommandRegistry> m_registry { std::make_shared<CommandRegistry>() };
    app::CommandDispatcher m_dispatcher { m_registry, m_runtime->handle() };
};

TEST_F(BackupCommandsTest, ExportAnswersNullAndSendsItsEventsInKeyOrder)
{
    // remoteEntries absent, null and empty mean the same.
    for (auto const& remote : std::vector<std::optional<json>> { std::nullopt, json(nullptr), json::object() }) {
        auto args = export_args(5);
        if (remote)
            args["remoteEntries"] = *remote;
        auto answer = call("export_backup_to_file", args);
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
    }
    EXPECT_TRUE(fs::exists(m_root / "Downloads" / "Tovix" / "b.zip"));
    std::lock_guard lock(m_mutex);
    // Three exports with two events each, one at 0 rows and one at 1 row, make 6.
    ASSERT_EQ(m_events.size(), 6u);
    EXPECT_EQ(m_events[0], R"(backup-export-progress {"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":0,"rowsTotal":1})");
    EXPECT_EQ(m_events[1], R"(backup-export-progress {"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":1,"rowsTotal":1})");
}

TEST_F(BackupCommandsTest, OwnerIdsAreIntegersOrDigitTextsWithinSigned64Bits)
{
    struct Case {
        json owner;
        bool accepted;
    };
    // 9223372036854775807 is the largest signed 64-bit value and passes; one more is refused both
    // as a JSON number and as text. A sign without digits, a leading plus, trailing letters,
    // fractions and booleans are refused as well.
    for (auto const& [owner, accepted] : std::vector<Case> { { 5, true }, { -5, true }, { "1001", true }, { "-5", true },
             { "9223372036854775807", true }, { 1.5, false }, { json(9223372036854775808ull), false },
             { "9223372036854775808", false }, { "12a", false }, { "", false }, { "+5", false }, { "-", false },
             { true, false } }) {
        auto answer = call("export_backup_to_file", export_args(owner));
        EXPECT_EQ(answer.ok, accepted) << owner.dump() << " " << answer.text;
        if (!accepted) {
            EXPECT_NE(answer.text.find("ownerUserId"), std::string::npos) << answer.text;
        }
    }
}

TEST_F(BackupCommandsTest, FailuresAreBackupErrors)
{
    auto args = export_args(5);
    // A name with a folder part is refused by its form, and the message repeats it unchanged.
    args["dbFileName"] = "../chat-5.sqlite3";
    EXPECT_EQ(call("export_backup_to_file", args).text, R"({"kind":"Backup","message":"not a profile database: ../chat-5.sqlite3"})");

    args = export_args(5);
    // An empty object is accepted for this key, but an empty array is an argument error.
    args["remoteEntries"] = json::array();
    EXPECT_NE(call("export_backup_to_file", args).text.find("invalid args `remoteEntries`"), std::string::npos);

    // From here the data folder callback throws; the caller must still get a reject with the usual
    // JSON error shape, and no partial archive may stay behind.
    m_worker_throws = true;
    auto thrown = call("export_backup_to_file", export_args(5));
    EXPECT_FALSE(thrown.ok);
    EXPECT_TRUE(json::parse(thrown.text)["message"].get<std::string>().starts_with("backup worker failed: ")) << thrown.text;
    EXPECT_FALSE(fs::exists(m_root / "Downloads" / "Tovix" / "b.zip.partial"));
}

TEST_F(BackupCommandsTest, AnExportedArchiveIsListedAndInspectsOk)
{
    // The owner goes in as text here, yet the listing below reports it as the integer 5.
    ASSERT_TRUE(call("export_backup_to_file", export_args("5")).ok);
    auto path = (m_root / "Downloads" / "Tovix" / "b.zip").string();
    auto inspected = call("inspect_backup_file", { { "srcPath", path } });
    EXPECT_TRUE(inspected.ok);
    // The export time varies from run to run, so the answer is matched only before and after it.
    EXPECT_TRUE(inspected.text.starts_with(R"({"ok":true,"categories":["settings"],"exportedAt":)")) << inspected.text;
    EXPECT_TRUE(inspected.text.ends_with(R"(,"fromOtherApp":false})")) << inspected.text;

    auto listed = json::parse(call("list_local_backups", json::object()).text);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["path"], path);
    EXPECT_EQ(listed[0]["ownerUserId"], 5);

    auto missing = call("inspect_backup_file", { { "srcPath", path + ".gone" } });
    EXPECT_EQ(missing.text, R"({"kind":"Backup","message":"No such file or directory"})");

    // Without a download folder the listing is an empty array, not an error.
    m_has_downloads = false;
    EXPECT_EQ(call("list_local_backups", json::object()).text, "[]");
}

TEST_F(BackupCommandsTest, AnExportedArchiveImportsIntoAnotherAccountWithItsEvents)
{
    ASSERT_TRUE(call("export_backup_to_file", export_args(5)).ok);
    auto path = (m_root / "Downloads" / "Tovix" / "b.zip").string();
    {
        std::lock_guard lock(m_mutex);
        // Drops the events of the export so that the comparison below sees those of the import
        // alone.
        m_events.clear();
    }
    sqlite3* db = nullptr;
    sqlite3_open((m_root / "data" / "chat-7.sqlite3").c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr, nullptr, nullptr), SQLITE_OK);
    // The archive holds only settings, so asking for favorites as well adds neither a table nor a
    // row: tableCount and rowsImported both stay 1.
    json args = { { "dbFileName", "chat-7.sqlite3" }, { "ownerUserId", "7" }, { "srcPath", path }, { "categories", { "settings", "favorites" } } };
    auto imported = call("import_backup_from_file", args);
    EXPECT_EQ(imported.text, R"({"ok":true,"rowsImported":1})");
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_events, (std::vector<std::string> {
                                R"(backup-import-progress {"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":0,"rowsTotal":1})",
                                R"(backup-import-progress {"table":"settings","tableIndex":0,"tableCount":1,"rowsDone":1,"rowsTotal":1})" }));
    }
    // This connection was opened before the import, so finding the row proves that the import
    // committed it.
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'theme'", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<char const*>(sqlite3_column_text(statement, 0)), "dark");
    sqlite3_finalize(statement);
    sqlite3_close(db);

    args["srcPath"] = (m_root / "data" / "chat-5.sqlite3").string();
    EXPECT_EQ(call("import_backup_from_file", args).text, R"({"kind":"Backup","message":"Not a zip archive"})");
    args["ownerUserId"] = 1.5;
    EXPECT_NE(call("import_backup_from_file", args).text.find("ownerUserId"), std::string::npos);
    args.erase("ownerUserId");
    // A valid owner again, so that the missing categories are what the next call fails on.
    args["ownerUserId"] = 7;
    args.erase("categories");
    EXPECT_NE(call("import_backup_from_file", args).text.find("missing required key categories"), std::string::npos);
    // An empty list satisfies the required key, which leaves the database name as the cause of the
    // next error.
    args["categories"] = json::array();
    args["dbFileName"] = "../chat-7.sqlite3";
    EXPECT_EQ(call("import_backup_from_file", args).text, R"({"kind":"Backup","message":"not a profile database: ../chat-7.sqlite3"})");
}

TEST_F(BackupCommandsTest, FallbackSourceSaysWhatIsMissingAndGivesTheOwnersSnapshot)
{
    auto db_path = m_root / "data" / "chat-5.sqlite3";
    // Opens and closes its own connection for each change, so none is held while a command reads
    // the file.
    auto exec = [&](std::string const& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    };
    auto source = [&](json owner) {
        return call("read_own_profile_fallback_source", { { "dbFileName", "chat-5.sqlite3" }, { "ownerUserId", owner } }).text;
    };
    // Owners 5 and -5 have separate rows, so dropping the sign in the lookup would return the
    // wrong snapshot.
    exec("INSERT INTO profile_snapshots VALUES ('5', 'snap-5', 1), ('-5', 'snap-minus', 1), ('6', 'other', 1)");
    EXPECT_EQ(source(5), R"({"needsDetails":true,"needsPhotos":true,"snapshot":"snap-5"})");
    EXPECT_EQ(source(-5), R"({"needsDetails":true,"needsPhotos":true,"snapshot":"snap-minus"})");
    EXPECT_EQ(source(7), R"({"needsDetails":true,"needsPhotos":true,"snapshot":null})");
    exec("INSERT INTO own_profile_details VALUES ('profile', '{}')");
    EXPECT_EQ(source("5"), R"({"needsDetails":false,"needsPhotos":true,"snapshot":"snap-5"})");
    // With a row in both tables nothing is missing, so the snapshot is null although owner 5 still
    // has one.
    exec("INSERT INTO own_profile_photos VALUES ('h', 0, NULL, NULL)");
    EXPECT_EQ(source(5), R"({"needsDetails":false,"needsPhotos":false,"snapshot":null})");
    // Missing tables count the same as empty ones and are not an error.
    exec("DROP TABLE own_profile_details; DROP TABLE own_profile_photos; DROP TABLE profile_snapshots");
    EXPECT_EQ(source(5), R"({"needsDetails":true,"needsPhotos":true,"snapshot":null})");

    EXPECT_FALSE(call("read_own_profile_fallback_source", { { "dbFileName", "chat-5.sqlite3" }, { "ownerUserId", 1.5 } }).ok);
    auto missing = call("read_own_profile_fallback_source", { { "dbFileName", "chat-9.sqlite3" }, { "ownerUserId", 5 } });
    EXPECT_EQ(missing.text, R"({"kind":"Backup","message":"unable to open database file"})");
    // A plain sqlite3_open would create the file, so this read has to open it without that.
    EXPECT_FALSE(fs::exists(m_root / "data" / "chat-9.sqlite3"));
}

TEST_F(BackupCommandsTest, AndroidDocumentCommandsCheckTheirArgumentsThenRefuse)
{
    EXPECT_EQ(call("copy_android_uri_to_file", { { "srcUri", "content://x" }, { "destPath", "/tmp/x" } }).text,
        R"({"kind":"Backup","message":"copy_android_uri_to_file is Android-only"})");
    EXPECT_EQ(call("copy_file_to_android_uri", { { "srcPath", "/tmp/x" }, { "destUri", "content://x" } }).text,
        R"({"kind":"Backup","message":"copy_file_to_android_uri is Android-only"})");
    // The missing key is reported instead of the Android-only refusal, which shows that arguments
    // are checked first.
    auto missing = call("copy_android_uri_to_file", { { "destPath", "/tmp/x" } });
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("missing required key srcUri"), std::string::npos) << missing.text;
}

}
}
