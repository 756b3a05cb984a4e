/*
 * Appends one complete JSON value at a time to the end of a caller's string, leaving keys, commas
 * and brackets to the caller.
 */
#include "src/backup/json_text.h"

#include "runtime/base64.h"
#include "tovix-api/src/rest/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tovix::backup {

void append_json_string(std::string& out, std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string repaired;
    // Pure ASCII is already valid UTF-8, so it skips the repairing copy. The copy is declared
    // outside this block because bytes views it during the loop below.
    if (std::ranges::any_of(bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        repaired = api::utf8_lossy(bytes);
        bytes = repaired;
    }
    out += '"';
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void append_json_real(std::string& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so the conversion cannot run out of room.
    char buffer[32];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, end - buffer);
    out += text;
    // Keep it a REAL when it is read back: 3 is written 3.0.
    if (text.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

void append_json_integer(std::string& out, std::int64_t value)
{
    // The longest value, -9223372036854775808, takes 20 characters.
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void append_base64_string(std::string& out, std::span<std::uint8_t const> bytes)
{
    out += '"';
    out += base64_encode(bytes);
    out += '"';
}

}
