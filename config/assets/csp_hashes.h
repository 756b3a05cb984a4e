#pragma once

#include "config/assets/asset_provider.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::config {

// The Content-Security-Policy hash source of some bytes: "'sha256-" + the
// standard base64 of their SHA-256 digest + "'".
std::string csp_sha256_source(std::span<std::uint8_t const> bytes);
std::string csp_sha256_source(std::string_view text);

// The exact text of every inline script element of an HTML page (a script
// element without a src attribute), in document order; commented-out markup
// is skipped. This is the text a browser hashes to match a hash source.
std::vector<std::string_view> inline_scripts(std::string_view html);

}
