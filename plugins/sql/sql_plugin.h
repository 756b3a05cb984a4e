#pragma once

// The page's SQL plugin ("sql"): SQLite databases in the application data
// directory, addressed by connection strings "sqlite:" + plain file name.
//
// Commands: load {db}, execute {db, query, values}, select {db, query,
// values}, close {db}. Statements use the placeholders "$1".."$n" (one
// number may repeat). Each database runs on its own worker thread (see
// SqlConnection), so answers come from those threads.
//
// The page may only name plain files: no folders, no "..", nothing outside
// the data directory, and nothing the call's deny list names (the web
// engine's own files share that folder). ATTACH is refused and extensions
// cannot be loaded, so page SQL cannot reach other files.

#include "plugins/core/base_directory.h"
#include "plugins/core/plugin.h"
#include "plugins/sql/sql_connection.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tovix::plugins {

class SqlPlugin final : public Plugin {
public:
    explicit SqlPlugin(PathResolver const& paths);
    ~SqlPlugin() override;

    std::string_view name() const override { return "sql"; }
    void invoke(Call call, Responder respond) override;
    // The program's databases belong to its one page: a transaction that
    // page left open is rolled back.
    void page_replaced(std::string_view webview_label) override;

private:
    void load(std::string const& db, access::CallScopes const& scopes, Responder respond);
    void close(std::string const& db, Responder respond);
    Result<std::shared_ptr<SqlConnection>> connection(std::string const& db);
    void reap_finished();

    PathResolver const& m_paths;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<SqlConnection>> m_connections;
    std::set<std::string> m_closed;
    std::vector<std::shared_ptr<SqlConnection>> m_retired;
};

// The file name of a connection string, or an error when the string does not
// name a plain file ("sqlite:" + letters, digits, ".", "_", "-").
[[nodiscard]] Result<std::string> sql_file_name(std::string_view db);

}
