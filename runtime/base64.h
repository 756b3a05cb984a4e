#pragma once

// Base64 (RFC 4648): the one codec for the bridge's byte answers, the
// plugins' byte arguments, and the URL-safe unpadded texts of tokens and keys.

#include "runtime/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix {

// How exact a text must be to decode.
enum class Base64Form {
    // Padded to a multiple of four, unused low bits zero: exactly what
    // `base64_encode` writes, so one byte string has one text.
    Canonical,
    // Padding may be missing (or longer), unused low bits are ignored: what
    // page code may hand over from other encoders.
    Lenient,
    // No padding at all, unused low bits zero: the one text of a byte string
    // in the unpadded form (section 5 of the RFC writes URL-safe text so).
    Unpadded,
};

enum class Base64Alphabet {
    Standard, // "+" and "/"
    Url,      // "-" and "_"
};

// Padded with "=" to a multiple of four, or `Unpadded` without.
std::string base64_encode(std::span<std::uint8_t const> bytes, Base64Alphabet = Base64Alphabet::Standard, Base64Form = Base64Form::Canonical);
// Why a text was refused in the canonical form, and where.
struct Base64Refusal {
    enum class Kind {
        Symbol,     // `symbol` at `offset` is outside the alphabet or padding out of place
        Length,     // `offset` symbols, too few for the last byte
        Padding,    // symbols and padding are not a multiple of four
        LastSymbol, // `symbol` at `offset` has unused low bits set
    };
    Kind kind;
    std::size_t offset { 0 };
    unsigned char symbol { 0 };
};
// The canonical form, saying why a text is refused: a stray character after
// the last whole group is named first, then the groups in order.
Result<std::vector<std::uint8_t>, Base64Refusal> base64_decode_canonical(std::string_view text, Base64Alphabet = Base64Alphabet::Standard);
// None for any character outside the alphabet or a length no encoder writes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form, Base64Alphabet = Base64Alphabet::Standard);

}
