#pragma once

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"

namespace tovix {

// A periodic tick that never catches up: when a tick comes late (the task
// was busy, the machine slept), the next one is due a full period after
// that late tick, not in a burst. The first tick is due at once.
// Used by one task at a time.
class Interval {
public:
    Interval(Clock& clock, Duration period);

    // Waits for the next tick and answers the time it was due.
    Task<Result<TimePoint>> tick();
    // The next tick is due one period from now.
    void reset();

    Duration period() const { return m_period; }

private:
    Clock& m_clock;
    Duration m_period;
    TimePoint m_next;
};

}
