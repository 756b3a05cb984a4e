#pragma once

// Whether a media host that gave no answer head in time is silent enough to
// throw the media HTTP client away. The registry watches the media client
// from three sides: connection attempts, name resolutions of GIF hosts, and
// every head and body chunk a host delivers. A stalled attempt leads to a
// rebuild only when nothing of that kind was seen for it since it began, and
// rebuilds are spaced 120 s apart unless a host delivered something to an
// attempt begun after the last one. The lock is held only for the counters.

#include "runtime/clock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovix::api {

struct MediaConfig;

inline constexpr std::chrono::seconds media_rebuild_spacing { 120 };

struct FetchTicket {
    std::string host;
    TimePoint started {};
    uint64_t host_resolutions { 0 };
    uint64_t other_connections { 0 };
    uint64_t rebuilds { 0 };
    std::shared_ptr<MediaConfig const> config;
    // Set by the redirect policy when the attempt follows a redirect.
    std::shared_ptr<std::atomic<bool>> redirected { std::make_shared<std::atomic<bool>>(false) };
};

class MediaLiveness;

struct HostMark {
    std::string host;
    std::shared_ptr<MediaLiveness> liveness;
    uint64_t rebuilds { 0 };
};

class MediaLiveness : public std::enable_shared_from_this<MediaLiveness> {
public:
    static std::shared_ptr<MediaLiveness> create(Clock&, std::vector<std::string> gif_hosts);

    // Hooks of the media HTTP client.
    void on_resolve(std::string const& host);
    void on_connect();

    FetchTicket begin_fetch(std::string host, std::shared_ptr<MediaConfig const> config);
    HostMark host_mark_from_response(FetchTicket const&, std::string host);
    // For every received chunk of a media body.
    void update(HostMark const&);
    // True when the client should be rebuilt; the decision is then recorded.
    bool should_rebuild(FetchTicket const&, MediaConfig const* in_force);

    struct Snapshot {
        uint64_t connections;
        uint64_t gif_resolutions;
        uint64_t rebuilds;
        bool rebuild_armed;
        size_t host_records;
    };
    Snapshot snapshot() const;

private:
    MediaLiveness(Clock&, std::vector<std::string>);

    struct HostRecord {
        uint64_t resolutions { 0 };
        std::optional<TimePoint> last_alive;
    };
    uint64_t other_connections_locked() const { return m_connections > m_gif_resolutions ? m_connections - m_gif_resolutions : 0; }

    Clock& m_clock;
    std::vector<std::string> m_gif_hosts;
    mutable std::mutex m_mutex;
    std::optional<TimePoint> m_last_rebuild;
    std::map<std::string, HostRecord, std::less<>> m_hosts;
    uint64_t m_connections { 0 };
    uint64_t m_gif_resolutions { 0 };
    uint64_t m_rebuilds { 0 };
    bool m_rebuild_armed { true };
};

}
