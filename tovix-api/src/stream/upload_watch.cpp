/*
 * Keeps one deadline for an upload and moves it whenever a tick finds a higher byte count: by the
 * stall window while bytes remain, by the answer's wait once all are taken. A count that stands
 * still leaves it alone.
 */
#include "tovix-api/src/stream/upload_watch.h"

#include <algorithm>
#include <limits>

namespace tovix::api {

UploadWatch::UploadWatch(uint64_t total, std::shared_ptr<std::atomic<uint64_t> const> progress, WatchTimeouts timeouts, SteadyTime start)
    : m_total(total)
    , m_progress(std::move(progress))
    , m_timeouts(timeouts)
    , m_deadline(start + std::chrono::seconds(30) + timeouts.stall_window)
{
}

std::chrono::milliseconds answer_grace_for(uint64_t total)
{
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Stops at the maximum instead of wrapping, which would turn a huge body into a short grace.
    uint64_t const scaled = total > max / 1000 ? max : total * 1000;
    uint64_t const ms = scaled / 8000;
    uint64_t const cap = std::chrono::milliseconds(max_answer_grace).count();
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, cap)));
}

std::chrono::nanoseconds watch_tick_period(std::chrono::nanoseconds stall_window)
{
    return stall_window / 120;
}

std::optional<ApiError> UploadWatch::check(SteadyTime tick)
{
    uint64_t const cur = m_progress->load(std::memory_order_acquire);
    // Handled before the deadline test, so bytes seen on a late tick still extend the transfer.
    if (cur > m_max_seen) {
        m_max_seen = cur;
        if (cur < m_total)
            m_deadline = tick + m_timeouts.stall_window;
        else
            m_deadline = tick + m_timeouts.request_timeout + answer_grace_for(m_total);
    }
    if (tick < m_deadline)
        return std::nullopt;
    return ApiError::timeout(m_max_seen >= m_total ? StallKind::NoResponse : StallKind::UploadStalled);
}

}
