#include "runtime/virtual_clock.h"

namespace tovix {

VirtualClock::VirtualClock(SystemTimePoint system_start)
    : m_system_start(system_start)
{
}

TimePoint VirtualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

SystemTimePoint VirtualClock::system_now() const
{
    std::lock_guard lock(m_mutex);
    return m_system_start + std::chrono::duration_cast<SystemTimePoint::duration>(m_now - TimePoint(std::chrono::hours(1)));
}

TimerId VirtualClock::call_at(TimePoint deadline, std::move_only_function<void()> callback)
{
    bool due = false;
    TimerId id;
    {
        std::lock_guard lock(m_mutex);
        ++m_timers_set;
        due = deadline <= m_now;
        // A timer already due fires now: time will not move on its own.
        id = m_queue.add(deadline, due ? std::move_only_function<void()>([] { }) : std::move(callback));
        if (due)
            m_queue.remove(id);
    }
    m_added.notify_all();
    if (due)
        callback();
    return id;
}

bool VirtualClock::cancel(TimerId id)
{
    return m_queue.remove(id);
}

void VirtualClock::advance(Duration duration)
{
    TimePoint target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now + duration;
    }
    // Step from deadline to deadline so that a callback sees the time it was
    // due at, not the end of the jump.
    for (;;) {
        auto next = m_queue.earliest();
        if (!next || *next > target)
            break;
        {
            std::lock_guard lock(m_mutex);
            if (*next > m_now)
                m_now = *next;
        }
        for (auto& callback : m_queue.take_due(*next))
            callback();
    }
    std::lock_guard lock(m_mutex);
    m_now = target;
}

void VirtualClock::wait_for_timers(std::size_t count)
{
    std::unique_lock lock(m_mutex);
    m_added.wait(lock, [&] { return m_queue.size() >= count; });
}

void VirtualClock::wait_for_timers_set(std::size_t total)
{
    std::unique_lock lock(m_mutex);
    m_added.wait(lock, [&] { return m_timers_set >= total; });
}

void VirtualClock::wait_for_timer_due_within(Duration within)
{
    std::unique_lock lock(m_mutex);
    m_added.wait(lock, [&] {
        auto next = m_queue.earliest();
        return next && *next <= m_now + within;
    });
}

std::size_t VirtualClock::pending_timers() const
{
    return m_queue.size();
}

}
