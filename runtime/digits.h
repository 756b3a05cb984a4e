#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Number texts read from outside (headers, ids, escapes): exact digit rules,
// no locale, no white space, overflow refused.
namespace tovix {

// The value of one hexadecimal digit, or -1.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decimal digits with an optional leading '+', within 64 bits.
constexpr std::optional<std::uint64_t> parse_decimal_u64(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}
