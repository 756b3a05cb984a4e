#pragma once

// The updater's asset source: every front-end file the web view asks for is
// answered from the active downloaded version's directory when it holds the
// file, and otherwise from the embedded asset table. Listing and CSP hashes
// always come from the embedded table. Lookups run on the thread that handles
// the web view's scheme requests and read the disk under the live-directory
// read lock; nothing is cached.

#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"
#include "updater/live_dir.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovix::updater {

using Bytes = std::vector<std::uint8_t>;
using Header = std::pair<std::string, std::string>;

struct EmbeddedAsset {
    Bytes bytes;
    // Empty: derived from the key's file name.
    std::string mime_type;
};

struct AssetEntry {
    std::string key;
    Bytes content;
};

// The embedded asset table as the shell provides it. Only `lookup` is required.
struct EmbeddedAssetTable {
    // Exact key ("/index.html") to the decompressed file, or none.
    std::function<std::optional<EmbeddedAsset>(std::string_view key)> lookup;
    std::function<std::vector<AssetEntry>()> list;
    // The script hashes the policy of the page `page_key` admits.
    std::function<std::vector<config::CspHashEntry>(std::string_view page_key)> csp_hashes;
    // The configured policy of every HTML page, embedded or downloaded, so
    // that a downloaded page runs under the same policy; no directives, no
    // header.
    config::ContentSecurityPolicy policy;
};

// The table for `assets` (the build's embedded front end, or a test's)
// under `policy`.
EmbeddedAssetTable embedded_asset_source(config::AssetTable const& assets, config::ContentSecurityPolicy policy);

// What the custom-scheme handler turns into a web view response.
struct AssetResponse {
    int status { 404 };
    std::vector<Header> headers;
    Bytes body;
};

// The key without its leading slashes when it is safe to join to a version
// directory; none for an empty key, a ".." segment, a leading "." segment or a NUL.
std::optional<std::string> validate_asset_key(std::string_view key);

class HotswapAssets {
public:
    HotswapAssets(EmbeddedAssetTable, std::shared_ptr<LiveDir>);

    // Writes the diagnostic that says where assets are served from.
    void log_installation() const;

    // The bytes for one key: from the live directory, else from the embedded table.
    std::optional<Bytes> get(std::string_view key) const;
    std::vector<AssetEntry> list() const;
    std::vector<config::CspHashEntry> csp_hashes(std::string_view page_key) const;

    // Answers one request of the application's scheme: the path is decoded
    // and turned into a key, the ".html" and "/index.html" spellings are
    // tried, and any unknown path gets the page itself for the page's router.
    // An HTML page gets its Content-Security-Policy: the configured one with
    // the page's hashes and fresh nonces for its placeholders.
    AssetResponse serve(std::string_view request_path) const;

private:
    struct Answer {
        Bytes bytes;
        std::string mime_type;
        // The key of the file that answered ("/about.html" for "/about").
        std::string key;
    };
    std::optional<Answer> find(std::string_view key) const;
    std::optional<Answer> read_from_version_dir(std::filesystem::path const& directory, std::string_view key) const;

    EmbeddedAssetTable m_embedded;
    std::shared_ptr<LiveDir> m_live_dir;
};

}
