/*
 * Routes the page's SQL commands to one shared connection per database string and leaves the SQL
 * work to that connection. A database must be loaded before execute, select or close can find it.
 * Closing moves its connection from m_connections to m_retired and records the string in m_closed,
 * and a later load reverses the record with a fresh connection. One mutex guards these three
 * containers and is held while an operation is queued.
 */
#include "plugins/sql/sql_plugin.h"

#include "plugins/core/args.h"

#include <algorithm>

namespace tovix::plugins {

// "sqlite:chat.sqlite3" gives "chat.sqlite3", while "sqlite:a/b" fails at the character check
// because of the slash.
Result<std::string> sql_file_name(std::string_view db)
{
    constexpr std::string_view prefix = "sqlite:";
    auto refuse = [&] {
        return fail(Error::invalid_argument("invalid database name: " + std::string(db) + " (expected \"sqlite:\" and a plain file name)"));
    };
    if (!db.starts_with(prefix))
        return refuse();
    auto name = db.substr(prefix.size());
    // A name of 255 bytes passes and 256 fails. ".." is refused anywhere, so "a..b" is invalid
    // although it names no parent folder.
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.find("..") != std::string_view::npos)
        return refuse();
    // Explicit ASCII ranges keep the test independent of the locale; each byte of a multibyte
    // UTF-8 character is refused.
    bool plain = std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
    if (!plain)
        return refuse();
    return std::string(name);
}

SqlPlugin::SqlPlugin(PathResolver const& paths)
    : m_paths(paths)
{
}

SqlPlugin::~SqlPlugin()
{
    // Each connection finishes its queued statements and joins its worker.
    std::lock_guard lock(m_mutex);
    m_connections.clear();
    m_retired.clear();
}

void SqlPlugin::invoke(Call call, Responder respond)
{
    auto db = string_arg(call.args, "db");
    if (!db)
        return respond(fail(std::move(db).error()));

    if (call.command == "load")
        return load(*db, call.scopes, std::move(respond));
    if (call.command == "close")
        return close(*db, std::move(respond));
    if (call.command != "execute" && call.command != "select")
        return respond(fail(command_not_found(call.command)));

    auto query = string_arg(call.args, "query");
    if (!query)
        return respond(fail(std::move(query).error()));
    // Absent and null values both mean a statement without parameters.
    Json values = Json::array();
    if (auto it = call.args.find("values"); it != call.args.end() && !it->is_null()) {
        if (!it->is_array())
            return respond(fail(Error::invalid_argument("invalid argument values: expected an array")));
        values = *it;
    }

    // The lock spans lookup and queueing, so a concurrent close cannot retire the connection
    // between the two.
    std::lock_guard lock(m_mutex);
    auto connection = this->connection(*db);
    if (!connection)
        return respond(fail(std::move(connection).error()));
    if (call.command == "execute")
        (*connection)->execute(std::move(*query), std::move(values), std::move(respond));
    else
        (*connection)->select(std::move(*query), std::move(values), std::move(respond));
}

Result<std::shared_ptr<SqlConnection>> SqlPlugin::connection(std::string const& db)
{
    auto it = m_connections.find(db);
    if (it != m_connections.end())
        return it->second;
    // A closed database gets its own error, distinct from one that was never loaded.
    if (m_closed.contains(db))
        return fail(sql_connection_closed(db));
    return fail(Error::not_found("database " + db + " is not loaded"));
}

void SqlPlugin::load(std::string const& db, access::CallScopes const& scopes, Responder respond)
{
    auto file_name = sql_file_name(db);
    if (!file_name)
        return respond(fail(std::move(file_name).error()));
    auto folder = m_paths.resolve(BaseDirectory::AppData);
    if (!folder)
        return respond(fail(Error::io("no application data directory: " + folder.error().message())));
    // The web engine keeps its own files in this folder (on Linux the local
    // data folder is the data folder); the deny list names them.
    auto const file = folder->lexically_normal() / *file_name;
    // The deny list is consulted before a connection exists, so a refused name leaves no entry in
    // the map.
    if (access::PathScope::create(scopes, scope_directories(m_paths)).denies(file.string()))
        return respond(fail(scope_refusal(access::PathScope::refusal_text(file.string()))));

    std::lock_guard lock(m_mutex);
    reap_finished();
    // The first load inserts an empty pointer and fills it; a repeated load finds the existing
    // connection and reuses its worker.
    auto& connection = m_connections[db];
    if (!connection)
        connection = std::make_shared<SqlConnection>(db, file);
    m_closed.erase(db);
    connection->load(std::move(respond));
}

void SqlPlugin::close(std::string const& db, Responder respond)
{
    std::lock_guard lock(m_mutex);
    auto it = m_connections.find(db);
    if (it == m_connections.end()) {
        // Closing twice answers null again, but closing a string that was never loaded is an
        // error.
        if (m_closed.contains(db))
            return respond(Answer(Json(nullptr)));
        return respond(fail(Error::not_found("database " + db + " is not loaded")));
    }
    it->second->close(std::move(respond));
    // Keeping the retired pointer avoids destroying the connection here, which would join its
    // worker while the mutex is held.
    m_retired.push_back(std::move(it->second));
    m_connections.erase(it);
    m_closed.insert(db);
}

void SqlPlugin::page_replaced(std::string_view)
{
    std::lock_guard lock(m_mutex);
    for (auto& [db, connection] : m_connections)
        connection->roll_back_open_transaction();
}

void SqlPlugin::reap_finished()
{
    std::erase_if(m_retired, [](auto const& connection) { return connection->finished(); });
}

}
