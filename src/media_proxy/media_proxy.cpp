#include "src/media_proxy/media_proxy.h"

#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/session.h"
#include "src/media_proxy/stream_registry.h"
#include "tovix-api/src/media/media_hosts.h"

#include <iostream>

namespace tovix::media {

using namespace std::chrono_literals;

namespace {

constexpr auto s_windowed_for = 300s;

}

MediaProxySettings default_media_proxy_settings()
{
    MediaProxySettings settings;
    settings.cdn_host_suffix = ".cdn.tovix.com";
    // The GIF service's hosts list its API host first, then its main media host.
    auto const& hosts = api::gif_service_hosts();
    if (hosts.size() > 1)
        settings.gif_media_host = hosts[1];
    return settings;
}

struct MediaProxy::FlightHold::Flight {
    Semaphore permit { 1 };
    // Requests waiting for or holding this flight.
    std::size_t holders { 0 };
};

MediaProxy::MediaProxy(MediaProxySettings settings, std::ostream* log)
    : m_settings(std::move(settings))
    , m_log(log ? log : &std::cerr)
    , m_sessions(std::make_shared<MediaSessions>())
{
}

void MediaProxy::log_line(std::string_view line) const
{
    std::lock_guard lock(m_log_mutex);
    *m_log << line << std::endl;
}

std::string MediaProxy::key_of(std::string_view url) const { return remote_media_key(url, m_settings.cdn_host_suffix); }

void MediaProxy::attach_disk_cache(DiskCache cache)
{
    std::lock_guard lock(m_disk->mutex);
    m_disk->cache.emplace(std::move(cache));
    m_disk->attached.store(true);
}

std::optional<MediaBody> MediaProxy::memory_lookup(std::string const& key)
{
    std::lock_guard lock(m_memory_mutex);
    return m_memory.lookup(key);
}

void MediaProxy::memory_insert(std::string const& key, MediaBody entry, uint64_t generation)
{
    std::lock_guard lock(m_memory_mutex);
    if (generation == m_generation.load())
        m_memory.insert(key, std::move(entry));
}

uint64_t MediaProxy::memory_bytes() const
{
    std::lock_guard lock(m_memory_mutex);
    return m_memory.small_bytes() + m_memory.large_bytes();
}

bool MediaProxy::is_windowed(std::string const& key, TimePoint now)
{
    std::lock_guard lock(m_windowed_mutex);
    auto found = m_windowed.find(key);
    if (found == m_windowed.end())
        return false;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - found->second) < s_windowed_for)
        return true;
    m_windowed.erase(found);
    return false;
}

void MediaProxy::mark_windowed(std::string const& key, TimePoint now, uint64_t generation)
{
    std::lock_guard lock(m_windowed_mutex);
    if (generation == m_generation.load())
        m_windowed.insert_or_assign(key, now);
}

void MediaProxy::record_failure(std::string const& key, MediaFailureReport report, uint64_t generation)
{
    std::lock_guard lock(m_failures_mutex);
    if (generation == m_generation.load())
        m_failures.record(key, std::move(report));
}

void MediaProxy::forget_failure(std::string const& key, uint64_t generation)
{
    std::lock_guard lock(m_failures_mutex);
    if (generation == m_generation.load())
        m_failures.forget(key);
}

std::optional<MediaFailureReport> MediaProxy::find_failure(std::string const& key) const
{
    std::lock_guard lock(m_failures_mutex);
    return m_failures.find(key);
}

MediaProxy::FlightHold::FlightHold(MediaProxy& proxy, std::string key, std::shared_ptr<Flight> flight)
    : m_proxy(&proxy)
    , m_key(std::move(key))
    , m_flight(std::move(flight))
{
}

MediaProxy::FlightHold::~FlightHold()
{
    if (!m_flight)
        return;
    m_permit.release();
    m_proxy->release_flight(m_key, m_flight);
}

Task<Result<MediaProxy::FlightHold>> MediaProxy::coalesce_media_flight(std::string key)
{
    std::shared_ptr<FlightHold::Flight> flight;
    {
        std::lock_guard lock(m_flights_mutex);
        auto& slot = m_flights[key];
        if (!slot)
            slot = std::make_shared<FlightHold::Flight>();
        ++slot->holders;
        flight = slot;
    }
    // Counted from here, so an abort while waiting still lets go.
    FlightHold hold(*this, std::move(key), flight);
    auto acquiring = flight->permit.acquire();
    auto permit = co_await std::move(acquiring);
    if (!permit)
        co_return fail(permit.error());
    hold.m_permit = std::move(*permit);
    co_return std::move(hold);
}

void MediaProxy::release_flight(std::string const& key, std::shared_ptr<FlightHold::Flight> const& flight)
{
    std::lock_guard lock(m_flights_mutex);
    // The table only shrinks: an entry goes with its last holder.
    if (--flight->holders > 0)
        return;
    if (auto found = m_flights.find(key); found != m_flights.end() && found->second == flight)
        m_flights.erase(found);
}

std::size_t MediaProxy::flight_count() const
{
    std::lock_guard lock(m_flights_mutex);
    return m_flights.size();
}

void MediaProxy::reset_media_proxy()
{
    // First: whatever a running fetch inserts from now on is dropped, and
    // what it inserted before is removed below.
    m_generation.fetch_add(1);
    std::map<uint64_t, TaskHandle<void>> pumps;
    {
        std::lock_guard lock(m_stream_tasks_mutex);
        pumps.swap(m_stream_tasks);
    }
    // Writers of the streams then see "unknown stream" or "stream closed"
    // and close their sockets; the element reopens under the new session.
    for (auto& [id, pump] : pumps) {
        pump.abort();
        close_media_stream(id);
    }
    m_sessions->clear();
    {
        std::lock_guard lock(m_memory_mutex);
        m_memory.clear();
    }
    if (disk_cache_enabled()) {
        std::lock_guard lock(m_disk->mutex);
        if (m_disk->cache)
            m_disk->cache->clear();
    }
    {
        std::lock_guard lock(m_windowed_mutex);
        m_windowed.clear();
    }
    {
        std::lock_guard lock(m_failures_mutex);
        m_failures.clear();
    }
    {
        std::lock_guard lock(m_flights_mutex);
        m_flights.clear();
    }
}

void MediaProxy::start_stream_task(uint64_t id, std::move_only_function<TaskHandle<void>()> start)
{
    // The entry stands before the task starts, and the task starts outside
    // the lock: a task may run to its end inline and remove its entry.
    {
        std::lock_guard lock(m_stream_tasks_mutex);
        m_stream_tasks.insert_or_assign(id, TaskHandle<void> {});
    }
    auto handle = start();
    std::lock_guard lock(m_stream_tasks_mutex);
    auto entry = m_stream_tasks.find(id);
    if (entry != m_stream_tasks.end())
        entry->second = std::move(handle);
    else
        handle.abort(); // ended already, or a reset took the table: either way it must not run on
}

void MediaProxy::remove_stream_task(uint64_t id)
{
    std::lock_guard lock(m_stream_tasks_mutex);
    m_stream_tasks.erase(id);
}

std::size_t MediaProxy::stream_task_count() const
{
    std::lock_guard lock(m_stream_tasks_mutex);
    return m_stream_tasks.size();
}

std::shared_ptr<MediaProxy> media_proxy_new() { return std::make_shared<MediaProxy>(); }

}
