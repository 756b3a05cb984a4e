#pragma once

// Text helpers for the names of the version store: UTF-8 checks, Unicode
// white-space trimming and the "seq-<n>" directory names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater {

bool is_valid_utf8(std::string_view bytes);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// An unsigned 64-bit decimal: an optional single "+", then one or more ASCII
// digits (leading zeros allowed), at most 18446744073709551615.
std::optional<std::uint64_t> parse_sequence_number(std::string_view text);

// The sequence of a name "seq-" followed by such a number.
std::optional<std::uint64_t> parse_version_dir_name(std::string_view name);

// The name the writers give a version directory: "seq-" and the decimal number.
std::string version_dir_name(std::uint64_t sequence);

}
