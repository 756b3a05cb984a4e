/*
 * Adapts a plugin to the bridge by building callbacks for set-up, page replacement and calls. The
 * call handler turns an invocation into a Call with its scopes, wraps the bridge's responder so
 * that the result comes back through answer_invocation, and picks the thread on which run invokes
 * the plugin. Set-up fills the app slot that the handler reads; until then calls run on the thread
 * that delivered them.
 */
#include "plugins/wiring/plugin_registration.h"

#include "runtime/runtime.h"

#include <cstdio>
#include <exception>

namespace tovix::plugins {

namespace {

// Each thread choice ends here, so an exception thrown by the plugin is logged and goes no
// further. The name is printed by explicit length and needs no terminating zero.
void run(Plugin& plugin, Call call, Responder respond)
{
    try {
        plugin.invoke(std::move(call), std::move(respond));
    } catch (std::exception const& error) {
        // The responder went with the exception: the bridge answers the call
        // as dropped.
        std::fprintf(stderr, "[plugins] %.*s failed: %s\n", int(plugin.name().size()), plugin.name().data(), error.what());
    } catch (...) {
        std::fprintf(stderr, "[plugins] %.*s failed\n", int(plugin.name().size()), plugin.name().data());
    }
}

}

void answer_invocation(framework::Responder responder, CommandResult result)
{
    if (!result) {
        std::move(responder).reject(Json(result.error().message()));
        return;
    }
    if (auto* bytes = std::get_if<Bytes>(&*result)) {
        std::move(responder).resolve_bytes(std::move(*bytes));
        return;
    }
    // The bridge writes text that is not UTF-8 replaced, never throwing.
    std::move(responder).resolve(std::move(std::get<Json>(*result)));
}

framework::PluginRegistration plugin_registration(std::shared_ptr<Plugin> plugin, PluginWiring wiring)
{
    framework::PluginRegistration registration;
    registration.name = std::string(plugin->name());
    registration.page_script = std::move(wiring.page_script);
    registration.setup = [slot = wiring.app, setup = std::move(wiring.setup)](framework::AppHandle& app) -> Result<> {
        slot->set(app);
        if (setup)
            return setup(app);
        return {};
    };
    registration.page_replaced = [plugin](std::string const& webview_label) { plugin->page_replaced(webview_label); };
    registration.handler = [plugin, thread = wiring.thread, access = wiring.access, file_scopes = wiring.file_scopes, slot = wiring.app](framework::Invocation invocation) {
        Call call;
        // Command and label are copied, not moved: the scope lookups below read the invocation's
        // label again.
        call.command = invocation.command;
        call.webview_label = invocation.webview_label;
        // JSON that is not an object, such as an array or null, leaves call.args as it was built.
        if (auto* raw = std::get_if<framework::Bytes>(&invocation.body))
            call.body = std::move(*raw);
        else if (auto& args = std::get<Json>(invocation.body); args.is_object())
            call.args = std::move(args);
        // A page from elsewhere is granted nothing, even where no access
        // check stopped its call.
        if (access) {
            auto origin = invocation.origin == framework::CallOrigin::Local ? access::CallOrigin::local() : access::CallOrigin::remote({});
            call.scopes = granted_scopes(*access, plugin->name(), call.command, invocation.webview_label, origin);
            if (file_scopes)
                add_file_scopes(*access, *file_scopes, invocation.webview_label, origin, call.scopes);
        }

        // Good for one answer: the first call moves the bridge's responder out, which is why the
        // lambda is mutable.
        Responder respond = [responder = std::move(invocation.responder)](CommandResult result) mutable {
            answer_invocation(std::move(responder), std::move(result));
        };
        auto app = slot->get();
        if (thread == PluginThread::Caller || !app) {
            run(*plugin, std::move(call), std::move(respond));
            return;
        }
        if (thread == PluginThread::Blocking) {
            // The job holds its own reference to the plugin, so the plugin outlives the wait in
            // the queue.
            app->runtime().blocking_pool().submit([plugin, call = std::move(call), respond = std::move(respond)]() mutable {
                run(*plugin, std::move(call), std::move(respond));
            });
            return;
        }
        // run_on_main takes a copyable function.
        auto job = std::make_shared<std::pair<Call, Responder>>(std::move(call), std::move(respond));
        // Moves out of the shared pair, so the job must run at most once.
        app->run_on_main([plugin, job] { run(*plugin, std::move(job->first), std::move(job->second)); });
    };
    return registration;
}

}
