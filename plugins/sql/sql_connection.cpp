/*
 * Runs the page's SQL against one SQLite file on a worker thread of its own. The public calls
 * queue a task and return; the worker takes tasks in order, opens the database when first needed,
 * runs the statements and answers through the responder. Only the worker uses the database handle,
 * until the destructor has joined it, so the mutex guards just the queue and the two flags for
 * stopping and finished. Closing is final: tasks that still run afterwards are answered with an
 * error.
 */
#include "plugins/sql/sql_connection.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace tovix::plugins {

namespace {

// The page's lock-retry rule reads SQLite's own wording and the code in this
// form: "database is locked (code: 5)".
Error sqlite_error(sqlite3* db)
{
    // Call this before any other SQLite call on the same handle, which could replace both message
    // and code. The extended code is the finer one: 2067 for a broken UNIQUE rule instead of the
    // general 19.
    return Error::failed(std::string(sqlite3_errmsg(db)) + " (code: " + std::to_string(sqlite3_extended_errcode(db)) + ")");
}

// SQLite calls this while compiling a statement, so a refused ATTACH already fails in prepare and
// nothing of it runs.
int authorize_cb(void*, int action, char const* file, char const*, char const*, char const*)
{
    // Attaching would let page SQL create or read any file the program can.
    // The one exception is a literal empty name: a private temporary
    // database, which VACUUM attaches internally. A bound name reaches the
    // authorizer as null and is refused.
    if (action == SQLITE_ATTACH)
        return file && *file == '\0' ? SQLITE_OK : SQLITE_DENY;
    return SQLITE_OK;
}

// Finalizes the statement on every way out of a round, early returns included. Finalizing null
// does nothing, which covers text that held no statement.
struct StatementOwner {
    sqlite3_stmt* statement { nullptr };
    ~StatementOwner() { sqlite3_finalize(statement); }
};

// The value of "$N", "?N", ":N" or "@N" is values[N-1]; a bare "?" takes its
// own position.
Result<int> placeholder_number(char const* name, int index)
{
    if (!name)
        return index;
    std::string_view text(name);
    int number = 0;
    if (text.size() < 2)
        return fail(Error::invalid_argument("unsupported placeholder " + std::string(text)));
    auto digits = text.substr(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The digits must fill the whole rest of the name: "$2" gives 2, while ":name", "$1a" and "$0"
    // are refused. A number too large for int is refused as well.
    if (error != std::errc {} || end != digits.data() + digits.size() || number < 1)
        return fail(Error::invalid_argument("unsupported placeholder " + std::string(text)));
    return number;
}

int bind_value(sqlite3_stmt* statement, int index, Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return sqlite3_bind_null(statement, index);
    case Json::value_t::boolean:
        return sqlite3_bind_int(statement, index, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
        return sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        auto n = value.get<std::uint64_t>();
        // SQLite integers are signed 64-bit. Anything up to 9223372036854775807 stays exact; a
        // larger value is bound as a double and may lose its last digits.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(n));
        return sqlite3_bind_double(statement, index, static_cast<double>(n));
    }
    case Json::value_t::number_float:
        return sqlite3_bind_double(statement, index, value.get<double>());
    case Json::value_t::string: {
        auto const& text = value.get_ref<std::string const&>();
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case Json::value_t::binary: {
        auto const& bytes = value.get_binary();
        return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }
    case Json::value_t::array:
    case Json::value_t::object: {
        // Structured values are stored as their JSON text.
        auto text = to_json_text(value);
        // SQLITE_TRANSIENT makes SQLite copy the bytes now, which is essential here because the
        // text is gone when this block ends.
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    }
    return sqlite3_bind_null(statement, index);
}

// Goes by SQLite's parameter index but takes the value by the number in the name. If "$2" is the
// only placeholder, its index is 1 and it receives values[1], so two values are needed. Surplus
// values are ignored, which lets several statements share one list.
Result<void> bind_all(sqlite3* db, sqlite3_stmt* statement, Json const& values)
{
    int count = sqlite3_bind_parameter_count(statement);
    for (int index = 1; index <= count; ++index) {
        int number = TRY(placeholder_number(sqlite3_bind_parameter_name(statement, index), index));
        if (static_cast<std::size_t>(number) > values.size())
            return fail(Error::invalid_argument("no value for placeholder $" + std::to_string(number) + ": " + std::to_string(values.size()) + " values given"));
        if (bind_value(statement, index, values[static_cast<std::size_t>(number - 1)]) != SQLITE_OK)
            return fail(sqlite_error(db));
    }
    return {};
}

Json column_value(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT: {
        double value = sqlite3_column_double(statement, column);
        // JSON has no infinity, so such a result reaches the page as null.
        return std::isfinite(value) ? Json(value) : Json(nullptr);
    }
    case SQLITE_TEXT: {
        // The text is fetched before its length, because fetching may convert the value and change
        // the byte count. Using the length keeps NUL characters inside the text.
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
        return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    case SQLITE_BLOB: {
        auto const* data = static_cast<std::uint8_t const*>(sqlite3_column_blob(statement, column));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
        // A blob becomes an array of numbers: the bytes 01 ff arrive as [1, 255].
        Json bytes = Json::array();
        for (std::size_t i = 0; i < size; ++i)
            bytes.push_back(data[i]);
        return bytes;
    }
    default:
        return nullptr;
    }
}

struct Outcome {
    std::int64_t rows_affected { 0 };
    std::int64_t last_insert_id { 0 };
    // Starts as an array so that a query without rows answers [] and not null.
    Json rows = Json::array();
};

// Runs every statement of `query` in turn, binding the same values to each.
Result<Outcome> run_statements(sqlite3* db, std::string const& query, Json const& values, bool collect_rows)
{
    if (!values.is_array())
        return fail(Error::invalid_argument("invalid argument values: expected an array"));
    // SQLite reads a text only up to its first NUL, so the rest would never
    // be consumed (and a NUL is in no statement the page means to run).
    if (auto nul = query.find('\0'); nul != std::string::npos)
        return fail(Error::invalid_argument("invalid argument query: contains a NUL character at byte " + std::to_string(nul)));
    // prepare takes the length as an int, so a longer text would not survive the cast below.
    if (query.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(Error::invalid_argument("invalid argument query: longer than 2 GiB"));
    Outcome outcome;
    // SQLite counts changes over the connection's whole life, so the difference is what this query
    // did, including changes made by triggers.
    auto changes_before = sqlite3_total_changes64(db);
    char const* rest = query.c_str();
    char const* end = rest + query.size();
    while (rest < end) {
        StatementOwner owner;
        char const* tail = nullptr;
        // Compiles only the first statement and sets tail behind it; the next round goes on from
        // there. Later statements are compiled after earlier ones have run, so one may use a table
        // created just before it. A failure ends the loop without undoing statements already
        // completed.
        if (sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &owner.statement, &tail) != SQLITE_OK)
            return fail(sqlite_error(db));
        // Every round must consume text, or the loop would never end.
        if (!tail || tail <= rest || tail > end)
            return fail(Error::invalid_argument("invalid argument query: cannot be read past byte " + std::to_string(rest - query.c_str())));
        rest = tail;
        if (!owner.statement)
            continue; // white space or a comment
        TRY(bind_all(db, owner.statement, values));
        for (;;) {
            int step = sqlite3_step(owner.statement);
            if (step == SQLITE_DONE)
                break;
            if (step != SQLITE_ROW)
                return fail(sqlite_error(db));
            // Rows nobody wants are still stepped through, so the statement runs to its end.
            if (!collect_rows)
                continue;
            Json row = Json::object();
            int columns = sqlite3_column_count(owner.statement);
            // Columns are keyed by name, so a repeated name keeps the last value: "SELECT 1 AS a,
            // 2 AS a" gives {"a": 2}.
            for (int column = 0; column < columns; ++column)
                row[sqlite3_column_name(owner.statement, column)] = column_value(owner.statement, column);
            outcome.rows.push_back(std::move(row));
        }
    }
    outcome.rows_affected = sqlite3_total_changes64(db) - changes_before;
    // This too belongs to the connection: if the query inserted nothing, it is the id of an
    // earlier insert, or 0 if there was none.
    outcome.last_insert_id = sqlite3_last_insert_rowid(db);
    return outcome;
}

}

// Starts the worker but does not touch the file; a path that cannot be opened shows up only in the
// answer to the first task needing it.
SqlConnection::SqlConnection(std::string name, std::filesystem::path file)
    : m_name(std::move(name))
    , m_file(std::move(file))
    , m_worker([this] { run(); })
{
}

// Blocks until the tasks already queued have run, since the worker leaves only on an empty queue.
// After the join no other thread uses the handle, so it can be closed here.
SqlConnection::~SqlConnection()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_worker.join();
    if (m_db)
        sqlite3_close_v2(m_db);
}

// True once the worker has left its loop for good; from then on a posted task would not be run.
bool SqlConnection::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void SqlConnection::post(Task task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void SqlConnection::run()
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            // The wait ends with an empty queue only when stopping. The flag is set under the same
            // lock, so nothing can be queued between the check and the flag.
            if (m_tasks.empty()) {
                m_finished = true;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs without the lock, so callers can go on posting during a long query and the task
        // from close() can take the mutex itself.
        task();
    }
}

Error sql_connection_closed(std::string_view name)
{
    return Error::failed("connection to " + std::string(name) + " is closed");
}

// Called at the start of each load, execute and select task, on the worker. A failed open leaves
// m_db null, so the next task tries again.
Result<void> SqlConnection::ensure_open()
{
    // Tested before the handle, because close() leaves m_db null as well and the file would
    // otherwise be opened anew.
    if (m_closed)
        return fail(sql_connection_closed(m_name));
    if (m_db)
        return {};
    std::error_code error;
    std::filesystem::create_directories(m_file.parent_path(), error);
    if (error)
        return fail(Error::io("unable to open database file " + m_file.string() + ": " + error.message()));
    sqlite3* db = nullptr;
    // SQLite's own locking is switched off, which is allowed only while no two threads use the
    // handle at once. Keep all use of it in tasks.
    int status = sqlite3_open_v2(m_file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (status != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails; it holds the error text and
        // must still be closed. Null means that not even the handle could be allocated.
        auto failure = db ? sqlite_error(db) : Error::failed("out of memory (code: 7)");
        sqlite3_close_v2(db);
        return fail(std::move(failure));
    }
    sqlite3_extended_result_codes(db, 1);
    // Page SQL must not load native libraries through load_extension(), so this is settled before
    // any statement runs.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_enable_load_extension(db, 0);
    sqlite3_set_authorizer(db, authorize_cb, nullptr);
    // Set last, so a handle found in m_db has its limits and authorizer in place.
    m_db = db;
    return {};
}

void SqlConnection::load(Responder respond)
{
    post([this, respond = std::move(respond)]() mutable {
        auto opened = ensure_open();
        if (!opened)
            return respond(fail(std::move(opened).error()));
        respond(Answer(Json(m_name)));
    });
}

void SqlConnection::execute(std::string query, Json values, Responder respond)
{
    post([this, query = std::move(query), values = std::move(values), respond = std::move(respond)]() mutable {
        auto opened = ensure_open();
        if (!opened)
            return respond(fail(std::move(opened).error()));
        auto outcome = run_statements(m_db, query, values, false);
        if (!outcome)
            return respond(fail(std::move(outcome).error()));
        // Answers a pair. Inserting two rows into an empty table with ordinary row ids gives [2,
        // 2]: two rows changed, last id 2.
        respond(Answer(Json::array({ outcome->rows_affected, outcome->last_insert_id })));
    });
}

// Takes the same path as execute() but keeps the rows. If the query holds several statements,
// their rows land in one array, in order.
void SqlConnection::select(std::string query, Json values, Responder respond)
{
    post([this, query = std::move(query), values = std::move(values), respond = std::move(respond)]() mutable {
        auto opened = ensure_open();
        if (!opened)
            return respond(fail(std::move(opened).error()));
        auto outcome = run_statements(m_db, query, values, true);
        if (!outcome)
            return respond(fail(std::move(outcome).error()));
        respond(Answer(std::move(outcome->rows)));
    });
}

// Queued like the rest, so statements posted earlier still finish. Tasks behind it are run too,
// but find m_closed set; once the queue is empty the worker ends.
void SqlConnection::close(Responder respond)
{
    post([this, respond = std::move(respond)]() mutable {
        if (m_db) {
            sqlite3_close_v2(m_db);
            m_db = nullptr;
        }
        m_closed = true;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        respond(Answer(Json(nullptr)));
    });
}

void SqlConnection::roll_back_open_transaction()
{
    // Its place in the queue puts it after the old page's statements and ahead of whatever is
    // posted later. It does not open the database, and does nothing when no transaction is open.
    post([this] {
        // The page that began it is gone and will never commit it; left
        // open, it would swallow the next page's writes and block its BEGIN.
        if (m_db && !sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    });
}

}
