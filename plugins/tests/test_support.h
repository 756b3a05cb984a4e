/*
 * Shared helpers for the plugin tests: a temporary folder, an access table for made-up hosts, and
 * calls that turn a plugin's callback into a returned value. A call looks up the scopes the table
 * grants for the command, invokes the plugin for the window "main" and blocks until the answer
 * comes. The result then goes to json_of() or error_of(), which note a test failure if it is of
 * the other kind.
 */
#pragma once

#include "config/access/desktop_access.h"
#include "plugins/core/base_directory.h"
#include "plugins/core/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace tovix::plugins::testing {

// A fresh directory under the system temporary folder, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovix-plugins-XXXXXX").string();
        // mkdtemp replaces the six X in place and creates the folder, so it needs the string's own
        // writable buffer.
        char* made = mkdtemp(pattern.data());
        if (!made)
            std::abort();
        m_path = made;
    }
    ~TempDir()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The hosts of the program's access table, as the tests name them.
inline access::ScopeHosts test_hosts(std::string media_origin = "https://media.example")
{
    return {
        .media_origin = std::move(media_origin),
        .music_accounts_origin = "https://accounts.music.example",
        .music_api_origin = "https://api.music.example",
        .maps_origin = "https://maps.example",
        .image_search_origin = "https://lens.example",
        .second_image_search_origin = "https://images.example",
    };
}

inline access::AccessTable const& test_access_table()
{
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static auto const table = access::desktop_access_table(test_hosts());
    return table;
}

// Calls a plugin with the scopes `table` grants the window "main" and waits
// for its one answer.
inline CommandResult call_in(access::AccessTable const& table, Plugin& plugin, std::string command, Json args = Json::object(), Bytes body = {})
{
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    // Looked up before the call is built, because command is moved away there.
    auto scopes = granted_scopes(table, plugin.name(), command, "main");
    // The callback may run on another thread. It refers to the local promise, which stays alive
    // because get() waits; a plugin that gives no answer would block the test here.
    plugin.invoke(Call { std::move(command), std::move(args), std::move(body), std::move(scopes), "main" },
        [&answer](CommandResult result) { answer.set_value(std::move(result)); });
    return future.get();
}

// As the program calls the opener: with the file scopes of fs write_file too.
inline CommandResult call_with_file_scopes(Plugin& plugin, std::string command, Json args = Json::object())
{
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    auto scopes = granted_scopes(test_access_table(), plugin.name(), command, "main");
    // Comes after granted_scopes because it works on the scopes found there.
    add_file_scopes(test_access_table(), { "fs", "write_file" }, "main", access::CallOrigin::local(), scopes);
    plugin.invoke(Call { std::move(command), std::move(args), {}, std::move(scopes), "main" },
        [&answer](CommandResult result) { answer.set_value(std::move(result)); });
    return future.get();
}

inline CommandResult call(Plugin& plugin, std::string command, Json args = Json::object(), Bytes body = {})
{
    return call_in(test_access_table(), plugin, std::move(command), std::move(args), std::move(body));
}

inline Json json_of(CommandResult const& result)
{
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. An error
    // gives a marker text to compare instead of a crash. An answer that is not Json gives the
    // marker without a failure noted here, so the caller's comparison has to catch it.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    if (!result || !std::holds_alternative<Json>(*result))
        return Json("<no json answer>");
    return std::get<Json>(*result);
}

inline std::string error_of(CommandResult const& result)
{
    EXPECT_FALSE(result.has_value());
    // On an unexpected success the marker keeps the caller's text comparison from reading an error
    // that is not there.
    return result ? std::string("<no error>") : result.error().message();
}

inline std::string read_text(std::filesystem::path const& file)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

inline void write_text(std::filesystem::path const& file, std::string_view text)
{
    std::filesystem::create_directories(file.parent_path());
    // Replaces what the file held before; the temporary stream is flushed and closed at the end of
    // this statement.
    std::ofstream(file, std::ios::binary) << text;
}

}
