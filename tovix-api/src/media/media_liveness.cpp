/*
 * Keeps the counters that tell a dead media client from a slow host. begin_fetch copies the counts
 * into a ticket, the hooks and update() move them on, and should_rebuild compares the two once the
 * attempt has stalled. One mutex guards all of this state, and a granted rebuild is recorded under
 * the same lock, so two stalled attempts cannot both be granted one.
 */
#include "tovix-api/src/media/media_liveness.h"

#include <algorithm>

namespace tovix::api {

std::shared_ptr<MediaLiveness> MediaLiveness::create(Clock& clock, std::vector<std::string> gif_hosts)
{
    return std::shared_ptr<MediaLiveness>(new MediaLiveness(clock, std::move(gif_hosts)));
}

MediaLiveness::MediaLiveness(Clock& clock, std::vector<std::string> gif_hosts)
    : m_clock(clock)
    , m_gif_hosts(std::move(gif_hosts))
{
}

void MediaLiveness::on_resolve(std::string const& host)
{
    // Only GIF hosts are counted; other names leave no trace.
    if (std::find(m_gif_hosts.begin(), m_gif_hosts.end(), host) == m_gif_hosts.end())
        return;
    std::lock_guard lock(m_mutex);
    ++m_hosts[host].resolutions;
    ++m_gif_resolutions;
}

void MediaLiveness::on_connect()
{
    std::lock_guard lock(m_mutex);
    ++m_connections;
}

FetchTicket MediaLiveness::begin_fetch(std::string host, std::shared_ptr<MediaConfig const> config)
{
    std::lock_guard lock(m_mutex);
    FetchTicket ticket;
    ticket.started = m_clock.now();
    // A host without a record keeps the ticket's count of 0, the same value should_rebuild assumes
    // for it.
    if (auto found = m_hosts.find(host); found != m_hosts.end())
        ticket.host_resolutions = found->second.resolutions;
    ticket.other_connections = other_connections_locked();
    ticket.rebuilds = m_rebuilds;
    ticket.config = std::move(config);
    ticket.host = std::move(host);
    return ticket;
}

HostMark MediaLiveness::host_mark_from_response(FetchTicket const& ticket, std::string host)
{
    HostMark mark { std::move(host), shared_from_this(), ticket.rebuilds };
    // The head itself counts as a sign of life. update() takes the lock, so it must not be held
    // here.
    update(mark);
    return mark;
}

void MediaLiveness::update(HostMark const& mark)
{
    std::lock_guard lock(m_mutex);
    auto found = m_hosts.find(mark.host);
    if (found == m_hosts.end())
        found = m_hosts.emplace(mark.host, HostRecord {}).first;
    found->second.last_alive = m_clock.now();
    // Data for an attempt during which no rebuild was decided re-arms.
    if (m_rebuilds == mark.rebuilds)
        m_rebuild_armed = true;
}

bool MediaLiveness::should_rebuild(FetchTicket const& ticket, MediaConfig const* in_force)
{
    std::lock_guard lock(m_mutex);
    TimePoint const now = m_clock.now();
    auto found = m_hosts.find(ticket.host);
    HostRecord const* record = found == m_hosts.end() ? nullptr : &found->second;
    // Strictly before: a sign of life at the very instant the attempt began still counts as life.
    bool const host_quiet = !record || !record->last_alive || *record->last_alive < ticket.started;
    bool const same_resolutions = (record ? record->resolutions : 0) == ticket.host_resolutions;
    bool const no_new_connections = other_connections_locked() <= ticket.other_connections;
    bool const stuck = same_resolutions && !ticket.redirected->load() && no_new_connections;
    bool const same_config = in_force == ticket.config.get();
    bool rebuild;
    // Unarmed, the same conditions hold and the spacing comes on top: after a rebuild at 20 s, a
    // stall at 40 s is refused and one at 141 s granted.
    if (m_rebuild_armed)
        rebuild = same_config && host_quiet && stuck;
    else
        rebuild = m_last_rebuild && host_quiet && stuck && same_config && now - *m_last_rebuild >= media_rebuild_spacing;
    if (!rebuild)
        return false;
    m_rebuild_armed = false;
    m_last_rebuild = now;
    // Marks from earlier tickets now carry a lower number, so late data on the old client cannot
    // re-arm.
    ++m_rebuilds;
    return true;
}

MediaLiveness::Snapshot MediaLiveness::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return { m_connections, m_gif_resolutions, m_rebuilds, m_rebuild_armed, m_hosts.size() };
}

}
