#pragma once

// Minisign signatures over downloaded bundles. Only the pre-hashed form
// (BLAKE2b-512 of the data, algorithm "ED") is accepted: the legacy form signs
// the raw bytes and is refused.

#include "runtime/result.h"
#include "updater/hotswap_error.h"

#include <string>
#include <string_view>

namespace tovix::updater {

// Verifies `bundle` against `signature` (the signature text, or its standard
// base64 form with surrounding white space) and `public_key` (the base64 key
// text). Answers the trusted comment, or a `Signature` error.
[[nodiscard]] Result<std::string, HotswapError> verify_bundle_signature(std::string_view bundle, std::string_view signature,
    std::string_view public_key);

}
