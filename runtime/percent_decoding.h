#pragma once

// Percent-decoding of URI parts: one decoder for every reader of paths,
// queries and form fields.

#include <string>
#include <string_view>

namespace tovix {

// What a "+" in the text stands for: itself in a URI path, a space in
// application/x-www-form-urlencoded names and values.
enum class PlusSign {
    Literal,
    Space,
};

// Every "%" followed by two hexadecimal digits (either case) becomes the
// byte they name; a "%" without two digits after it stays as it is. The
// result is bytes: it may hold NUL or invalid UTF-8, which the caller
// replaces or refuses as its format requires.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::Literal);

}
