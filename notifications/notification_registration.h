#pragma once

// The notification plugin as the framework registers it: "notification",
// its page script (the page's `Notification`), and its five commands run on
// the blocking pool, since `notify` waits for the desktop's notification
// service. A command it does not serve answers "Command <command> not found".
//
//   TRY(builder.add_plugin(notifications::notification_plugin_registration()));

#include "framework/app.h"
#include "notifications/desktop_notifier.h"

#include <optional>
#include <string>

namespace tovix::notifications {

struct NotificationPluginDeps {
    // The summary of an untitled notification; the application's product
    // name when unset.
    std::optional<std::string> product_name;
    // The bus and time-out of the desktop calls (the session bus by default).
    DesktopNotifier::Options notifier;
};

[[nodiscard]] framework::PluginRegistration notification_plugin_registration(NotificationPluginDeps deps = {});

}
