#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tovix::config {

// Where the shell reads front-end files from. The embedded table implements
// it; the over-the-air updater wraps it to serve a downloaded bundle first.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;

    // The file stored under `key` ("/" + path inside the front end), whole and
    // decompressed; nothing when the key is unknown or its bytes do not decode.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
};

}
