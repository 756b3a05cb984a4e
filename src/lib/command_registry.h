#pragma once

// The handlers behind the application commands. Each area adds its commands
// here by name (the name must be in the command table, with the mode the
// table gives it); the dispatcher looks them up and runs them.

#include "framework/invocation.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "src/lib/command_args.h"
#include "src/lib/command_table.h"
#include "src/lib/shell_commands.h"
#include "src/state/app_error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovix {

// A command's answer: JSON (members in the order written) or raw bytes. Its
// error is the value that rejects the page's call: an AppError's JSON, or a
// plain string for argument errors (see CommandOutcome, the JSON-only form).
using CommandBytes = std::vector<std::uint8_t>;
using CommandAnswer = std::variant<CommandJson, CommandBytes>;
using CommandReply = Result<CommandAnswer, CommandJson>;

inline CommandJson error_value(AppError const& error)
{
    return CommandJson(error.to_json());
}

// A JSON-only outcome as a reply.
inline CommandReply to_reply(CommandOutcome outcome)
{
    if (!outcome)
        return fail(std::move(outcome.error()));
    return CommandAnswer { std::move(*outcome) };
}

// One call as a handler sees it.
struct CommandCall {
    CommandArgs args;
    std::string webview_label;
    // The argument `key` as a channel to the calling view, when it is one.
    std::function<std::optional<framework::ChannelSender>(std::string_view key)> channel;
};

// Runs on the main thread and answers before returning.
using SyncCommand = std::function<CommandReply(CommandCall const&)>;
// Runs as a task on the runtime.
using AsyncCommand = std::function<Task<CommandReply>(CommandCall)>;

class CommandRegistry {
public:
    // False when the name is not in the command table, has the other mode,
    // or already has a handler.
    bool add_sync(std::string_view name, SyncCommand handler)
    {
        return add(name, CommandMode::Sync, Handler { std::move(handler) });
    }
    bool add_async(std::string_view name, AsyncCommand handler)
    {
        return add(name, CommandMode::Async, Handler { std::move(handler) });
    }

    using Handler = std::variant<SyncCommand, AsyncCommand>;
    Handler const* find(std::string_view name) const
    {
        auto found = m_handlers.find(name);
        return found == m_handlers.end() ? nullptr : &found->second;
    }

private:
    bool add(std::string_view name, CommandMode mode, Handler handler)
    {
        auto entry = find_command(name);
        if (!entry || entry->mode != mode)
            return false;
        return m_handlers.emplace(std::string(name), std::move(handler)).second;
    }

    std::map<std::string, Handler, std::less<>> m_handlers;
};

}
