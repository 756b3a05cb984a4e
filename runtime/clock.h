#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tovix {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using SystemTimePoint = std::chrono::system_clock::time_point;
using TimerId = std::uint64_t;

// The source of time for every timer of the runtime. Production uses
// `SteadyClock`; tests use `VirtualClock` and move time on themselves.
//
// Timer callbacks run on the clock's own thread (or in the thread that
// advances a virtual clock), with no clock lock held; they must only hand
// work on (wake a waiter, post), never block. Thread-safe.
class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time: deadlines, intervals, time-outs.
    virtual TimePoint now() const = 0;
    // Wall-clock time: token expiry and other dates from outside.
    virtual SystemTimePoint system_now() const = 0;

    // Runs `callback` once at or after `deadline`, unless cancelled first.
    virtual TimerId call_at(TimePoint deadline, std::move_only_function<void()> callback) = 0;
    // True when the timer was still pending and will not run.
    virtual bool cancel(TimerId id) = 0;

    // Returns once no callback the clock had begun to run before the call
    // is still running (or being destroyed). A runtime that ends calls it
    // before the executors those callbacks resume on go away. Never call it
    // from a callback.
    virtual void drain() = 0;

    TimePoint deadline_after(Duration duration) const { return now() + duration; }
};

class TimerQueue;

// The machine's steady and system clocks, with one timer thread.
class SteadyClock final : public Clock {
public:
    SteadyClock();
    ~SteadyClock() override;

    TimePoint now() const override;
    SystemTimePoint system_now() const override;
    TimerId call_at(TimePoint deadline, std::move_only_function<void()> callback) override;
    bool cancel(TimerId id) override;
    void drain() override;

    // Ends the timer thread once its current callbacks are done; timers
    // still pending never fire and are dropped with the clock.
    void stop();

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};

// A point in time on a given clock, for the blocking waits that take one.
struct Deadline {
    Clock* clock { nullptr };
    TimePoint at {};

    static Deadline after(Clock& clock, Duration duration) { return { &clock, clock.now() + duration }; }
};

}
