/*
 * Text helpers for input of unknown quality: UTF-8 repair, trimming, quoting, searching, cutting
 * and a JSON syntax check. Functions that step by code point go through scalar_at, which does not
 * validate, so raw bytes have to pass utf8_lossy before them. The trimming and cutting functions
 * that return a string_view point into their argument and live no longer than its buffer.
 */
#include "tovix-api/src/rest/text.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace tovix::api {

namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is invalid;
// `bad` is then the length of the maximal invalid prefix to replace.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    // At least 1 even when the first byte is wrong, so utf8_lossy always moves forward.
    bad = 1;
    if (b0 < 0x80)
        return 1;
    size_t need;
    // Bounds for the second byte alone. The special cases below narrow them to exclude overlong
    // forms (e0, f0), surrogates (ed) and values above U+10FFFF (f4).
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 2;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 3;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return 0;
        unsigned char b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf))
            return 0;
        // Grows with each accepted byte. For e2 82 41 it reaches 2 before 41 fails, so the two
        // bytes become one replacement character and "A" is kept.
        bad = k + 1;
    }
    return need + 1;
}

// Decodes the scalar at `i` of valid UTF-8 and its length.
char32_t scalar_at(std::string_view s, size_t i, size_t& length)
{
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    // Reads the following bytes without a bounds check, trusting the lead byte for the length.
    char32_t c = b(i);
    if (c < 0x80) { length = 1; return c; }
    if (c < 0xe0) { length = 2; return ((c & 0x1f) << 6) | (b(i + 1) & 0x3f); }
    if (c < 0xf0) { length = 3; return ((c & 0x0f) << 12) | ((b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f); }
    length = 4;
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3f) << 12) | ((b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Counts nesting while the parser checks the syntax.
class DepthLimit : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Returning false stops the parse: level 128 is accepted, level 129 makes the whole input
    // invalid. Objects and arrays share the one counter.
    bool start_object(size_t) override { return ++m_depth <= 128; }
    bool key(string_t&) override { return true; }
    bool end_object() override { --m_depth; return true; }
    bool start_array(size_t) override { return ++m_depth <= 128; }
    bool end_array() override { --m_depth; return true; }
    bool parse_error(size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }

private:
    int m_depth { 0 };
};

}

// Valid input comes out unchanged. Each invalid run found by valid_sequence becomes one U+FFFD,
// which takes three bytes, so the result can be longer than the input.
std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad;
        size_t n = valid_sequence(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xef\xbf\xbd");
            i += bad;
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t length;
        if (!is_unicode_space(scalar_at(text, start, length)))
            break;
        start += length;
    }
    size_t end = text.size();
    while (end > start) {
        // Steps back over continuation bytes to the lead byte of the last character. For "a"
        // followed by U+3000 (61 e3 80 80), begin goes from 3 to 1, the space is recognised and
        // end becomes 1.
        size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80)
            --begin;
        size_t length;
        if (!is_unicode_space(scalar_at(text, begin, length)))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

// Missing, empty and all-blank text give the same result, nullopt, so a returned string is never
// empty.
std::optional<std::string> optional_trimmed(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto value = trim_unicode(*text);
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

// Compares single bytes and therefore also works on a body that has not been decoded.
std::string_view trim_ascii(std::string_view text)
{
    auto space = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Needs valid UTF-8. Printable characters beyond ASCII are copied as they are.
std::string debug_quote(std::string_view text)
{
    static char const hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length;
        char32_t c = scalar_at(text, i, length);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
                out += "\\u{";
                if (c >= 0x10) out += hex[c >> 4];
                out += hex[c & 0xf];
                out += '}';
            } else {
                out.append(text.substr(i, length));
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

// Folds just A-Z, so bytes beyond ASCII must match exactly. The result counts from the start of
// the haystack, not from the given offset.
size_t find_ascii_nocase(std::string_view haystack, std::string_view needle, size_t from)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (needle.size() > haystack.size())
        return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(haystack[i + k]) == lower(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

// Counts code points, not bytes: 100 of them can take up to 400 bytes. Shorter text comes back
// whole.
std::string_view first_scalars(std::string_view text, size_t count)
{
    size_t i = 0;
    for (size_t n = 0; n < count && i < text.size(); ++n) {
        size_t length;
        scalar_at(text, i, length);
        i += length;
    }
    return text.substr(0, i);
}

std::string_view cut_at_char_boundary(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    size_t end = max_bytes;
    // text[end] is the first byte to be dropped. If it is a continuation byte, the cut would split
    // a character, so it moves back to the lead byte: a three-byte character at 255-257 with a
    // limit of 256 leaves 255 bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

bool is_json_value(std::string_view bytes)
{
    DepthLimit limit;
    // The final true demands that nothing follows the value, so "{} x" fails. Bare values such as
    // 12 or "a" count as JSON; empty input does not.
    return nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &limit, nlohmann::json::input_format_t::json, true);
}

}
