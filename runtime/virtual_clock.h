#pragma once

#include "runtime/clock.h"
#include "runtime/timer_queue.h"

#include <condition_variable>
#include <mutex>

namespace tovix {

// A clock that only moves when a test says so. `advance` fires the timers
// that fall due, earliest first, in the calling thread; the coroutines
// waiting on them resume on their executors afterwards.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(SystemTimePoint system_start = SystemTimePoint(std::chrono::seconds(1'700'000'000)));

    TimePoint now() const override;
    SystemTimePoint system_now() const override;
    TimerId call_at(TimePoint deadline, std::move_only_function<void()> callback) override;
    bool cancel(TimerId id) override;
    // Callbacks run in the thread that advances the clock, which the test
    // orders against the runtime's end itself.
    void drain() override { }

    void advance(Duration duration);
    // Blocks until at least `count` timers are pending: lets a test advance
    // time only once the code under test is waiting on it.
    void wait_for_timers(std::size_t count);
    // Blocks until `total` timers have been set since the clock was made,
    // fired or not: for code that sets a new one at each step (a deadline
    // per read), where the number pending stays the same from step to step.
    void wait_for_timers_set(std::size_t total);
    // Blocks until a pending timer falls due within `within` of now: waits
    // for one particular pause while other, longer timers (transfer
    // deadlines) come and go.
    void wait_for_timer_due_within(Duration within);
    std::size_t pending_timers() const;

private:
    TimerQueue m_queue;
    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    std::size_t m_timers_set { 0 };
    TimePoint m_now { std::chrono::hours(1) };
    SystemTimePoint m_system_start;
};

}
