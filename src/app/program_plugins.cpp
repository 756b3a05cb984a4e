/*
 * Builds two plugin registrations for the bridge: the updater's commands, and a plugin that brings
 * a page script and rejects every command. An updater call is sorted by name: configuring is
 * answered at once, blocking commands go to the blocking pool, and checks, downloads and applies
 * run as detached tasks over network clients made on first use. The responder moves to wherever
 * the answer is produced, and one function turns the updater's JSON text into the reply. The
 * handler, its tasks and the setup step share the updater's state.
 */
#include "src/app/program_plugins.h"

#include "framework/command_texts.h"
#include "src/lib/command_args.h"
#include "updater/hotswap_commands.h"
#include "tovix-api/src/stream/streaming_http.h"
#include "updater/bundle_download.h"
#include "updater/update_check.h"
#include "webview/scheme_responder.h"

#include <map>
#include <mutex>

namespace tovix::app {

namespace {

// The updater answers JSON text whose key order is part of its contract.
void answer_hotswap(framework::Responder responder, updater::CommandAnswer answer)
{
    if (!answer)
        return std::move(responder).reject(answer.error().message());
    // Parsing reports bad text through a discarded value instead of an exception, so the page
    // still gets a rejection.
    auto parsed = nlohmann::ordered_json::parse(*answer, nullptr, false);
    if (parsed.is_discarded())
        return std::move(responder).reject(std::string("invalid answer"));
    std::move(responder).resolve_ordered(std::move(parsed));
}

// Reads the configure arguments from either body form. The first one of the wrong type ends the
// reading, and its error text becomes the rejection.
Result<updater::HotswapConfigureArgs, std::string> configure_args(framework::Invocation const& call)
{
    CommandArgs args = call.has_raw_body() ? CommandArgs(call.command, std::get<framework::Bytes>(call.body))
                                           : CommandArgs(call.command, call.args());
    updater::HotswapConfigureArgs read;
    read.channel = TRY(args.optional<std::string>("channel"));
    read.endpoint = TRY(args.optional<std::string>("endpoint"));
    auto headers = TRY(args.optional<nlohmann::json>("headers"));
    // Without headers the field stays unset, which is different from the empty map that {} gives.
    if (!headers)
        return read;
    if (!headers->is_object())
        return fail(args.invalid_args("headers", "invalid type: " + describe_json_type(*headers) + ", expected a map"));
    read.headers.emplace();
    for (auto const& [name, value] : headers->items()) {
        // Null is kept as an entry without a value: {"A": "1", "B": null} gives A the text "1" and
        // B an empty optional, while a name that was not sent has no entry.
        if (value.is_null())
            (*read.headers)[name] = std::nullopt;
        else if (value.is_string())
            (*read.headers)[name] = value.get<std::string>();
        else
            return fail(args.invalid_args("headers", "invalid type: " + describe_json_type(value) + ", expected a string or null"));
    }
    return read;
}

// The updater's two network clients, made when the page first needs them;
// a failure to make one is what every call that needs it then answers.
class UpdaterClients {
public:
    UpdaterClients(updater::UpdateCheckClient settings, RuntimeHandle runtime)
        : m_settings(std::move(settings))
        , m_runtime(runtime)
    {
    }

    // The pointer is borrowed from this object, so whoever uses it across a wait has to keep the
    // object alive.
    Result<updater::UpdateCheckResolver*, std::string> resolver()
    {
        // Calls that arrive together wait for one attempt. A failure returns normally and so
        // counts as done: it is not tried again, and later calls get the stored error.
        std::call_once(m_resolver_once, [this] {
            if (auto made = updater::HttpUpdateCheckResolver::create(m_settings, m_runtime.clock()))
                m_resolver = std::move(*made);
            else
                m_resolver_error = made.error().message();
        });
        if (!m_resolver)
            return fail(m_resolver_error);
        return m_resolver.get();
    }

    Result<api::StreamingHttp*, std::string> bundles()
    {
        std::call_once(m_bundles_once, [this] {
            // Kept separate from the resolver, so a failure to make one client leaves the other
            // usable.
            if (auto made = api::StreamingHttp::create({}))
                m_bundles = std::move(*made);
            else
                m_bundles_error = updater::HotswapError::network(made.error().message()).message();
        });
        if (!m_bundles)
            return fail(m_bundles_error);
        return m_bundles.get();
    }

private:
    updater::UpdateCheckClient m_settings;
    RuntimeHandle m_runtime;
    std::once_flag m_resolver_once;
    std::unique_ptr<updater::UpdateCheckResolver> m_resolver;
    std::string m_resolver_error;
    std::once_flag m_bundles_once;
    std::shared_ptr<api::StreamingHttp> m_bundles;
    std::string m_bundles_error;
};

// The nine names are told apart by length first, as the updater's own
// dispatch does; anything else is left to the shell's unknown-command answer.
bool is_hotswap_name_length(std::size_t length)
{
    // For example, hotswap_check and hotswap_apply have 13 characters, hotswap_configure 17 and
    // hotswap_current_version 23. A match only lets the name through to the comparisons; a new
    // command of another length is rejected until its length is added here.
    return length == 13 || length == 16 || length == 17 || length == 18 || length == 20 || length == 23;
}

}

framework::PluginRegistration hotswap_plugin(std::shared_ptr<updater::HotswapState> state, RuntimeHandle runtime)
{
    using Command = updater::CommandAnswer (*)(updater::HotswapState&);
    // Built once and shared by later calls. The transparent comparison lets a string_view be
    // looked up without making a string.
    static std::map<std::string, Command, std::less<>> const blocking_commands = {
        { "hotswap_notify_ready", updater::hotswap_notify_ready },
        { "hotswap_rollback", updater::hotswap_rollback },
        { "hotswap_activate", updater::hotswap_activate },
        { "hotswap_current_version", updater::hotswap_current_version },
        { "hotswap_get_config", updater::hotswap_get_config },
    };
    // Shared by the handler and its tasks; making this object opens no client yet.
    auto clients = std::make_shared<UpdaterClients>(state->resolver, runtime);
    framework::PluginRegistration plugin;
    plugin.name = "hotswap";
    plugin.handler = [state, runtime, clients](framework::Invocation call) {
        // A view into the call's own command, which stays in place when only the responder is
        // moved out.
        std::string_view name = call.command;
        if (!is_hotswap_name_length(name.size()))
            return std::move(call).reject_not_found();
        if (auto found = blocking_commands.find(name); found != blocking_commands.end()) {
            auto command = found->second;
            runtime.spawn([runtime, state, command, responder = std::move(call.responder)]() mutable -> Task<void> {
                // Named first: see spawn_blocking.
                auto job = [state, command] { return command(*state); };
                auto answer = co_await runtime.spawn_blocking(std::move(job));
                // Two layers of failure: this one means the job itself gave no result, while an
                // error from the command lies inside the answer and is handled by answer_hotswap.
                if (!answer)
                    std::move(responder).reject(answer.error().message());
                else
                    answer_hotswap(std::move(responder), std::move(*answer));
            }).detach();
            return;
        }
        if (name == "hotswap_configure") {
            auto args = configure_args(call);
            if (!args)
                return std::move(call.responder).reject(args.error());
            // Runs on the calling thread, with no task in between, so the settings are handled
            // before the handler returns.
            return answer_hotswap(std::move(call.responder), updater::hotswap_configure(*state, *args));
        }
        if (name == "hotswap_check") {
            // Fetched while the responder is still here, so a client that could not be made is
            // answered without starting a task.
            auto resolver = clients->resolver();
            if (!resolver)
                return std::move(call.responder).reject(resolver.error());
            // Holding clients keeps the borrowed resolver alive until the check ends, even if the
            // plugin's handler is gone by then.
            runtime.spawn([state, clients, check = *resolver, responder = std::move(call.responder)]() mutable -> Task<void> {
                answer_hotswap(std::move(responder), co_await updater::hotswap_check(*state, *check));
            }).detach();
            return;
        }
        if (name == "hotswap_download" || name == "hotswap_apply") {
            auto http = clients->bundles();
            if (!http)
                return std::move(call.responder).reject(http.error());
            // Worked out before the task starts, because name points into the call, which the task
            // does not keep.
            bool apply = name == "hotswap_apply";
            runtime.spawn([state, clients, runtime, apply, bundles = *http, responder = std::move(call.responder)]() mutable -> Task<void> {
                auto& clock = runtime.clock();
                // Only a starting value, as the type needs one; both branches below replace it.
                updater::CommandAnswer answer = fail(updater::HotswapError::no_pending_update());
                if (apply)
                    answer = co_await updater::hotswap_apply(*state, *bundles, clock);
                else
                    answer = co_await updater::hotswap_download(*state, *bundles, clock);
                answer_hotswap(std::move(responder), std::move(answer));
            }).detach();
            return;
        }
        // Reached by names that have a fitting length but match no command.
        std::move(call).reject_not_found();
    };
    plugin.setup = [state](framework::AppHandle& app) -> Result<> {
        // Events can be sent only from here on, since the sink needs the application handle. It
        // keeps its own copy of the handle.
        state->set_event_sink([app](std::string_view name, std::string const& payload) {
            // Parsed as ordered JSON, so the page sees the members in the order the updater wrote
            // them.
            app.emit_ordered(std::string(name), nlohmann::ordered_json::parse(payload, nullptr, false));
        });
        return {};
    };
    return plugin;
}

// The plugin exists for its page script. It has no commands, so its handler gives the not-found
// answer to any name.
framework::PluginRegistration media_proxy_page_plugin()
{
    framework::PluginRegistration plugin;
    plugin.name = "qv-media-proxy";
    plugin.page_script = s_media_proxy_page_script;
    plugin.handler = [](framework::Invocation call) { std::move(call.responder).reject(framework::not_found_error(call.command)); };
    return plugin;
}

}
