/*
 * Passes text to base64_decode_canonical, hands the decoded bytes on, and turns each kind of
 * refusal into an invalid-argument error with its own wording.
 */
#include "src/media/strict_base64.h"

#include "runtime/base64.h"

#include <fmt/format.h>

namespace tovix::media {

Result<std::vector<std::uint8_t>> decode_strict_base64(std::string_view text)
{
    auto decoded = base64_decode_canonical(text);
    if (decoded)
        return std::move(*decoded);
    auto const& refused = decoded.error();
    switch (refused.kind) {
    case Base64Refusal::Kind::Symbol:
        return fail(Error::invalid_argument(fmt::format("Invalid symbol {}, offset {}.", refused.symbol, refused.offset)));
    case Base64Refusal::Kind::Length:
        return fail(Error::invalid_argument(fmt::format("Invalid input length: {}", refused.offset)));
    case Base64Refusal::Kind::Padding:
        return fail(Error::invalid_argument("Invalid padding"));
    // Leaves the switch for the return below it, so the function still returns an error should
    // kind match none of the cases.
    case Base64Refusal::Kind::LastSymbol:
        break;
    }
    return fail(Error::invalid_argument(fmt::format("Invalid last symbol {}, offset {}.", refused.symbol, refused.offset)));
}

}
