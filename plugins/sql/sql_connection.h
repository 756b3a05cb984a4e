#pragma once

// One SQLite database of the page, owned by its own worker thread.
//
// Every operation is queued and runs on the worker in the order it was
// posted; the connection handle never leaves that thread. Answers are given
// on the worker thread. close() is the last operation: the worker closes the
// database after everything queued before it and then ends.

#include "plugins/core/plugin.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

struct sqlite3;

namespace tovix::plugins {

// The answer to a statement on a database the page has closed. The page
// recognises "connection ... closed" and drops statements that race a switch.
Error sql_connection_closed(std::string_view name);

class SqlConnection {
public:
    // `name` is the connection string the page uses ("sqlite:chat.sqlite3").
    SqlConnection(std::string name, std::filesystem::path file);
    ~SqlConnection();

    SqlConnection(SqlConnection const&) = delete;
    SqlConnection& operator=(SqlConnection const&) = delete;

    // Opens the file if it is not open yet (again after a failed opening)
    // and answers the connection string.
    void load(Responder respond);
    // Answers [rows affected, last insert id].
    void execute(std::string query, Json values, Responder respond);
    // Answers the rows as objects keyed by column name.
    void select(std::string query, Json values, Responder respond);
    // Rolls back a transaction still open after the operations queued before.
    void roll_back_open_transaction();
    // Closes the database after the operations queued before; answers null.
    void close(Responder respond);

    bool finished() const;

private:
    using Task = std::move_only_function<void()>;
    void post(Task);
    void run();
    Result<void> ensure_open();

    std::string m_name;
    std::filesystem::path m_file;
    sqlite3* m_db { nullptr }; // worker thread only
    bool m_closed { false };   // worker thread only

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task> m_tasks;
    bool m_stopping { false };
    bool m_finished { false };
    std::thread m_worker;
};

}
