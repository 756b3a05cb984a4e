#pragma once

#include "config/assets/asset_provider.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovix::config {

// What a request path asks for: its decoded path (one trailing "/" dropped,
// percent-decoded with invalid UTF-8 as U+FFFD, one leading "/" dropped;
// "index.html" for an empty one) and the keys to try in order: the key ("/"
// put back in front unless the path already starts with one), key + ".html",
// key + "/index.html", then the page "/index.html", so every route of the
// single-page front end gets the page.
struct AssetCandidates {
    std::string path;
    std::array<std::string, 4> keys;
    static constexpr std::size_t s_page_fallback = 3;
};
AssetCandidates asset_candidates(std::string_view uri_path);

// MIME type from the file name's extension (any letter case), for the
// embedded and the downloaded front end alike; scripts as text/javascript
// since the page loads them as modules.
std::string_view mime_type_for(std::string_view key);

// The configured Content-Security-Policy of the front end's pages: directives
// in order with their sources, and the directives that are served exactly as
// configured (no hashes or nonces added).
struct ContentSecurityPolicy {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    std::vector<std::string> unmodified;
};

// Placeholders a page may carry where a per-answer nonce belongs
// (<script nonce="...">); each occurrence gets its own fresh number.
inline constexpr std::string_view s_script_nonce_placeholder = "__TOVIX_SCRIPT_NONCE__";
inline constexpr std::string_view s_style_nonce_placeholder = "__TOVIX_STYLE_NONCE__";

// A fresh nonce per call: eight bytes from the system's random source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t random_nonce();

// The policy header of one HTML answer: for script-src (and style-src), unless
// left unmodified, the page's nonce placeholders are replaced in `page` and
// the directive gets 'self', the nonces and the hashes of its kind. Directives
// are rendered "name source source" and joined by "; ".
std::string page_policy(ContentSecurityPolicy const& policy, std::vector<CspHashEntry> const& hashes, std::string& page,
    NonceSource const& nonce = random_nonce);

}
