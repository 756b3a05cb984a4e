/*
 * Keeps one stored due time: each tick sleeps until it and moves it on before answering, while a
 * reset restarts it from now.
 */
#include "runtime/interval.h"

#include "runtime/time.h"

namespace tovix {

// Lateness below this is scheduling noise, not a missed tick.
static constexpr Duration s_late_tolerance = std::chrono::milliseconds(5);

Interval::Interval(Clock& clock, Duration period)
    : m_clock(clock)
    , m_period(period > Duration::zero() ? period : Duration(1))
    , m_next(clock.now())
{
}

Task<Result<TimePoint>> Interval::tick()
{
    TimePoint due = m_next;
    CO_TRY_VOID(co_await sleep_until(m_clock, due));
    TimePoint now = m_clock.now();
    // With a 100 ms period, a tick 3 ms late keeps the rhythm at due + 100, while one 20 ms late
    // starts a new one at now + 100.
    m_next = now - due > s_late_tolerance ? now + m_period : due + m_period;
    co_return due;
}

void Interval::reset()
{
    m_next = m_clock.now() + m_period;
}

}
