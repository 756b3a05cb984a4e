/*
 * Decodes UTF-8 one code point at a time and builds a validity check, a lossy repair and
 * white-space trimming on that decoder; it also converts between sequence numbers and directory
 * names. The decoder's answer of 0 for bad bytes steers its callers: the check fails, the repair
 * substitutes a character, and trimming treats the byte as content.
 */
#include "updater/store_names.h"

#include "runtime/digits.h"


namespace tovix::updater {

namespace {

// Decodes one code point at `position`; answers its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t decode_one(std::string_view bytes, std::size_t position, char32_t& code_point)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(position);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read, or a sequence cut short at the end would
    // be read past the view.
    if (position + length > bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(position + i);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    // `minimum` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 gives
    // 0x110000 and fails the upper bound.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    code_point = value;
    return length;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

}

bool is_valid_utf8(std::string_view bytes)
{
    char32_t code_point;
    for (std::size_t i = 0; i < bytes.size();) {
        auto length = decode_one(bytes, i, code_point);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    char32_t code_point;
    for (std::size_t i = 0; i < bytes.size();) {
        auto length = decode_one(bytes, i, code_point);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Skips a single byte so that a valid character right after it is kept. A truncated E2
            // 82 therefore yields two replacement characters.
            ++i;
            continue;
        }
        text.append(bytes.substr(i, length));
        i += length;
    }
    return text;
}

std::string_view trim_white_space(std::string_view text)
{
    char32_t code_point;
    std::size_t start = 0;
    while (start < text.size()) {
        auto length = decode_one(text, start, code_point);
        if (length == 0 || !is_white_space(code_point))
            break;
        start += length;
    }
    // Walk forward and remember where the last non-space character ended.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        auto length = decode_one(text, i, code_point);
        if (length == 0) {
            // An undecodable byte counts as content and is never trimmed.
            ++i;
            end = i;
            continue;
        }
        i += length;
        if (!is_white_space(code_point))
            end = i;
    }
    // For text that is all white space, `end` still equals `start` and the view is empty. The
    // result points into the caller's text and must not outlive it.
    return text.substr(start, end - start);
}

std::optional<std::uint64_t> parse_sequence_number(std::string_view text)
{
    return parse_decimal_u64(text);
}

std::optional<std::uint64_t> parse_version_dir_name(std::string_view name)
{
    if (!name.starts_with("seq-"))
        return std::nullopt;
    // Leading zeros are accepted, so "seq-007" reads as 7 while the writer below spells it
    // "seq-7"; distinct names can share one sequence.
    return parse_sequence_number(name.substr(4));
}

std::string version_dir_name(std::uint64_t sequence)
{
    return "seq-" + std::to_string(sequence);
}

}
