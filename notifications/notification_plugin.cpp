/*
 * Answers the page's notification commands. invoke() parses the call text, picks out "args" and
 * passes it to invoke_parsed(), which dispatches on the command; notify() and remove_active() read
 * their argument into records, and the remaining commands have fixed answers. An Answer holds
 * either the JSON result or the rejection text, and an empty optional means the command is not
 * served. The methods that handle calls change no member, so overlapping calls share just the
 * context and the notifier.
 */
#include "notifications/notification_plugin.h"

#include <fmt/format.h>
#include <unistd.h>

namespace tovix::notifications {

// Defined in the generated page_script.cpp.
extern char const* const page_script_template;

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view key, std::string_view command)
{
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

}

std::string program_file_name()
{
    char buffer[4096];
    // readlink() writes no terminator, so the returned length bounds the path. An error or an
    // empty result gives the fixed name; otherwise /usr/bin/demo gives demo.
    auto length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return "tovix";
    std::string_view path(buffer, size_t(length));
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

NotificationPlugin::NotificationPlugin(NotificationContext context, std::shared_ptr<DesktopNotifier const> notifier)
    : m_context(std::move(context))
    , m_notifier(std::move(notifier))
{
}

namespace {

// This list and the branches of invoke_parsed() must agree: a command added here without a branch
// there would fall through to the last return and be answered with true.
bool is_served(std::string_view command)
{
    return command == "notify" || command == "get_active" || command == "remove_active"
        || command == "request_permission" || command == "is_permission_granted";
}

}

std::optional<NotificationPlugin::Answer> NotificationPlugin::invoke(std::string_view command, std::string_view call_text) const
{
    // Checked before parsing, so an unknown command is reported as not served even when its text
    // is malformed.
    if (!is_served(command))
        return std::nullopt;
    auto invalid = [&](std::string_view reason) {
        return Answer(std::unexpected(fmt::format("invalid args for command `{}`: {}", command, reason)));
    };
    auto call = parse_page_json(call_text);
    if (!call)
        return invalid(call.error().message());
    JsonValue const* args = nullptr;
    // A call that parses to something other than an object has no members, so the loop does
    // nothing and the command runs with empty arguments.
    for (auto const& [key, value] : call->members()) {
        if (key != "args")
            continue;
        // The bridge keeps one of them; which one must not matter.
        if (args)
            return invalid("duplicate field `args`");
        args = &value;
    }
    return invoke_parsed(command, args ? *args : JsonValue::object());
}

std::optional<NotificationPlugin::Answer> NotificationPlugin::invoke_parsed(std::string_view command, JsonValue const& parsed) const
{
    if (!is_served(command))
        return std::nullopt;
    // Arguments that are not an object name no keys; the commands then see
    // their keys as missing.
    static JsonValue const no_args = JsonValue::object();
    JsonValue const& args = parsed.kind() == JsonValue::Kind::Object ? parsed : no_args;

    if (command == "notify")
        return notify(args);
    if (command == "remove_active")
        return remove_active(args);
    if (command == "get_active")
        return Answer(nlohmann::json::array());
    if (command == "request_permission")
        return Answer(nlohmann::json("granted"));
    return Answer(nlohmann::json(true));
}

DesktopNotification NotificationPlugin::desktop_request(NotificationData const& data) const
{
    DesktopNotification request;
    request.app_name = m_context.program_name;
    // value_or() replaces an absent field, not an empty one: a title of "" stays empty, while a
    // missing title falls back to the product name and then to empty text.
    request.app_icon = data.icon.value_or(m_context.program_name);
    request.summary = data.title.value_or(m_context.product_name.value_or(""));
    request.body = data.body.value_or("");
    request.sound_name = data.sound;
    return request;
}

NotificationPlugin::Answer NotificationPlugin::notify(JsonValue const& args) const
{
    auto const* options = args.find("options");
    if (!options)
        return std::unexpected(missing_key("options", "notify"));
    auto data = NotificationData::read(*options);
    if (!data)
        return std::unexpected(invalid_args("options", "notify", data.error().message()));
    auto shown = m_notifier->show(desktop_request(*data));
    if (!shown)
        return std::unexpected("failed to show notification: " + shown.error().message());
    return nlohmann::json(nullptr);
}

NotificationPlugin::Answer NotificationPlugin::remove_active(JsonValue const& args)
{
    auto const* notifications = args.find("notifications");
    if (!notifications)
        return std::unexpected(missing_key("notifications", "remove_active"));
    // Nothing is tracked on this desktop: the references are only checked.
    auto refs = ActiveNotificationRef::read_list(*notifications);
    if (!refs)
        return std::unexpected(invalid_args("notifications", "remove_active", refs.error().message()));
    return nlohmann::json(nullptr);
}

std::string NotificationPlugin::page_script()
{
    std::string script = page_script_template;
    static constexpr std::string_view marker = "__TEMPLATE_windows__";
    // The search resumes where the replacement starts; since "false" does not contain the marker,
    // each pass removes one occurrence and the loop ends.
    for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at))
        script.replace(at, marker.size(), "false");
    return script;
}

}
