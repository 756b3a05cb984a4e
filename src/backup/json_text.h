#pragma once

// The compact JSON forms of the archive's row lines, written by hand so that
// a row costs no JSON object: strings with invalid UTF-8 replaced by U+FFFD,
// doubles in their shortest form that still reads back as a double.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovix::backup {

void append_json_string(std::string& out, std::string_view bytes);
// NaN and the infinities have no JSON form and become null.
void append_json_real(std::string& out, double value);
void append_json_integer(std::string& out, std::int64_t value);
void append_base64_string(std::string& out, std::span<std::uint8_t const> bytes);

}
