#pragma once

// The wire format of docs/bridge.md: reading the page's calls, writing the
// scripts that carry answers, channel messages and events back, and the
// transport script that holds a page load's key.

#include "framework/command_texts.h"
#include "framework/invocation.h"
#include "runtime/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovix::framework {

// One call as the page posted it. `body_error` is set when the call is well
// formed but its arguments are not: the call is then answered with that error.
struct CallMessage {
    std::string key;
    std::uint64_t id { 0 };
    std::string cmd;
    std::variant<Json, Bytes> body { Json::object() };
    std::optional<std::string> body_error;
};

// Fails (the message is dropped unanswered) for anything that is not a call.
Result<CallMessage> parse_call_message(std::string_view text);

// The script that hands `message` to the page's bridge core.
std::string receive_script(Json const& message);
std::string receive_script(OrderedJson const& message);

Json ok_message(std::uint64_t id, Json value);
OrderedJson ordered_ok_message(std::uint64_t id, OrderedJson value);
Json error_message(std::uint64_t id, Json error);
Json inline_bytes_message(std::uint64_t id, Bytes const& bytes);
Json pickup_bytes_message(std::uint64_t id, std::string const& url);
Json channel_message(std::uint64_t channel, std::uint64_t index, Json message);
Json event_message(std::string const& event, Json payload);
OrderedJson ordered_event_message(std::string const& event, OrderedJson payload);

std::string dropped_error(std::string_view cmd);
std::string not_allowed_error(std::string_view cmd);
std::string invalid_args_error(std::string_view cmd);
std::string invalid_bytes_error(std::string_view cmd);
std::string too_deep_error(std::string_view cmd);

// 32 lower-case hexadecimal characters from the system's random source.
std::string random_key();
// Defines the frozen window.__TOVIX_IPC__ whose post() adds `key`.
std::string transport_script(std::string_view key);
// Defines the frozen window.__TOVIX_INTERNALS__: invoke(cmd, args) for the
// plugins' page scripts, usable from document start, and the receiver of
// its answers.
std::string internals_script();


// "plugin:NAME|cmd" → (NAME, cmd); none for application commands and for a
// plugin command without "|".
struct PluginCommand {
    std::string_view plugin;
    std::string_view command;
};
bool is_plugin_command(std::string_view cmd);
std::optional<PluginCommand> split_plugin_command(std::string_view cmd);

}
