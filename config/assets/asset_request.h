#pragma once

#include "config/assets/asset_provider.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The lookup key of a request path: trailing "/" dropped, percent-decoded
// (invalid UTF-8 becomes U+FFFD), "" meaning "/index.html".
std::string asset_key_for_path(std::string_view uri_path);

// MIME type from the file name; scripts as text/javascript since the page
// loads them as modules.
std::string_view mime_type_for(std::string_view key);

}
