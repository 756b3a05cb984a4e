#include "tovix-api/src/http/connection_cache.h"

#include <algorithm>
#include <iterator>

namespace tovix::api {

namespace {

// "https://host:port" of "https://host:port/path?query": the part libcurl
// keys its connections by (user information aside).
std::string_view url_host_key(std::string_view url)
{
    auto const scheme_end = url.find("://");
    auto const start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    return url.substr(0, std::min(url.find_first_of("/?#", start), url.size()));
}

}

ConnectionCacheSize::ConnectionCacheSize(long per_host, std::chrono::seconds idle_time)
    : m_per_host(per_host)
    , m_idle_time(idle_time)
    , m_size(per_host)
{
}

std::optional<long> ConnectionCacheSize::used(std::string_view url, TimePoint now)
{
    auto const key = url_host_key(url);
    if (auto found = m_hosts.find(key); found != m_hosts.end())
        found->second = now;
    else
        m_hosts.emplace(std::string(key), now);
    // Connections to a host unused for the idle time have been closed.
    std::erase_if(m_hosts, [&](auto const& entry) { return now - entry.second > m_idle_time; });
    long const size = m_per_host * std::max<long>(1, static_cast<long>(m_hosts.size()));
    if (size == m_size)
        return std::nullopt;
    m_size = size;
    return size;
}

long ConnectionCacheSize::size() const { return m_size; }

}
