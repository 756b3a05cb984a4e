/*
 * Repairs JSON text in one pass that tracks whether it is inside a string, where alone an escape
 * counts, and decodes the four digits of an escape and of its possible partner with the same
 * helper. The result string is created at the first lone surrogate; until then nothing is copied.
 */
#include "runtime/json_surrogates.h"

#include <cstdint>

namespace tovix {

namespace {

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char const c = text[i];
        int const digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + std::uint32_t(digit);
    }
    return value;
}

}

std::optional<std::string> replace_lone_surrogates(std::string_view text)
{
    std::optional<std::string> out;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\')
            continue;
        if (i + 1 < text.size() && text[i + 1] == 'u') {
            if (auto unit = hex4(text, i + 2); unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
                bool const high = *unit < 0xDC00;
                bool paired = false;
                if (high && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
                    auto low = hex4(text, i + 8);
                    paired = low && *low >= 0xDC00 && *low <= 0xDFFF;
                }
                if (paired) {
                    // A pair is 12 bytes; the loop's own step adds the last.
                    i += 11;
                    continue;
                }
                if (!out)
                    out.emplace();
                out->append(text.substr(copied, i - copied));
                out->append("\\ufffd");
                copied = i + 6;
                i += 5;
                continue;
            }
        }
        ++i; // the escaped character
    }
    if (out)
        out->append(text.substr(copied));
    return out;
}

}
