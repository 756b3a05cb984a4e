#pragma once

// MediaProxy: the media proxy's process-wide state. What exists so far is
// the limit on upstream fetches and the place of the disk cache; the proxy's
// session, flight and failure tables join it with the proxy itself. Until
// then the proxy is not ready and its scheme answers 503.

#include "runtime/semaphore.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace tovix {

class MediaProxy {
public:
    static constexpr std::size_t upstream_permit_count = 20;

    Semaphore& upstream_permits() { return m_upstream_permits; }

    // The folder of the disk cache; none keeps images in memory only.
    std::optional<std::filesystem::path> cache_directory() const
    {
        std::lock_guard lock(m_mutex);
        return m_cache_directory;
    }
    void set_cache_directory(std::filesystem::path directory)
    {
        std::lock_guard lock(m_mutex);
        m_cache_directory = std::move(directory);
    }

    // True once the proxy can serve requests.
    bool ready() const { return false; }

private:
    Semaphore m_upstream_permits { upstream_permit_count };
    mutable std::mutex m_mutex;
    std::optional<std::filesystem::path> m_cache_directory;
};

// A new proxy: no disk cache yet, all upstream permits free.
inline std::shared_ptr<MediaProxy> media_proxy_new() { return std::make_shared<MediaProxy>(); }

}
