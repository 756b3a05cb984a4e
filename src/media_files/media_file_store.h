#pragma once

// The page's own media files: folders beginning "media" in the application
// data directory, files named by media keys. Downloads stream to a private
// ".part" file of their own while hashing, and appear under their name only
// when complete. File work runs on the blocking pool.

#include "src/lib/command_registry.h"
#include "src/media_proxy/media_context.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tovix::media {

inline constexpr uint64_t media_download_limit = 1073741824;

struct MediaSweepResult {
    uint32_t removed { 0 };
    std::vector<std::string> missing;
};

// Deletes media-key files older than `grace` and ".part" files older than
// max(grace, 1 h) that `keep` does not name, and at once the ".part" files of
// downloads whose process is gone; blocking.
std::expected<MediaSweepResult, std::error_code> sweep_media_dir(std::filesystem::path const& folder, std::vector<std::string> const& keep, std::chrono::seconds grace);

Task<Result<CommandJson, AppError>> media_file_download(MediaContext, std::string dir, std::string name, std::string url, uint64_t limit = media_download_limit);

void add_media_file_commands(CommandRegistry&, MediaContext);

}
