#pragma once

// The page's notification plugin, "notification": it reads the page's
// requests and shows them as desktop notifications. Framework-free: the shell
// hands it a command name and the page's call as JSON text, and gets
// back either "not served" (the shell answers with its command-not-found
// text) or the answer, a JSON value or the rejection text. Calls may come
// from any thread and overlap; `notify` blocks its caller until the desktop
// service answers or the notifier's time-out passes.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "notifications/desktop_notifier.h"
#include "notifications/notification_records.h"
#include "runtime/result.h"

namespace tovix::notifications {

// What the plugin needs of the application; fixed at start-up.
struct NotificationContext {
    // The running program's file name: the application name and fallback icon.
    std::string program_name;
    // The configured product name, the summary of an untitled notification.
    std::optional<std::string> product_name;
};

// The file name of the running executable.
std::string program_file_name();

class NotificationPlugin {
public:
    static constexpr std::string_view name = "notification";

    using Answer = Result<nlohmann::json, std::string>;

    NotificationPlugin(NotificationContext context, std::shared_ptr<DesktopNotifier const> notifier);

    // std::nullopt: the command is not served by this plugin.
    // `call_text` is the call message as the page posted it, with the
    // arguments under "args" (none: no arguments). They are read from that
    // text, never from a map-shaped tree, so a repeated key stays visible and
    // the records refuse it.
    std::optional<Answer> invoke(std::string_view command, std::string_view call_text) const;

    // What the desktop is asked to show for a record.
    DesktopNotification desktop_request(NotificationData const&) const;

    // The script the shell runs at the start of every page load, before the
    // page's own scripts. It replaces the page's `Notification`.
    static std::string page_script();

private:
    std::optional<Answer> invoke_parsed(std::string_view command, JsonValue const& args) const;
    Answer notify(JsonValue const& args) const;
    static Answer remove_active(JsonValue const& args);

    NotificationContext m_context;
    std::shared_ptr<DesktopNotifier const> m_notifier;
};

}
