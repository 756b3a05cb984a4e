/*
 * Takes a page call from its name to its answer. The name is looked up in the command table and
 * then in the registry; a handler found there runs in place or as a coroutine on the runtime. The
 * call's body, label and channel opener are moved into the handler's arguments on the way, and the
 * reply sink goes with whichever path answers. Exceptions derived from std::exception become
 * rejections.
 */
#include "src/app/command_dispatcher.h"

#include "framework/command_texts.h"

#include <exception>

namespace tovix::app {

namespace {

CommandArgs make_args(DispatchCall& call)
{
    // Raw bytes stay bytes; the other alternative is the keyed JSON. The body is moved out, so
    // this works once per call.
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body))
        return CommandArgs(call.command, std::move(*bytes));
    return CommandArgs(call.command, std::move(std::get<nlohmann::json>(call.body)));
}

CommandCall make_command_call(DispatchCall& call)
{
    auto args = make_args(call);
    return CommandCall { std::move(args), std::move(call.webview_label), std::move(call.channel) };
}

void deliver(ReplySink& reply, CommandReply outcome)
{
    if (outcome)
        reply.resolve(std::move(*outcome));
    else
        reply.reject(std::move(outcome.error()));
}

std::string failure_text(std::string_view command, char const* what)
{
    return "command " + std::string(command) + " failed: " + what;
}

Task<void> run_async(AsyncCommand handler, CommandCall call, std::unique_ptr<ReplySink> reply)
{
    // Copied before the call is moved into the handler, because the failure text still needs the
    // name afterwards.
    std::string command = call.args.command();
    std::optional<CommandReply> outcome;
    try {
        outcome.emplace(co_await handler(std::move(call)));
    } catch (std::exception const& error) {
        // The failure is only stored here; the one delivery below serves both outcomes.
        outcome.emplace(fail(CommandJson(failure_text(command, error.what()))));
    }
    deliver(*reply, std::move(*outcome));
}

}

CommandDispatcher::CommandDispatcher(std::shared_ptr<CommandRegistry const> registry, RuntimeHandle runtime)
    : m_registry(std::move(registry))
    , m_runtime(std::move(runtime))
{
}

AppError CommandDispatcher::not_built_error(std::string_view command)
{
    return AppError::http(std::string(command) + " is not available in this build");
}

bool CommandDispatcher::dispatch(DispatchCall call, std::unique_ptr<ReplySink> reply) const
{
    auto entry = find_command(call.command);
    if (!entry) {
        reply->reject(CommandJson(framework::not_found_error(call.command)));
        return false;
    }
    auto const* handler = m_registry->find(entry->name);
    if (!handler) {
        reply->reject(error_value(not_built_error(entry->name)));
        // True although the call was rejected: the name is an application command, and false is
        // kept for names the command table lacks.
        return true;
    }
    if (auto const* sync = std::get_if<SyncCommand>(handler)) {
        auto command_call = make_command_call(call);
        try {
            deliver(*reply, (*sync)(command_call));
        } catch (std::exception const& error) {
            reply->reject(CommandJson(failure_text(entry->name, error.what())));
        }
        return true;
    }
    auto const& async = std::get<AsyncCommand>(*handler);
    // The coroutine takes its handler, call and reply by value, so the detached task holds nothing
    // that ends with this function.
    m_runtime.spawn(run_async(async, make_command_call(call), std::move(reply))).detach();
    return true;
}

}
