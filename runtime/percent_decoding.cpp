/*
 * Decodes in one pass, copying whatever isn't a full escape.
 */
#include "runtime/percent_decoding.h"

#include "runtime/digits.h"

namespace tovix {

std::string percent_decode(std::string_view text, PlusSign plus)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // "%2F" gives 2 * 16 + 15 = 47, a slash; "%2" is too short and stays.
        if (c == '%' && i + 2 < text.size()) {
            int const high = hex_digit_value(text[i + 1]);
            int const low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // A decoded %2B skips this line, so it stays a plus.
        out.push_back(c == '+' && plus == PlusSign::Space ? ' ' : c);
    }
    return out;
}

}
