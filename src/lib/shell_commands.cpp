#include "src/lib/shell_commands.h"

#include "tovix/build_settings.h"
#include "src/state/app_error.h"

#include <array>
#include <ostream>

namespace tovix {

namespace {

// Argument errors reject the call with a plain string.
std::unexpected<CommandJson> reject(std::string text)
{
    return std::unexpected(CommandJson(std::move(text)));
}

CommandOutcome windows_only(std::string_view command)
{
    return std::unexpected(CommandJson(AppError::auth(std::string(command) + " is only available on Windows").to_json()));
}

constexpr std::array<std::string_view, 4> s_disguises = { "default", "calculator", "notes", "weather" };

}

#define TRY_ARG(expression)                                                    \
    __extension__({                                                            \
        auto _arg = (expression);                                              \
        if (!_arg)                                                             \
            return reject(std::move(_arg).error());                            \
        std::move(_arg).value();                                               \
    })

CommandOutcome app_commit_hash(CommandArgs const&)
{
    return CommandJson(build_settings::commit_hash);
}

CommandOutcome runtime_context(CommandArgs const&)
{
    return CommandJson { { "mode", "child" }, { "instanceLabel", "default" } };
}

CommandOutcome app_disguise_get(CommandArgs const&)
{
    return CommandJson("default");
}

CommandOutcome app_disguise_set(CommandArgs const& args)
{
    auto id = TRY_ARG(args.required<std::string>("id"));
    for (auto known : s_disguises) {
        if (id == known)
            return reject("app disguise is not available on this platform");
    }
    return reject("unknown disguise " + id);
}

CommandOutcome launch_child_instance(CommandArgs const& args)
{
    (void)TRY_ARG(args.required<std::string>("label"));
    return windows_only("launch_child_instance");
}

CommandOutcome rename_child_instance(CommandArgs const& args)
{
    (void)TRY_ARG(args.required<std::string>("oldLabel"));
    (void)TRY_ARG(args.required<std::string>("newLabel"));
    return windows_only("rename_child_instance");
}

CommandOutcome create_child_instance(CommandArgs const& args)
{
    (void)TRY_ARG(args.required<std::string>("label"));
    return windows_only("create_child_instance");
}

CommandOutcome remove_child_instance(CommandArgs const& args)
{
    (void)TRY_ARG(args.required<std::string>("label"));
    return CommandJson(nullptr);
}

CommandOutcome list_child_instances(CommandArgs const&)
{
    return CommandJson::array();
}

CommandOutcome ws_log_event(CommandArgs const& args, std::ostream& log)
{
    auto message = TRY_ARG(args.required<std::string>("message"));
    log << "[chat-ws-event] " << message << '\n';
    log.flush();
    return CommandJson(nullptr);
}

CommandOutcome webview_version(CommandJson version_text)
{
    return version_text;
}

}
