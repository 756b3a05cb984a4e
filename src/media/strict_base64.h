#pragma once

// The base64 that media commands take inside JSON arguments: the standard
// alphabet, "=" padding required, no other characters, and unused low bits
// of the last symbol zero. Every refusal is one of four texts the page sees.

#include "runtime/result.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tovix::media {

[[nodiscard]] Result<std::vector<std::uint8_t>> decode_strict_base64(std::string_view text);

}
