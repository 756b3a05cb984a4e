#pragma once

// The media commands the page calls: the staged-media store, photo and MP4
// sanitising, the video probe, decode windows and the needed ranges. Arguments are read on the calling task, base64 is
// decoded there, and all file and media work runs on the blocking pool.

#include "runtime/runtime.h"
#include "src/lib/command_registry.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovix::media {

struct MediaCommandContext {
    RuntimeHandle runtime;
    // The staged folder, resolved anew for every call ("unknown path" when
    // there is no cache directory).
    std::function<Result<std::filesystem::path>()> staged_dir;
};

// The names the command table refused, if any.
std::vector<std::string> add_media_commands(CommandRegistry&, MediaCommandContext);

}
