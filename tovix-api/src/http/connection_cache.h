#pragma once

// The size of libcurl's connection cache for a pool that keeps up to N idle
// connections per host. libcurl bounds the cache only as a whole
// (CURLMOPT_MAXCONNECTS); its per-host limit (CURLMOPT_MAX_HOST_CONNECTIONS)
// counts busy connections too and queues requests beyond it, which the pool
// must not do. So the cache grows with the hosts in use: N for every host a
// transfer went to within the idle time, and never less than N. One host's
// traffic then no longer pushes another host's idle connections out.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

class ConnectionCacheSize {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    ConnectionCacheSize(long per_host, std::chrono::seconds idle_time);

    // A transfer to `url` starts or ends at `now`. Answers the new cache size
    // when it changed.
    std::optional<long> used(std::string_view url, TimePoint now);

    long size() const;

private:
    long m_per_host;
    std::chrono::seconds m_idle_time;
    // Scheme and authority of a URL -> when a transfer last used it.
    std::map<std::string, TimePoint, std::less<>> m_hosts;
    long m_size;
};

}
