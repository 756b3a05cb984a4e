#pragma once

// A strict reader for the updater's JSON records: exactly one value with only
// space, tab, line feed and carriage return around it (a byte order mark is
// refused), and an object that names a key twice is an error. Read by the
// one strict reader (runtime/json_value.h), at most 128 levels deep.

#include "runtime/result.h"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovix::updater {

[[nodiscard]] Result<nlohmann::json, std::string> parse_strict_json(std::string_view text);

}

namespace tovix::updater {

// Conversions of one member value for the record readers; `key` names the
// member in the error text. Integers take only JSON integers without sign,
// fraction or exponent that fit the width.
[[nodiscard]] Result<std::string, std::string> json_as_text(nlohmann::json const&, std::string_view key);
[[nodiscard]] Result<bool, std::string> json_as_bool(nlohmann::json const&, std::string_view key);
[[nodiscard]] Result<std::uint64_t, std::string> json_as_u64(nlohmann::json const&, std::string_view key);
[[nodiscard]] Result<std::uint32_t, std::string> json_as_u32(nlohmann::json const&, std::string_view key);

// The member named `key` of an object, or null when it is missing.
nlohmann::json const* json_member(nlohmann::json const& object, std::string_view key);
// The same, or "missing field `key`" when it is missing.
[[nodiscard]] Result<nlohmann::json const*, std::string> json_required(nlohmann::json const& object, std::string_view key);

// The member named `key` of an object; "missing field `key`" when it is missing.
[[nodiscard]] Result<nlohmann::json const*, std::string> json_required(nlohmann::json const& object, std::string_view key);

}
