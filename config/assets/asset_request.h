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

// A file chosen for a request of the program's own scheme.
struct AssetAnswer {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::string_view mime_type;
};

// Finds the file for the path of a request of the program's own scheme: the
// exact key, then key + ".html", key + "/index.html" and finally "/index.html",
// so every route of the single-page front end gets the page. Nothing when even
// the page is missing.
std::optional<AssetAnswer> find_asset_for_path(AssetProvider const& provider, std::string_view uri_path);

// The lookup key of a request path: one trailing "/" dropped, percent-decoded
// (invalid UTF-8 becomes U+FFFD), one leading "/" dropped and "/" put back in
// front unless the rest already starts with one; "" means "/index.html".
std::string asset_key_for_path(std::string_view uri_path);

// What a request path asks for: its decoded path (before the "/" goes back in
// front; "index.html" for an empty one) and the keys to try in order: the key,
// key + ".html", key + "/index.html", then the page "/index.html".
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

// The answer to one request of the program's own scheme, ready to be turned
// into the web view's response.
struct AssetResponse {
    std::uint16_t status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
};

// Answers the request for `uri_path`: the file found by find_asset_for_path
// with its "content-type"; an HTML page also gets its
// "Content-Security-Policy" (when a policy is configured). 404 when not even
// the page exists.
AssetResponse answer_asset_request(AssetProvider const& provider, ContentSecurityPolicy const& policy, std::string_view uri_path);

}
