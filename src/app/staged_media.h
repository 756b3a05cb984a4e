#pragma once

// Start-up removal of the staging folder of media uploads: whatever an
// earlier run staged is gone before the page can stage anything new.

#include "runtime/result.h"

#include <filesystem>
#include <iosfwd>

namespace tovix::app {

// The application cache directory joined with "staged-media".
std::filesystem::path staged_media_dir(std::filesystem::path const& app_cache_directory);

// Removes the folder with everything in it; a link in its place is removed,
// not followed. A missing folder is not an error. Failures are written to
// `log` and never stop the start-up.
void clear_staged_media(Result<std::filesystem::path> const& folder, std::ostream& log);

}
