/*
 * Wraps the SQLite C calls so that handles are released by destructors and failures come back as
 * message texts. A Database prepares Statements, which are bound, stepped until no row is left,
 * and reset before they are run again. StatementCache keeps prepared statements by their SQL text
 * and hands them out already reset. The table checks at the end are built from the same pieces.
 */
#include "src/backup/sqlite_db.h"

#include <sqlite3.h>
#include <algorithm>
#include <utility>

namespace tovix::backup {

namespace {

// How long a call waits for another connection's lock before it fails as busy: 30 seconds.
constexpr int busy_timeout_ms = 30'000;

}

// The source is left with null, so one owner alone finalizes the handle; finalizing null does
// nothing.
Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_statement = std::exchange(other.m_statement, nullptr);
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

// The message belongs to the connection and is replaced by later calls, so it is copied at once.
Outcome<> Statement::check(int code)
{
    if (code == SQLITE_OK)
        return {};
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(m_statement))));
}

Outcome<> Statement::bind_text(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view may end right after the
    // bind. A view whose data pointer is null binds NULL rather than an empty text. Indexes start
    // at 1.
    return check(sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Outcome<> Statement::bind_int(int index, std::int64_t value)
{
    return check(sqlite3_bind_int64(m_statement, index, value));
}

Outcome<> Statement::bind_null(int index)
{
    return check(sqlite3_bind_null(m_statement, index));
}

Outcome<> Statement::bind_double(int index, double value)
{
    return check(sqlite3_bind_double(m_statement, index, value));
}

// Row and done are both successes with nonzero codes, which is why this does not go through
// check().
Outcome<bool> Statement::step()
{
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(m_statement))));
}

Outcome<> Statement::reset()
{
    // SQLite repeats the error of a failed step here, so an error need not mean that the reset
    // itself went wrong. Bindings survive a reset.
    return check(sqlite3_reset(m_statement));
}

int Statement::parameter_count() const
{
    return sqlite3_bind_parameter_count(m_statement);
}

Outcome<Database> Database::open(std::filesystem::path const& path, int flags)
{
    sqlite3* raw = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Takes ownership before the code is looked at, because SQLite usually returns a handle even
    // when opening fails, and it must be closed. The handle is null when memory ran out, and the
    // text then comes from the code alone.
    Database db(raw);
    if (code != SQLITE_OK) {
        std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code);
        return std::unexpected(text);
    }
    if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK)
        return std::unexpected(db.error_text());
    return db;
}

Outcome<Database> Database::open_read_only(std::filesystem::path const& path)
{
    return open(path, SQLITE_OPEN_READONLY);
}

Outcome<Database> Database::open_read_write(std::filesystem::path const& path)
{
    return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Database::Database(Database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
{
}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        // close_v2 tolerates statements that are still open: the connection lingers until the last
        // of them is finalized.
        sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

Database::~Database()
{
    sqlite3_close_v2(m_db);
}

std::string Database::error_text() const
{
    return sqlite3_errmsg(m_db);
}

std::int64_t Database::changes() const
{
    return sqlite3_changes64(m_db);
}

Outcome<> Database::execute(std::string const& sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return {};
    // The message is allocated by SQLite, so it is copied before being freed.
    std::string text = message ? message : error_text();
    sqlite3_free(message);
    return std::unexpected(text);
}

Outcome<Statement> Database::prepare(std::string_view sql)
{
    sqlite3_stmt* raw = nullptr;
    // The length is passed because the view need not end in NUL. Just the first statement of the
    // text is compiled, as the tail is not asked for.
    if (sqlite3_prepare_v3(m_db, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(error_text());
    return Statement(raw);
}

Outcome<Statement*> StatementCache::get(std::string const& sql)
{
    auto found = std::ranges::find(m_entries, sql, &std::pair<std::string, Statement>::first);
    if (found != m_entries.end()) {
        // Splicing relinks the list node without moving the statement, so its address stays the
        // same.
        m_entries.splice(m_entries.begin(), m_entries, found);
    } else {
        auto prepared = m_db.prepare(sql);
        if (!prepared)
            return std::unexpected(prepared.error());
        m_entries.emplace_front(sql, std::move(*prepared));
        if (m_entries.size() > m_capacity)
            m_entries.pop_back();
    }
    auto& statement = m_entries.front().second;
    // A reset leaves old bindings in place, so they are cleared separately. The reset's result is
    // ignored because it would only repeat an error from the previous use.
    sqlite3_reset(statement.raw());
    sqlite3_clear_bindings(statement.raw());
    return &statement;
}

Outcome<bool> table_exists(Database& db, std::string_view table)
{
    auto statement = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1\n"
                                "             UNION ALL SELECT 1 FROM sqlite_temp_master WHERE type = 'table' AND name = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, table); !bound)
        return std::unexpected(bound.error());
    return statement->step();
}

// A missing table counts as true, while a failed check stays an error.
Outcome<bool> table_missing_or_empty(Database& db, std::string_view table)
{
    auto exists = table_exists(db, table);
    if (!exists || !*exists)
        return exists ? Outcome<bool>(true) : std::unexpected(exists.error());
    // A table name cannot be a bound parameter, so it is joined into the SQL and must be an
    // identifier that needs no quoting.
    auto statement = db.prepare("SELECT 1 FROM " + std::string(table) + " LIMIT 1");
    if (!statement)
        return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row)
        return std::unexpected(row.error());
    return !*row;
}

}
