#pragma once

#include "runtime/clock.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tovix {

// Pending timers ordered by deadline, shared by the steady and the virtual
// clock. Thread-safe; callbacks are run by the caller of `take_due`, outside
// the lock.
class TimerQueue {
public:
    TimerId add(TimePoint deadline, std::move_only_function<void()> callback);
    bool remove(TimerId id);

    // Removes and returns the callbacks due at `now`, earliest first.
    std::vector<std::move_only_function<void()>> take_due(TimePoint now);
    std::optional<TimePoint> earliest() const;
    std::size_t size() const;

private:
    struct Entry {
        TimerId id;
        std::move_only_function<void()> callback;
    };

    mutable std::mutex m_mutex;
    TimerId m_next_id { 1 };
    std::multimap<TimePoint, Entry> m_timers;
    std::map<TimerId, std::multimap<TimePoint, Entry>::iterator> m_by_id;
};

}
