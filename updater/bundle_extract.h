#pragma once

// Unpacks a downloaded front-end bundle (a gzip tar held in memory) into a
// fresh directory. Only regular files are written, by our own code under the
// directory: no path may leave it, and links, devices and directories in the
// archive are never made. Everything written is flushed to disk before this
// returns, so the caller can rename the directory into place.

#include "runtime/result.h"
#include "updater/hotswap_error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tovix::updater {

struct ExtractLimits {
    // Bytes of file content written in all.
    std::uint64_t max_total_bytes { 4ull * 536870912 };
    std::uint64_t max_entries { 100000 };
};

[[nodiscard]] Result<void, HotswapError> extract_bundle(std::string_view archive, std::filesystem::path const& directory,
    ExtractLimits const& = {});

}
