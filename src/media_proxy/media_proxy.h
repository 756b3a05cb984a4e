#pragma once

// MediaProxy: the media proxy's one process-wide state (registered in the
// state registry): the upstream permits, the memory and disk caches, the
// windowed marks, the in-flight table, the failure records, the running
// stream pumps and the media sessions of the scheme's video road.
//
// Every table has its own lock, held only for one lookup or update, never
// across a wait, so runtime workers and blocking threads share them. Disk
// work happens on the blocking pool under the disk slot's lock; whether a
// disk cache is attached is a flag beside it, so no worker waits behind
// disk I/O to ask.
//
// A session change resets everything (reset_media_proxy) and moves the reset
// generation on: a fetch that started before the reset inserts nothing
// afterwards, so one account's media never reaches the next account's cache.

#include "runtime/clock.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/task_handle.h"
#include "src/api/session_services.h"
#include "src/media_proxy/disk_cache.h"
#include "src/media_proxy/failures.h"
#include "src/media_proxy/memory_cache.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace tovix::media {

class MediaSessions;

struct MediaProxySettings {
    // Signed URLs on hosts containing this are keyed without their query.
    std::string cdn_host_suffix;
    // Pictures under https://<host>/images/ without a query never change.
    std::string gif_media_host;
};

// The settings of this build.
MediaProxySettings default_media_proxy_settings();

// The disk cache and its lock, shared with the blocking jobs that use it.
struct DiskSlot {
    std::mutex mutex;
    std::optional<DiskCache> cache;
    std::atomic<bool> attached { false };
};

class MediaProxy final : public session::MediaProxyReset {
public:
    static constexpr std::size_t upstream_permit_count = 20;

    explicit MediaProxy(MediaProxySettings settings = default_media_proxy_settings(), std::ostream* log = nullptr);

    MediaProxySettings const& settings() const { return m_settings; }
    // One diagnostic line; lines from many threads never interleave.
    void log_line(std::string_view line) const;
    Semaphore& upstream_permits() { return m_upstream_permits; }
    std::string key_of(std::string_view url) const;

    uint64_t generation() const { return m_generation.load(); }

    // The disk cache, from start-up on; blocking.
    void attach_disk_cache(DiskCache cache);
    bool disk_cache_enabled() const { return m_disk->attached.load(); }
    std::shared_ptr<DiskSlot> const& disk_slot() const { return m_disk; }

    std::optional<MediaBody> memory_lookup(std::string const& key);
    // Dropped when a reset happened since `generation`.
    void memory_insert(std::string const& key, MediaBody entry, uint64_t generation);
    uint64_t memory_bytes() const;

    bool is_windowed(std::string const& key, TimePoint now);
    void mark_windowed(std::string const& key, TimePoint now, uint64_t generation);

    void record_failure(std::string const& key, MediaFailureReport report, uint64_t generation);
    void forget_failure(std::string const& key, uint64_t generation);
    std::optional<MediaFailureReport> find_failure(std::string const& key) const;

    // Holding it, a request is the only one of its key that fetches.
    class FlightHold {
    public:
        FlightHold(FlightHold&&) = default;
        ~FlightHold();

    private:
        friend class MediaProxy;
        struct Flight;
        FlightHold(MediaProxy& proxy, std::string key, std::shared_ptr<Flight> flight);
        MediaProxy* m_proxy;
        std::string m_key;
        std::shared_ptr<Flight> m_flight;
        Permit m_permit;
    };
    // Waits for the key's flight in arrival order; Cancelled when aborted.
    Task<Result<FlightHold>> coalesce_media_flight(std::string key);
    std::size_t flight_count() const;

    // The running pumps by stream id, so that a reset can stop them.
    // The pump is started under the table's lock, so its own removal at its
    // end always finds its entry.
    void start_stream_task(uint64_t id, std::move_only_function<TaskHandle<void>()> start);
    void remove_stream_task(uint64_t id);
    std::size_t stream_task_count() const;

    MediaSessions& sessions() { return *m_sessions; }

    // Empties every table in the fixed order; called on a blocking thread.
    void reset_media_proxy() override;

private:
    void release_flight(std::string const& key, std::shared_ptr<FlightHold::Flight> const& flight);

    MediaProxySettings m_settings;
    std::ostream* m_log;
    mutable std::mutex m_log_mutex;
    std::shared_ptr<DiskSlot> m_disk { std::make_shared<DiskSlot>() };
    Semaphore m_upstream_permits { upstream_permit_count };
    // After the permits: the sessions' ranges hold some, and go first.
    std::shared_ptr<MediaSessions> m_sessions;
    std::atomic<uint64_t> m_generation { 0 };

    mutable std::mutex m_memory_mutex;
    MemoryCache m_memory;

    std::mutex m_windowed_mutex;
    std::map<std::string, TimePoint, std::less<>> m_windowed;

    mutable std::mutex m_failures_mutex;
    FailureStore m_failures;

    mutable std::mutex m_stream_tasks_mutex;
    std::map<uint64_t, TaskHandle<void>> m_stream_tasks;

    mutable std::mutex m_flights_mutex;
    std::map<std::string, std::shared_ptr<FlightHold::Flight>, std::less<>> m_flights;
};

std::shared_ptr<MediaProxy> media_proxy_new();

}
