/*
 * Handles small page commands, each of which takes the call's arguments and returns either a JSON
 * answer or the JSON value that rejects the call. Handlers with required arguments read them
 * through TRY_ARG first, so a missing or mistyped argument is reported before any platform
 * refusal. Refusals have two shapes: a plain string from reject, and an AppError object from
 * windows_only. Nothing is kept between calls; ws_log_event writes to the stream its caller passes
 * in.
 */
#include "src/lib/shell_commands.h"

#include "tovix/build_settings.h"
#include "src/state/app_error.h"

#include <array>
#include <ostream>
#include <string>
#include <string_view>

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

// Page text as the rest of one log line: control characters (C0 and DEL)
// and the backslash are written as escapes, so the page cannot end the line
// or write one that looks like the program's own.
std::string one_line(std::string_view text)
{
    static constexpr char s_hex[] = "0123456789abcdef";
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a byte such as 0xc3 is negative: without the cast it would pass
        // the test below 0x20 and index s_hex out of range.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\':
            // Doubling keeps a backslash and n sent as text apart from a real line feed, which
            // gets a single backslash.
            line += "\\\\";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        case '\t':
            line += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                line += "\\x";
                // Two digits for each byte: 0x1b gives '1' from the high half and 'b' from the low
                // half.
                line += s_hex[byte >> 4];
                line += s_hex[byte & 0xf];
            } else {
                // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
                line += c;
            }
        }
    }
    return line;
}

}

// The return inside the statement expression leaves the calling function, so this works only where
// the return type accepts reject's result.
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
        // The comparison is exact: "notes" gets the platform refusal, "Notes" falls through to the
        // unknown one.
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
    // Succeeds for whatever label is given, in keeping with list_child_instances, which reports no
    // instances.
    return CommandJson(nullptr);
}

CommandOutcome list_child_instances(CommandArgs const&)
{
    return CommandJson::array();
}

CommandOutcome ws_log_event(CommandArgs const& args, std::ostream& log)
{
    auto message = TRY_ARG(args.required<std::string>("message"));
    log << "[chat-ws-event] " << one_line(message) << '\n';
    log.flush();
    return CommandJson(nullptr);
}

CommandOutcome webview_version(CommandJson version_text)
{
    return version_text;
}

}
