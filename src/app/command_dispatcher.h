#pragma once

// The command dispatcher: every application command the page calls comes
// here on the main thread. The name is matched exactly against the command
// table; a command that runs synchronously answers before dispatch returns,
// any other is moved into a detached task on the runtime. Every call gets
// exactly one answer.

#include "framework/invocation.h"
#include "runtime/runtime.h"
#include "src/lib/command_registry.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovix::app {

// Where one call's answer goes: the framework's responder in the program.
// Called once, from any thread.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void resolve(CommandAnswer answer) = 0;
    // A plain string or an AppError object.
    virtual void reject(CommandJson error) = 0;
};

struct DispatchCall {
    std::string command;
    // Keyed arguments, or the raw bytes of the call's body.
    std::variant<nlohmann::json, std::vector<std::uint8_t>> body { nlohmann::json::object() };
    std::string webview_label;
    std::function<std::optional<framework::ChannelSender>(std::string_view key)> channel;
};

class CommandDispatcher {
public:
    CommandDispatcher(std::shared_ptr<CommandRegistry const> registry, RuntimeHandle runtime);

    // False when the name is not an application command; the reply then
    // already carries "Command <name> not found".
    bool dispatch(DispatchCall call, std::unique_ptr<ReplySink> reply) const;

    // The rejection of a command whose area this build does not have yet.
    static AppError not_built_error(std::string_view command);

private:
    std::shared_ptr<CommandRegistry const> m_registry;
    RuntimeHandle m_runtime;
};

}
