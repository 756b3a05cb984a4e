/*
 * Converts between bytes and Base64 text in two alphabets, six bits per symbol. Encoding picks
 * symbols from an alphabet string; decoding looks characters up in a table built from the same
 * string at compile time. base64_decode hands the canonical form to base64_decode_canonical, which
 * works group by group and reports where it stopped, and reads the other forms itself with a
 * running bit buffer.
 */
#include "runtime/base64.h"

#include <array>

namespace tovix {

namespace {

constexpr std::string_view s_standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view s_url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: each character's entry holds its position, and -1 marks a character outside
// it. In the standard table 'A' gives 0, '/' gives 63 and '-' gives -1.
constexpr auto values_of(std::string_view alphabet)
{
    std::array<std::int8_t, 256> table {};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto s_standard_values = values_of(s_standard);
constexpr auto s_url_values = values_of(s_url);

}

std::string base64_encode(std::span<std::uint8_t const> bytes, Base64Alphabet alphabet, Base64Form form)
{
    std::string_view const symbols = alphabet == Base64Alphabet::Url ? s_url : s_standard;
    bool const padded = form != Base64Form::Unpadded;
    std::string out;
    // Three bytes make four symbols, rounded up: 4 bytes reserve (4 + 2) / 3 * 4 = 8. Unpadded
    // text may need up to two fewer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(symbols[(v >> 18) & 63]);
        out.push_back(symbols[(v >> 12) & 63]);
        out.push_back(symbols[(v >> 6) & 63]);
        out.push_back(symbols[v & 63]);
    }
    std::size_t const rest = bytes.size() - i;
    // One byte left makes two symbols and two bytes make three, with the unused low bits zero. The
    // single byte 0x4D becomes "TQ", then "==" unless the form is unpadded.
    if (rest) {
        std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        if (rest == 2)
            v |= std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(symbols[(v >> 18) & 63]);
        out.push_back(symbols[(v >> 12) & 63]);
        if (rest == 2)
            out.push_back(symbols[(v >> 6) & 63]);
        if (padded)
            out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

Result<std::vector<std::uint8_t>, Base64Refusal> base64_decode_canonical(std::string_view text, Base64Alphabet alphabet)
{
    auto const& values = alphabet == Base64Alphabet::Url ? s_url_values : s_standard_values;
    using Kind = Base64Refusal::Kind;
    std::vector<std::uint8_t> out;
    if (text.empty())
        return out;
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Looks at a lone trailing character before the groups: "TQ==!" is refused for the '!' at
    // offset 4, not for the '=' at offset 2.
    if (text.size() % 4 == 1 && byte_at(text.size() - 1) != '=' && values[byte_at(text.size() - 1)] < 0)
        return fail(Base64Refusal { Kind::Symbol, text.size() - 1, byte_at(text.size() - 1) });

    // The last group is held back even when whole, since only it may carry padding: lengths 6 and
    // 8 both give tail 4. Empty text must have returned by now, or size() - 4 would wrap around.
    std::size_t const tail = text.size() % 4 == 0 ? text.size() - 4 : text.size() - text.size() % 4;
    out.reserve(tail / 4 * 3 + 3);
    for (std::size_t i = 0; i < tail; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            auto const value = values[byte_at(i + k)];
            if (value < 0)
                return fail(Base64Refusal { Kind::Symbol, i + k, byte_at(i + k) });
            group = (group << 6) | std::uint32_t(value);
        }
        out.push_back(std::uint8_t(group >> 16));
        out.push_back(std::uint8_t(group >> 8));
        out.push_back(std::uint8_t(group));
    }

    // The last group: 2 to 4 symbols, then padding to four.
    std::uint32_t bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_padding = 0;
    unsigned char last_symbol = 0;
    for (std::size_t i = tail; i < text.size(); ++i) {
        unsigned char const byte = byte_at(i);
        if (byte == '=') {
            if (i - tail < 2)
                return fail(Base64Refusal { Kind::Symbol, i, byte });
            if (padding++ == 0)
                first_padding = i;
            continue;
        }
        // A symbol after padding puts the blame on the padding: "TQ=A" reports the '=' at offset
        // 2.
        if (padding > 0)
            return fail(Base64Refusal { Kind::Symbol, first_padding, '=' });
        auto const value = values[byte];
        if (value < 0)
            return fail(Base64Refusal { Kind::Symbol, i, byte });
        // Symbols fill the word from the top, at shifts 26, 20, 14 and 8, so the first decoded
        // byte is the top eight bits however many symbols follow.
        bits |= std::uint32_t(value) << (26 - 6 * symbols);
        ++symbols;
        last_symbol = byte;
    }
    if (symbols < 2)
        return fail(Base64Refusal { Kind::Length, tail + symbols, 0 });
    if ((symbols + padding) % 4 != 0)
        return fail(Base64Refusal { Kind::Padding, 0, 0 });
    std::size_t const bytes = symbols * 6 / 8;
    // Two symbols hold 12 bits but only one byte, so the mask covers the 24 bits below it. "TQ=="
    // gives 0x4D000000 and passes; "TR==" gives 0x4D100000 and is refused.
    if (bits & (~std::uint32_t(0) >> (bytes * 8)))
        return fail(Base64Refusal { Kind::LastSymbol, tail + symbols - 1, last_symbol });
    for (std::size_t k = 0; k < bytes; ++k)
        out.push_back(std::uint8_t(bits >> (24 - 8 * k)));
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form, Base64Alphabet alphabet)
{
    if (form == Base64Form::Canonical) {
        auto decoded = base64_decode_canonical(text, alphabet);
        if (!decoded)
            return std::nullopt;
        return std::move(*decoded);
    }
    auto const& s_values = alphabet == Base64Alphabet::Url ? s_url_values : s_standard_values;
    std::size_t padding = 0;
    // Strips the whole run of trailing '=', so in the lenient form "TQ", "TQ==" and "TQ===" all
    // give the byte 0x4D. An '=' further in has no table value and fails below.
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string_view const digits = text.substr(0, text.size() - padding);
    if (form == Base64Form::Unpadded && padding > 0)
        return std::nullopt;
    // One digit alone carries no whole byte: no encoder ends that way.
    if (digits.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : digits) {
        auto const value = s_values[static_cast<unsigned char>(c)];
        if (value < 0)
            return std::nullopt;
        buffer = (buffer << 6 | static_cast<std::uint32_t>(value)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    // The low bits of the last digit that belong to no byte.
    if (form == Base64Form::Unpadded && (buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

}
