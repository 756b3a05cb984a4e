#pragma once

// What a media request needs of the application: the runtime, the proxy's
// state, the installed API client and the data directory. The program builds
// it from the application handle; tests build it directly.

#include "runtime/runtime.h"
#include "src/media_proxy/media_proxy.h"
#include "tovix-api/src/client/api_client.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tovix::media {

struct MediaContext {
    RuntimeHandle runtime;
    std::shared_ptr<MediaProxy> proxy;
    std::function<std::optional<api::ApiClient>()> client;
    // The application data directory, or the path resolver's error.
    std::function<Result<std::filesystem::path>()> data_dir;
};

// Memory first, then the disk (on the blocking pool); a disk hit moves to memory.
Task<std::optional<MediaBody>> lookup_cached_media(MediaContext const&, std::string key);

// Starts a disk write in the background when the entry is an image the disk keeps.
void admit_to_disk_cache(MediaContext const&, std::string key, MediaBody entry, uint64_t generation);

}
