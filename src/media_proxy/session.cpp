/*
 * Keeps a small table of media sessions, picks the cached range that can serve an offset, and
 * removes what has gone idle. A read takes a session with get_or_create and calls arm_reaper once
 * it has let go; the reaper task sleeps, then asks reap to check the last use. The shared_ptr
 * count tells whether anyone besides the table holds a session, so handles must not be kept longer
 * than needed.
 */
#include "src/media_proxy/session.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/time.h"
#include "src/media/big_endian.h"

#include <limits>

namespace tovix::media {

namespace {

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Holds the table weakly, so a sleeping reaper does not keep it alive.
Task<void> session_reaper_task(std::weak_ptr<MediaSessions> sessions, std::string key, RuntimeHandle rt)
{
    auto sleeping = sleep_for(rt.clock(), session_reaper_delay);
    auto slept = co_await std::move(sleeping);
    if (!slept)
        co_return;
    if (auto table = sessions.lock())
        table->reap(key, rt.clock().now());
}

}

void SessionRange::close()
{
    // The reader goes before the permit, so the permit is not free for another transfer while this
    // one is still open.
    reader.reset();
    permit.reset();
}

std::optional<std::size_t> choose_session_range(std::vector<SessionRange> const& ranges, uint64_t offset)
{
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        auto const& range = ranges[i];
        // With a range ending at 3000000, offset 3500000 is within session_reach and is served if
        // the range is open; a closed range serves only offsets below its end. The saturating sum
        // keeps the limit from wrapping near the u64 maximum.
        bool const serves = range.start <= offset && (offset < range.end() || (range.is_open() && offset <= saturating_add(range.end(), session_reach)));
        if (!serves)
            continue;
        if (!chosen || distance(range.end(), offset) < distance(ranges[*chosen].end(), offset))
            chosen = i;
    }
    return chosen;
}

// Needs at least one range: an empty vector also gives 0, which is then no valid index.
std::size_t oldest_session_range(std::vector<SessionRange> const& ranges)
{
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].last_used < ranges[oldest].last_used)
            oldest = i;
    return oldest;
}

// Changes the session's ranges, so the caller must hold the session's lock.
void drop_idle_ranges(MediaSession& session, TimePoint now)
{
    std::erase_if(session.ranges, [now](SessionRange const& range) { return now - range.last_used >= session_range_idle; });
}

SessionHandle MediaSessions::get_or_create(std::string const& key, TimePoint now)
{
    // What leaves the table is dropped after the lock: its readers cancel
    // their transfers and its permits wake waiters.
    std::optional<Entry> evicted;
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) {
        if (m_entries.size() >= session_table_size) {
            auto oldest = m_entries.end();
            // A count of 1 means that only the table holds the session. If all are in use, nothing
            // is evicted and the table grows past session_table_size.
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
                if (it->second.session.use_count() == 1 && (oldest == m_entries.end() || it->second.last_access < oldest->second.last_access))
                    oldest = it;
            if (oldest != m_entries.end()) {
                if (oldest->second.reaper)
                    oldest->second.reaper->abort();
                evicted = std::move(oldest->second);
                m_entries.erase(oldest);
            }
        }
        found = m_entries.emplace(key, Entry { .reaper = std::nullopt, .session = std::make_shared<SessionSlot>(), .last_access = now }).first;
    }
    found->second.last_access = now;
    return found->second.session;
}

void MediaSessions::arm_reaper(std::string const& key, RuntimeHandle const& rt)
{
    auto reaper = rt.spawn(session_reaper_task(weak_from_this(), key, rt));
    std::optional<TaskHandle<void>> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find(key);
        if (found == m_entries.end())
            return;
        // The old handle is taken out under the lock, so two concurrent calls cannot both abort
        // the same one.
        replaced = std::exchange(found->second.reaper, std::move(reaper));
    }
    if (replaced)
        replaced->abort();
}

void MediaSessions::reap(std::string const& key, TimePoint now)
{
    std::optional<Entry> removed;
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end() || found->second.session.use_count() != 1)
        return;
    // The cast drops fractions: 19.9 seconds count as 19 and the session stays. A session used
    // again while this reaper slept stays too.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - found->second.last_access) < session_reaper_delay)
        return;
    // The running reaper is this task: its handle goes without aborting it.
    removed = std::move(found->second);
    m_entries.erase(found);
}

void MediaSessions::sweep_idle_ranges(TimePoint now)
{
    // The copied handles keep the slots alive even if clear() empties the table meanwhile.
    std::vector<SessionHandle> sessions;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [key, entry] : m_entries)
            sessions.push_back(entry.session);
    }
    for (auto const& slot : sessions) {
        // A session being read is skipped, never waited for.
        auto guard = slot->lock.try_lock();
        if (guard)
            drop_idle_ranges(slot->session, now);
    }
}

void MediaSessions::clear()
{
    std::map<std::string, Entry, std::less<>> entries;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the table at once, while aborts and destruction happen after the lock
        // is released.
        entries.swap(m_entries);
    }
    for (auto& [key, entry] : entries)
        if (entry.reaper)
            entry.reaper->abort();
}

std::size_t MediaSessions::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

bool MediaSessions::contains(std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(key);
}

}
