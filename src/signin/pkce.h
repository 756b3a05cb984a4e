#pragma once

// Proof keys for the browser sign-in (code verifier and S256 challenge).

#include "runtime/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovix::signin {

// 43 base64url characters: SHA-256 of two random version-4 UUIDs. Fails when
// the system's random source does, never falling back to weaker randomness.
[[nodiscard]] Result<std::string> new_code_verifier();
// The verifier made from the 32 bytes of two UUIDs (exposed for tests).
std::string code_verifier_from_uuids(std::span<std::uint8_t const, 32> uuids);
// base64url (no padding) of SHA-256 of the verifier's bytes.
std::string code_challenge(std::string_view verifier);

std::string base64url_no_padding(std::span<std::uint8_t const> bytes);

}
