// The SQL plugin's commands with the arguments a page may send, run for real
// against databases in a scratch folder. Every call must be answered exactly
// once and in time, with an answer of its command's shape; afterwards every
// database the input loaded must still answer.
//
// Input: lines, each one byte choosing the command (load, select, execute,
// close) and then the command's arguments as the page's JSON object.

#include "config/access/desktop_access.h"
#include "plugins/sql/sql_plugin.h"
#include "tests/fuzz/scratch_tree.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

using namespace tovix;
using namespace tovix::plugins;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view s_commands[] = { "load", "select", "execute", "close" };
constexpr std::size_t s_max_calls = 32;
// Far above what any call here takes; past it the call counts as never answered.
constexpr auto s_answer_deadline = std::chrono::seconds(30);

access::ScopeHosts hosts()
{
    return {
        .media_origin = "https://media.example",
        .music_accounts_origin = "https://accounts.music.example",
        .music_api_origin = "https://api.music.example",
        .maps_origin = "https://maps.example",
        .image_search_origin = "https://lens.example",
        .second_image_search_origin = "https://images.example",
    };
}

struct Fixture {
    fuzz::ScratchTree tree { "tovix-sql-fuzz" };
    fs::path data = tree.root() / "data";
    FixedPathResolver paths { { { BaseDirectory::AppData, data }, { BaseDirectory::AppLocalData, data } } };
    access::AccessTable table = access::desktop_access_table(hosts());
};

// One call's answers; a second answer is a fault as much as none.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<CommandResult> first;
    std::atomic<int> count { 0 };
};

[[noreturn]] void fault(char const* what, std::string_view command)
{
    std::fprintf(stderr, "sql_args_fuzz: %s (%.*s)\n", what, int(command.size()), command.data());
    std::abort();
}

void check_shape(std::string_view command, Json const& args, CommandResult const& result)
{
    if (!result) {
        if (result.error().message().empty())
            fault("an error without a message", command);
        return;
    }
    auto const* json = std::get_if<Json>(&*result);
    if (!json)
        fault("a bytes answer", command);
    bool fits = true;
    if (command == "load")
        fits = args.contains("db") && *json == args["db"];
    else if (command == "close")
        fits = json->is_null();
    else if (command == "execute")
        fits = json->is_array() && json->size() == 2 && (*json)[0].is_number_integer() && (*json)[1].is_number_integer();
    else
        fits = json->is_array() && std::ranges::all_of(*json, [](Json const& row) { return row.is_object(); });
    if (!fits)
        fault("an answer of the wrong shape", command);
}

CommandResult answer_of(Fixture const& fixture, SqlPlugin& sql, std::string_view command, Json args, std::vector<std::shared_ptr<Answers>>& all)
{
    auto answers = std::make_shared<Answers>();
    all.push_back(answers);
    auto scopes = granted_scopes(fixture.table, "sql", command, access::s_main_window);
    add_file_scopes(fixture.table, { "fs", "write_file" }, access::s_main_window, access::CallOrigin::local(), scopes);
    sql.invoke(Call { std::string(command), std::move(args), {}, std::move(scopes), access::s_main_window }, [answers](CommandResult result) {
        std::lock_guard lock(answers->mutex);
        if (answers->count++ == 0)
            answers->first = std::move(result);
        answers->arrived.notify_all();
    });
    std::unique_lock lock(answers->mutex);
    if (!answers->arrived.wait_for(lock, s_answer_deadline, [&] { return answers->first.has_value(); }))
        fault("a call was never answered", command);
    return *answers->first;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Fixture fixture;
    std::vector<std::shared_ptr<Answers>> answers;
    std::set<std::string> loaded;
    {
        SqlPlugin sql(fixture.paths);
        std::string_view input(reinterpret_cast<char const*>(data), size);
        for (std::size_t calls = 0; !input.empty() && calls < s_max_calls; ++calls) {
            auto end = input.find('\n');
            auto line = input.substr(0, end);
            input = end == std::string_view::npos ? std::string_view {} : input.substr(end + 1);
            if (line.empty())
                continue;
            auto command = s_commands[static_cast<unsigned char>(line[0]) % std::size(s_commands)];
            auto args = Json::parse(line.substr(1), nullptr, false);
            if (args.is_discarded())
                continue;
            // The bridge hands a plugin an object, or nothing.
            if (!args.is_object())
                args = Json::object();
            auto result = answer_of(fixture, sql, command, args, answers);
            check_shape(command, args, result);
            if (command == "load" && result)
                loaded.insert(args["db"].get<std::string>());
        }
        // What came before must not have wedged a database.
        for (auto const& db : loaded)
            (void)answer_of(fixture, sql, "select", { { "db", db }, { "query", "SELECT 1 AS one" } }, answers);
    }
    // The plugin is gone and its workers joined: no answer can come later.
    for (auto const& answer : answers) {
        if (answer->count != 1)
            fault("a call was answered more than once", "");
    }
    std::error_code ignored;
    fs::remove_all(fixture.data, ignored);
    return 0;
}
