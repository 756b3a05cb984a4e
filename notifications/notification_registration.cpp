/*
 * Registers the plugin with the shell and carries calls to it. The set-up callback builds the
 * plugin and stores it with the application handle in a slot; the handler copies both out and
 * queues the call on the blocking pool, where run() invokes the plugin and answer() turns the
 * outcome into a resolve or a reject. Both callbacks share ownership of the slot, and a call that
 * comes before set-up is rejected.
 */
#include "notifications/notification_registration.h"

#include "framework/command_texts.h"
#include "notifications/notification_plugin.h"
#include "runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace tovix::notifications {

namespace {

// Made in the set-up, once the application (and its product name) is known.
struct PluginSlot {
    // Guards plugin and app, which the set-up writes and the handler reads, so a handler cannot
    // see one from before the set-up and the other from after it.
    std::mutex mutex;
    std::shared_ptr<NotificationPlugin const> plugin;
    std::optional<framework::AppHandle> app;
};

void answer(framework::Invocation& invocation, std::optional<NotificationPlugin::Answer> answer)
{
    if (!answer) {
        // The plugin's own short form: "Command cancel not found".
        std::move(invocation.responder).reject(nlohmann::json(framework::not_found_error(invocation.command)));
        return;
    }
    if (*answer)
        std::move(invocation.responder).resolve(std::move(**answer));
    else
        std::move(invocation.responder).reject(nlohmann::json(std::move(answer->error())));
}

void run(NotificationPlugin const& plugin, framework::Invocation& invocation)
{
    try {
        // The records judge the page's own text; a call made in the program
        // has only its tree, which holds no repeated key to judge.
        std::string made;
        // The string is declared outside this block because the view passed to invoke() points
        // into it. A body that is not JSON becomes {"args":{}}.
        if (!invocation.call_text) {
            auto const* args = std::get_if<nlohmann::json>(&invocation.body);
            made = nlohmann::json { { "args", args ? *args : nlohmann::json::object() } }.dump();
        }
        answer(invocation, plugin.invoke(invocation.command, invocation.call_text ? std::string_view(*invocation.call_text) : made));
    } catch (std::exception const& error) {
        // Left unanswered: the bridge reports the call as dropped.
        std::fprintf(stderr, "[notification] %s failed: %s\n", invocation.command.c_str(), error.what());
    }
}

}

framework::PluginRegistration notification_plugin_registration(NotificationPluginDeps deps)
{
    auto slot = std::make_shared<PluginSlot>();
    framework::PluginRegistration registration;
    registration.name = std::string(NotificationPlugin::name);
    registration.page_script = NotificationPlugin::page_script();
    registration.setup = [slot, deps = std::move(deps)](framework::AppHandle& app) -> Result<> {
        // The name given in deps wins; otherwise a non-empty configured name is used, and with
        // neither the product name stays absent.
        auto product = deps.product_name;
        if (!product && !app.settings().product_name.empty())
            product = app.settings().product_name;
        auto notifier = std::make_shared<DesktopNotifier const>(deps.notifier);
        std::lock_guard lock(slot->mutex);
        slot->plugin = std::make_shared<NotificationPlugin const>(NotificationContext { program_file_name(), product }, std::move(notifier));
        slot->app.emplace(app);
        return {};
    };
    registration.handler = [slot](framework::Invocation invocation) {
        std::shared_ptr<NotificationPlugin const> plugin;
        std::optional<framework::AppHandle> app;
        {
            std::lock_guard lock(slot->mutex);
            plugin = slot->plugin;
            app = slot->app;
        }
        if (!plugin || !app) {
            std::move(invocation.responder).reject(nlohmann::json("notifications are not set up"));
            return;
        }
        // The job holds its own plugin reference, and notify() can block there without holding the
        // slot's lock. The lambda is mutable because answering moves from the responder.
        app->runtime().blocking_pool().submit([plugin, invocation = std::move(invocation)]() mutable { run(*plugin, invocation); });
    };
    return registration;
}

}
