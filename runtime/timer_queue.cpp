/*
 * Keeps timers in a map ordered by deadline and a second map from id to position, changed together
 * under one mutex, so that removal by id needs no search through the deadlines.
 */
#include "runtime/timer_queue.h"

namespace tovix {

TimerId TimerQueue::add(TimePoint deadline, std::move_only_function<void()> callback)
{
    std::lock_guard lock(m_mutex);
    TimerId id = m_next_id++;
    auto it = m_timers.emplace(deadline, Entry { id, std::move(callback) });
    // Multimap iterators stay valid while other entries come and go, so they can be stored.
    m_by_id.emplace(id, it);
    return id;
}

bool TimerQueue::remove(TimerId id)
{
    // Declared before the lock and so destroyed after it is released: destroying the callback's
    // captures may run code that calls back into the queue.
    std::move_only_function<void()> dropped;
    std::lock_guard lock(m_mutex);
    auto found = m_by_id.find(id);
    if (found == m_by_id.end())
        return false;
    dropped = std::move(found->second->second.callback);
    m_timers.erase(found->second);
    m_by_id.erase(found);
    return true;
}

std::vector<std::move_only_function<void()>> TimerQueue::take_due(TimePoint now)
{
    std::vector<std::move_only_function<void()>> due;
    std::lock_guard lock(m_mutex);
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        auto it = m_timers.begin();
        due.push_back(std::move(it->second.callback));
        // The id is read from the entry, so this must come before the entry is erased.
        m_by_id.erase(it->second.id);
        m_timers.erase(it);
    }
    return due;
}

std::optional<TimePoint> TimerQueue::earliest() const
{
    std::lock_guard lock(m_mutex);
    if (m_timers.empty())
        return std::nullopt;
    return m_timers.begin()->first;
}

std::size_t TimerQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

}
