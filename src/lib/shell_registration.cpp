#include "src/lib/shell_registration.h"

#include "config/record/app_config.h"
#include "src/lib/locale.h"
#include "src/lib/server_config.h"
#include "src/lib/shell_commands.h"
#include "src/state/app_error_from_api.h"
#include "tovix-api/src/client/addresses.h"
#include "tovix/build_settings.h"

#include <iostream>
#include <mutex>

namespace tovix {

namespace {

CommandOutcome null_answer() { return CommandJson(nullptr); }

Task<CommandReply> run_now(std::function<CommandOutcome(CommandArgs const&)> body, CommandCall call)
{
    co_return to_reply(body(call.args));
}

// A command that does its work at once, run as a task.
AsyncCommand async_body(std::function<CommandOutcome(CommandArgs const&)> body)
{
    return [body = std::move(body)](CommandCall call) { return run_now(body, std::move(call)); };
}

SyncCommand sync_body(CommandOutcome (*body)(CommandArgs const&))
{
    return [body](CommandCall const& call) { return to_reply(body(call.args)); };
}

}

CommandOutcome set_api_locale(AppState& state, CommandArgs const& args)
{
    auto text = args.required<std::string>("locale");
    if (!text)
        return fail(CommandJson(std::move(text).error()));
    auto locale = normalize_locale(*text);
    if (!locale)
        return null_answer();
    // Overlapping calls, and a client starting meanwhile, take their turns:
    // the stored pair and the client's headers come from the latest call.
    std::lock_guard order(state.locale_order());
    state.set_api_locale(*locale);
    auto client = state.client();
    if (!client)
        return null_answer();
    auto applied = client->set_locale(locale->locale_tag, locale->language_tag);
    if (!applied)
        return fail(error_value(app_error_from_api(applied.error())));
    return null_answer();
}

CommandOutcome get_server_config()
{
    auto outside = build_settings::outside_services();
    auto answer = server_config(api::api_base_url(), api::media_base_url(), built_in_push_settings(), build_settings::test_build ? &outside : nullptr);
    // The fake service picks its origin at run time, and the page reaches the
    // update host itself (the release list): the page learns it with the
    // outside services.
    if constexpr (build_settings::test_build)
        answer["outside"]["updateHost"] = built_in_service_origins().update;
    // The installation's GIF key, not a member's secret: the page sends it in its GIF requests.
    answer["gifApiKey"] = outside.gif_api_key.empty() ? CommandJson(nullptr) : CommandJson(outside.gif_api_key);
    return answer;
}

void add_shell_commands(CommandRegistry& registry, ShellCommandContext context)
{
    std::ostream* log = context.log ? context.log : &std::cerr;
    registry.add_sync("app_commit_hash", sync_body(app_commit_hash));
    registry.add_sync("runtime_context", sync_body(runtime_context));
    registry.add_sync("app_disguise_get", sync_body(app_disguise_get));
    registry.add_sync("launch_child_instance", sync_body(launch_child_instance));
    registry.add_sync("remove_child_instance", sync_body(remove_child_instance));
    registry.add_sync("rename_child_instance", sync_body(rename_child_instance));
    registry.add_sync("create_child_instance", sync_body(create_child_instance));
    registry.add_sync("list_child_instances", sync_body(list_child_instances));
    registry.add_sync("ws_log_event", [log](CommandCall const& call) { return to_reply(ws_log_event(call.args, *log)); });

    auto version = context.webview_version;
    registry.add_async("webview_version", async_body([version](CommandArgs const&) {
        auto text = version ? version() : std::nullopt;
        return webview_version(text ? CommandJson(*text) : CommandJson(nullptr));
    }));
    registry.add_async("app_disguise_set", async_body(app_disguise_set));
    registry.add_async("get_server_config", async_body([](CommandArgs const&) { return get_server_config(); }));
    auto state = context.state;
    registry.add_async("set_api_locale", async_body([state](CommandArgs const& args) { return set_api_locale(*state, args); }));
}

}
