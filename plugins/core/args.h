#pragma once

// Reading command arguments sent by the page. Every value is checked: a
// missing or mistyped argument is a clear error, never an exception.

#include "plugins/core/plugin.h"

#include <optional>

namespace tovix::plugins {

// "missing argument <key>".
Error missing_argument(std::string_view key);

[[nodiscard]] Result<std::string> string_arg(Json const& args, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> optional_string_arg(Json const& args, std::string_view key);
[[nodiscard]] Result<bool> bool_arg(Json const& args, std::string_view key, bool fallback);
[[nodiscard]] Result<std::uint64_t> unsigned_arg(Json const& args, std::string_view key);
// An object argument; absent or null gives an empty object.
[[nodiscard]] Result<Json> object_arg(Json const& args, std::string_view key);
// Bytes from an array of numbers 0..255 or a base64 string.
[[nodiscard]] Result<Bytes> bytes_value(Json const& value, std::string_view key);

}
