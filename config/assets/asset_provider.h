#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::config {

enum class CspHashKind : std::uint8_t {
    Script = 0,
    Style = 1,
};

// One hash source for a page's Content-Security-Policy, quotes included
// ("'sha256-...'").
struct CspHashEntry {
    CspHashKind kind;
    std::string source;
    bool operator==(CspHashEntry const&) const = default;
};

// Where the shell reads front-end files from. The embedded table implements
// it; the over-the-air updater wraps it to serve a downloaded bundle first.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;

    // The file stored under `key` ("/" + path inside the front end), whole and
    // decompressed; nothing when the key is unknown or its bytes do not decode.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;

    // The hashes an HTML page's policy admits: the hashes of every script of
    // the build, then those of the page's own inline scripts.
    virtual std::vector<CspHashEntry> csp_hashes(std::string_view page_key) const = 0;
};

}
