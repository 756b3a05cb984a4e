/*
 * Drives SqlPlugin against real SQLite files in a temporary data directory. A database has to be
 * loaded by its "sqlite:" name before statements run on it, and after a close it has to be loaded
 * again. The fixture's helpers wrap the load, execute and select commands; some tests also open
 * the same file directly through the SQLite library, to hold a lock or to see that one was given
 * up. The last test skips the helpers and queues calls without waiting, to check ordering and
 * threads.
 */
#include "plugins/sql/sql_plugin.h"
#include "plugins/tests/test_support.h"

#include <sqlite3.h>

#include <gmock/gmock.h>

#include <thread>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;

namespace {

// GoogleTest builds a new fixture for each test, so each starts without databases. Members are
// built in this order and destroyed in reverse: m_sql goes first, before the folder holding its
// files is removed.
class SqlPluginTest : public ::testing::Test {
protected:
    TempDir m_root;
    FixedPathResolver m_paths { { { BaseDirectory::AppData, m_root.path() / "data" } } };
    SqlPlugin m_sql { m_paths };

    CommandResult execute(std::string const& db, std::string query, Json values = Json::array())
    {
        return call(m_sql, "execute", { { "db", db }, { "query", std::move(query) }, { "values", std::move(values) } });
    }
    CommandResult select(std::string const& db, std::string query, Json values = Json::array())
    {
        return call(m_sql, "select", { { "db", db }, { "query", std::move(query) }, { "values", std::move(values) } });
    }
    CommandResult load(std::string const& db) { return call(m_sql, "load", { { "db", db } }); }
};

TEST_F(SqlPluginTest, LoadCreatesTheFileInTheDataDirectoryAndRoundTripsRows)
{
    EXPECT_EQ(json_of(load("sqlite:chat.sqlite3")), "sqlite:chat.sqlite3");
    // The fixture makes only the temporary root, so load has to create the data folder as well as
    // the file.
    EXPECT_TRUE(std::filesystem::exists(m_root.path() / "data" / "chat.sqlite3"));

    // A json_of() whose value is dropped still checks something: it fails the test if the
    // statement was refused.
    json_of(execute("sqlite:chat.sqlite3", "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, r REAL, flag INTEGER, note TEXT, b BLOB)"));
    // Execute answers two numbers, the rows changed and the last inserted rowid: 1 and 1 here,
    // then 1 and 2 for the second row. True is stored as the integer 1 and null as NULL, as the
    // select below shows.
    EXPECT_EQ(json_of(execute("sqlite:chat.sqlite3", "INSERT INTO t (id, n, r, flag, note) VALUES ($1, $2, $3, $4, $5)",
                  { "a", 42, 1.5, true, nullptr })),
        Json::array({ 1, 1 }));
    EXPECT_EQ(json_of(execute("sqlite:chat.sqlite3", "INSERT INTO t (id, n, b) VALUES ($1, $2, x'00ff')", { "b", -7 })),
        Json::array({ 1, 2 }));

    // "$2" appears twice and "$1" after it: values go by number, not by position.
    auto rows = json_of(select("sqlite:chat.sqlite3", "SELECT id, n AS count, r, flag, note, b FROM t WHERE n = $2 OR n = $2 + $1 ORDER BY id", { 0, 42 }));
    // With $1 as 0 and $2 as 42, both conditions ask for n equal to 42, which row "a" has and row
    // "b" with -7 has not. ASSERT guards the rows[0] below.
    ASSERT_EQ(rows.size(), 1u);
    // A row is an object keyed by column name, or by the alias where the query gives one: n comes
    // back as count.
    EXPECT_EQ(rows[0], (Json { { "id", "a" }, { "count", 42 }, { "r", 1.5 }, { "flag", 1 }, { "note", nullptr }, { "b", nullptr } }));

    rows = json_of(select("sqlite:chat.sqlite3", "SELECT b FROM t WHERE id = $1", { "b" }));
    // A blob is answered as an array of byte values, so x'00ff' reads [0,255].
    EXPECT_EQ(rows, Json::parse(R"([{"b":[0,255]}])"));

    // The update changes both rows but inserts none, so the second number stays at the last rowid,
    // 2.
    EXPECT_EQ(json_of(execute("sqlite:chat.sqlite3", "UPDATE t SET n = n + 1")), Json::array({ 2, 2 }));
    // Several statements in one text all run; pragmas that answer a row are fine to execute.
    json_of(execute("sqlite:chat.sqlite3", "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS u (x); CREATE INDEX IF NOT EXISTS ux ON u (x);"));
    EXPECT_EQ(json_of(select("sqlite:chat.sqlite3", "PRAGMA journal_mode")), Json::parse(R"([{"journal_mode":"wal"}])"));
    EXPECT_EQ(json_of(select("sqlite:chat.sqlite3", "PRAGMA user_version")), Json::parse(R"([{"user_version":0}])"));
}

TEST_F(SqlPluginTest, RefusesNamesOutsideTheDataDirectory)
{
    // The final name holds a NUL, so its length of 10 is passed; built from the literal alone, the
    // string would stop at "sqlite:a" and the case would test an ordinary name.
    for (std::string db : std::vector<std::string> { "sqlite:/etc/passwd", "sqlite:../escape.sqlite3", "sqlite:a/b.sqlite3", "sqlite:..", "sqlite:",
             "chat.sqlite3", "sqlite::memory:", "sqlite:file:x.db?mode=rwc", std::string("sqlite:a\0b", 10) }) {
        EXPECT_THAT(error_of(load(db)), HasSubstr("invalid database name")) << db;
    }
    EXPECT_FALSE(std::filesystem::exists(m_root.path() / "escape.sqlite3"));
}

TEST_F(SqlPluginTest, RefusesAttachAndExtensions)
{
    json_of(load("sqlite:chat.sqlite3"));
    auto outside = (m_root.path() / "outside.db").string();
    // Code 23 is SQLITE_AUTH. The path arrives once as a bound value and once inside the text, so
    // the refusal must not depend on where the path is written.
    EXPECT_THAT(error_of(execute("sqlite:chat.sqlite3", "ATTACH DATABASE $1 AS other", { outside })), HasSubstr("not authorized (code: 23)"));
    EXPECT_THAT(error_of(execute("sqlite:chat.sqlite3", "ATTACH '" + outside + "' AS other")), HasSubstr("not authorized"));
    // VACUUM INTO writes a copy of the database to a path of the statement's choosing, so it is
    // refused like ATTACH.
    EXPECT_THAT(error_of(execute("sqlite:chat.sqlite3", "VACUUM INTO '" + outside + "'")), HasSubstr("(code: 23)"));
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_THAT(error_of(select("sqlite:chat.sqlite3", "SELECT load_extension('/usr/lib/libnothing.so')")), HasSubstr("not authorized"));
    // Plain VACUUM, which the page runs after removing data, still works.
    json_of(execute("sqlite:chat.sqlite3", "CREATE TABLE t (x); VACUUM"));
}

TEST_F(SqlPluginTest, LockHeldByAnotherConnectionReadsAsSqliteBusyAndClearsOnRetry)
{
    json_of(load("sqlite:chat.sqlite3"));
    json_of(execute("sqlite:chat.sqlite3", "PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_root.path() / "data" / "chat.sqlite3").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the insert stays uncommitted until the
    // COMMIT further down.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);

    auto error = error_of(execute("sqlite:chat.sqlite3", "INSERT INTO t VALUES ($1)", { 2 }));
    EXPECT_THAT(error, HasSubstr("database is locked"));
    // Code 5 is SQLITE_BUSY. The page gets both the wording and the number, and the connection
    // stays usable for the retry.
    EXPECT_THAT(error, HasSubstr("(code: 5)"));
    // Reads go on beside the writer in WAL mode.
    EXPECT_EQ(json_of(select("sqlite:chat.sqlite3", "SELECT count(*) AS n FROM t")), Json::parse(R"([{"n":0}])"));

    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // The rowid is 2 because the other connection's committed row took 1; the refused insert left
    // nothing behind.
    EXPECT_EQ(json_of(execute("sqlite:chat.sqlite3", "INSERT INTO t VALUES ($1)", { 2 })), Json::array({ 1, 2 }));
}

TEST_F(SqlPluginTest, ErrorsKeepSqliteWordingAndBadArgumentsAreRefused)
{
    json_of(load("sqlite:chat.sqlite3"));
    json_of(execute("sqlite:chat.sqlite3", "CREATE TABLE t (id TEXT PRIMARY KEY)"));
    json_of(execute("sqlite:chat.sqlite3", "INSERT INTO t VALUES ('a')"));
    // 1555 is SQLite's extended code for a primary key conflict, so the number shown is more
    // precise than the plain constraint code 19.
    EXPECT_EQ(error_of(execute("sqlite:chat.sqlite3", "INSERT INTO t VALUES ('a')")), "UNIQUE constraint failed: t.id (code: 1555)");
    EXPECT_THAT(error_of(select("sqlite:chat.sqlite3", "SELEC 1")), HasSubstr("syntax error (code: 1)"));
    // Only one value is given, so $2 has nothing to bind; this is an error and does not quietly
    // insert NULL.
    EXPECT_THAT(error_of(execute("sqlite:chat.sqlite3", "INSERT INTO t VALUES ($2)", { "x" })), HasSubstr("no value for placeholder $2"));
    EXPECT_THAT(error_of(execute("sqlite:chat.sqlite3", "INSERT INTO t VALUES (:name)", { "x" })), HasSubstr("unsupported placeholder :name"));
    EXPECT_THAT(error_of(call(m_sql, "execute", { { "db", "sqlite:chat.sqlite3" }, { "query", "SELECT 1" }, { "values", "x" } })), HasSubstr("values"));
    EXPECT_THAT(error_of(call(m_sql, "execute", { { "db", "sqlite:chat.sqlite3" } })), HasSubstr("missing argument query"));
    // A database that was not loaded at all reads differently from one that was loaded and then
    // closed, which a later test checks.
    EXPECT_THAT(error_of(select("sqlite:other.sqlite3", "SELECT 1")), HasSubstr("not loaded"));
    EXPECT_EQ(error_of(call(m_sql, "batch", { { "db", "sqlite:chat.sqlite3" } })), "Command batch not found");
}

// SQLite stops reading a text at a NUL; the statement must still be answered,
// and the database must go on answering what follows.
TEST_F(SqlPluginTest, QueriesWithANulAreRefusedAndTheDatabaseKeepsAnswering)
{
    std::string const db = "sqlite:chat.sqlite3";
    json_of(load(db));
    json_of(execute(db, "CREATE TABLE t (x INTEGER)"));
    using namespace std::string_literals;
    // The s suffix builds each string with its full length. A plain literal would end at the first
    // NUL, and the part after it would not reach the plugin.
    std::string const queries[] {
        "\0SELECT 1"s,
        "INSERT INTO t VALUES (1);\0INSERT INTO t VALUES (2)"s,
        "INSERT INTO t VALUES (3) \0"s,
        "INSERT INTO t VALUES (4)\0"s,
        "\0"s,
        "-- a comment\n\0"s,
    };
    for (auto const& query : queries) {
        EXPECT_THAT(error_of(select(db, query)), HasSubstr("NUL character")) << Json(query).dump();
        EXPECT_THAT(error_of(execute(db, query)), HasSubstr("NUL character")) << Json(query).dump();
    }
    // Nothing before the NUL ran either.
    EXPECT_EQ(json_of(select(db, "SELECT count(*) AS n FROM t")), Json::parse(R"([{"n":0}])"));
    // The row gets rowid 1, a second sign that the table was still empty, and the connection still
    // works after twelve refusals.
    EXPECT_EQ(json_of(execute(db, "INSERT INTO t VALUES ($1)", { 5 })), Json::array({ 1, 1 }));
    EXPECT_EQ(json_of(call(m_sql, "close", { { "db", db } })), nullptr);
}

TEST_F(SqlPluginTest, StatementsAfterCloseReadAsAClosedConnectionUntilLoadedAgain)
{
    json_of(load("sqlite:chat.sqlite3"));
    json_of(execute("sqlite:chat.sqlite3", "CREATE TABLE t (x)"));
    EXPECT_EQ(json_of(call(m_sql, "close", { { "db", "sqlite:chat.sqlite3" } })), nullptr);
    // Closing a database that is already closed succeeds as well and answers null.
    EXPECT_EQ(json_of(call(m_sql, "close", { { "db", "sqlite:chat.sqlite3" } })), nullptr);

    EXPECT_EQ(error_of(select("sqlite:chat.sqlite3", "SELECT * FROM t")), "connection to sqlite:chat.sqlite3 is closed");
    // The closed file is really released: another connection can take the write lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_root.path() / "data" / "chat.sqlite3").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    json_of(load("sqlite:chat.sqlite3"));
    // A count of 0, and not a missing table, shows that loading again opened the same file.
    EXPECT_EQ(json_of(select("sqlite:chat.sqlite3", "SELECT count(*) AS n FROM t")), Json::parse(R"([{"n":0}])"));
}

TEST_F(SqlPluginTest, DatabasesRunOnTheirOwnWorkersAndKeepCallOrder)
{
    std::vector<std::string> names { "sqlite:a.sqlite3", "sqlite:b.sqlite3", "sqlite:c.sqlite3" };
    for (auto const& db : names) {
        json_of(load(db));
        json_of(execute(db, "CREATE TABLE t (i INTEGER)"));
    }
    // Calls are queued without waiting; each database answers them in order.
    constexpr int count = 200;
    // Answers arrive on the plugin's threads, so this guards ids and threads, which they all
    // append to.
    std::mutex mutex;
    std::map<std::string, std::vector<std::int64_t>> ids;
    std::vector<std::thread::id> threads;
    // One for each call: 200 rounds over the three names make 600. It has to match the loops
    // below, or the wait further down would not end at the right moment.
    std::atomic<int> pending = count * 3;
    std::promise<void> done;
    for (int i = 0; i < count; ++i) {
        for (auto const& db : names) {
            // Invoked directly because call() waits for its answer, which would leave only one
            // statement in flight at a time.
            m_sql.invoke(Call { "execute", { { "db", db }, { "query", "INSERT INTO t VALUES ($1)" }, { "values", { i } } }, {}, {}, "main" },
                [&, db](CommandResult result) {
                    {
                        std::lock_guard lock(mutex);
                        // The second number of the answer is the inserted rowid. A failed insert
                        // is noted as -1, so the order check below catches it on the test's own
                        // thread.
                        ids[db].push_back(result ? std::get<Json>(*result)[1].get<std::int64_t>() : -1);
                        threads.push_back(std::this_thread::get_id());
                    }
                    // Counted down after the lists are filled and the lock is released. Only one
                    // callback can bring the atomic to 0, so the promise is set once.
                    if (--pending == 0)
                        done.set_value();
                });
        }
    }
    // The callbacks refer to locals of this test, so it must not go on before the last one has
    // reported. After that the lists are read without the lock.
    done.get_future().wait();
    for (auto const& db : names) {
        ASSERT_EQ(ids[db].size(), static_cast<std::size_t>(count));
        // Each table starts empty and gets rowids 1 to 200, so answer i must carry i + 1; a
        // swapped or lost statement breaks the sequence.
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(ids[db][static_cast<std::size_t>(i)], i + 1) << db;
    }
    // Sorting puts equal thread ids side by side. unique() then returns the leftover tail, whose
    // start marks the end of the distinct ids, so the distance counts them: 600 entries shrink to
    // 3, one for each database.
    std::ranges::sort(threads);
    EXPECT_EQ(std::ranges::distance(threads.begin(), std::ranges::unique(threads).begin()), 3);
}

}
