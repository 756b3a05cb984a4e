#pragma once

// A thin owner of a SQLite connection and its statements: every failure is
// the library's own message, which the backup reports as it is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tovix::backup {

template<typename T = void>
using Outcome = std::expected<T, std::string>;

class Statement {
public:
    explicit Statement(sqlite3_stmt* statement) : m_statement(statement) { }
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    Outcome<> bind_text(int index, std::string_view text);
    Outcome<> bind_int(int index, std::int64_t value);
    Outcome<> bind_null(int index);
    Outcome<> bind_double(int index, double value);
    // True while a row is ready.
    Outcome<bool> step();
    Outcome<> reset();
    int parameter_count() const;
    sqlite3_stmt* raw() const { return m_statement; }

private:
    Outcome<> check(int code);
    sqlite3_stmt* m_statement = nullptr;
};

class Database {
public:
    // Never creates the file.
    static Outcome<Database> open_read_only(std::filesystem::path const& path);
    // Creates the file when it does not exist.
    static Outcome<Database> open_read_write(std::filesystem::path const& path);
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    Outcome<> execute(std::string const& sql);
    Outcome<Statement> prepare(std::string_view sql);
    std::string error_text() const;
    // Rows changed by the latest statement.
    std::int64_t changes() const;
    sqlite3* raw() const { return m_db; }

private:
    explicit Database(sqlite3* db) : m_db(db) { }
    static Outcome<Database> open(std::filesystem::path const& path, int flags);
    sqlite3* m_db = nullptr;
};

// Statements compiled once and kept for reuse, the least recently used
// one dropped beyond `capacity`.
class StatementCache {
public:
    explicit StatementCache(Database& db, std::size_t capacity = 16) : m_db(db), m_capacity(capacity) { }
    // Reset, bindings cleared, ready to bind; valid until the next call.
    Outcome<Statement*> get(std::string const& sql);

private:
    Database& m_db;
    std::size_t m_capacity;
    // Most recently used first.
    std::list<std::pair<std::string, Statement>> m_entries;
};

// Whether a table of that name exists in the main or the temporary schema.
Outcome<bool> table_exists(Database& db, std::string_view table);
Outcome<bool> table_missing_or_empty(Database& db, std::string_view table);

}
