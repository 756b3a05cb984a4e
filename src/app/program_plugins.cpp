#include "src/app/program_plugins.h"

#include "notifications/notification_plugin.h"
#include "src/state/media_proxy.h"
#include "updater/hotswap_commands.h"
#include "webview/scheme_responder.h"

#include <map>

namespace tovix::app {

namespace {

using Answer = Result<nlohmann::json, std::string>;

// A plugin names the command without its "plugin:NAME|" prefix.
std::string plugin_command_not_found(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

// Runs `body` on the blocking pool and answers the call with its result.
void answer_from_blocking_pool(RuntimeHandle runtime, framework::Responder responder, std::function<Answer()> body)
{
    runtime.spawn([runtime, responder = std::move(responder), body = std::move(body)]() mutable -> Task<void> {
        auto answer = co_await runtime.spawn_blocking(body);
        if (!answer)
            std::move(responder).reject(answer.error().message());
        else if (!*answer)
            std::move(responder).reject(answer->error());
        else
            std::move(responder).resolve(std::move(**answer));
    }).detach();
}

Answer hotswap_answer(updater::CommandAnswer answer)
{
    if (!answer)
        return fail(answer.error().message());
    auto parsed = nlohmann::json::parse(*answer, nullptr, false);
    if (parsed.is_discarded())
        return fail(std::string("invalid answer"));
    return parsed;
}

}

framework::PluginRegistration hotswap_plugin(std::shared_ptr<updater::HotswapState> state, RuntimeHandle runtime)
{
    using Command = updater::CommandAnswer (*)(updater::HotswapState&);
    static std::map<std::string, Command, std::less<>> const commands = {
        { "hotswap_notify_ready", updater::hotswap_notify_ready },
        { "hotswap_rollback", updater::hotswap_rollback },
        { "hotswap_activate", updater::hotswap_activate },
        { "hotswap_current_version", updater::hotswap_current_version },
        { "hotswap_get_config", updater::hotswap_get_config },
    };
    framework::PluginRegistration plugin;
    plugin.name = "hotswap";
    plugin.handler = [state, runtime](framework::Invocation call) {
        auto found = commands.find(call.command);
        if (found == commands.end())
            return std::move(call.responder).reject(plugin_command_not_found(call.command));
        auto command = found->second;
        answer_from_blocking_pool(runtime, std::move(call.responder), [state, command] { return hotswap_answer(command(*state)); });
    };
    plugin.setup = [state](framework::AppHandle& app) -> Result<> {
        state->set_event_sink([app](std::string_view name, std::string const& payload) {
            app.emit(std::string(name), nlohmann::json::parse(payload, nullptr, false));
        });
        return {};
    };
    return plugin;
}

framework::PluginRegistration notification_plugin(std::string product_name, RuntimeHandle runtime)
{
    auto plugin = std::make_shared<notifications::NotificationPlugin>(
        notifications::NotificationContext { notifications::program_file_name(), std::move(product_name) },
        std::make_shared<notifications::DesktopNotifier const>());
    framework::PluginRegistration registration;
    registration.name = std::string(notifications::NotificationPlugin::name);
    registration.page_script = notifications::NotificationPlugin::page_script();
    registration.handler = [plugin, runtime](framework::Invocation call) {
        // Keep the page's text: a repeated key is refused by the records.
        std::string args = call.has_raw_body() ? std::string("{}") : call.args().dump();
        std::string command = call.command;
        answer_from_blocking_pool(runtime, std::move(call.responder), [plugin, command, args]() -> Answer {
            auto answer = plugin->invoke(command, args);
            if (!answer)
                return fail(plugin_command_not_found(command));
            return *answer;
        });
    };
    return registration;
}

framework::PluginRegistration media_proxy_page_plugin()
{
    framework::PluginRegistration plugin;
    plugin.name = "qv-media-proxy";
    plugin.page_script = s_media_proxy_page_script;
    plugin.handler = [](framework::Invocation call) { std::move(call.responder).reject(plugin_command_not_found(call.command)); };
    return plugin;
}

framework::AsyncSchemeHandler media_scheme_handler()
{
    return [](framework::AppHandle const&, framework::SchemeContext, webview::SchemeRequest, webview::SchemeResponder responder) {
        webview::SchemeResponse response;
        response.status = 503;
        response.headers.add("cache-control", "no-store");
        std::move(responder).respond(std::move(response));
    };
}

}
