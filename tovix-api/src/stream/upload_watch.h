#pragma once

// Deadlines of a streamed upload, as pure functions of time. The caller ticks
// the watch at a fixed period and feeds it the byte count the HTTP client has
// taken from the body; the watch says when the transfer has stalled.

#include "tovix-api/src/rest/api_error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tovix::api {

using SteadyTime = std::chrono::steady_clock::time_point;

struct WatchTimeouts {
    // Also the client-wide time-out; here the base of the wait for the answer.
    std::chrono::nanoseconds request_timeout { std::chrono::seconds(30) };
    // How long body bytes may stop moving.
    std::chrono::nanoseconds stall_window { std::chrono::seconds(30) };
};

// The longest the service is given after the last byte, on top of request_timeout.
inline constexpr std::chrono::seconds max_answer_grace { 600 };
// Once the answer head is in, the whole body must arrive within this.
inline constexpr std::chrono::seconds answer_body_deadline { 35 };
// A streamed request's own time-out, replacing the client-wide one.
inline constexpr std::chrono::hours streamed_request_timeout { 24 };

class UploadWatch {
public:
    // The first bytes get 30 s more than later ones.
    UploadWatch(uint64_t total, std::shared_ptr<std::atomic<uint64_t> const> progress, WatchTimeouts, SteadyTime start);

    // One tick at its scheduled instant: moves the deadline when bytes moved,
    // and gives the stall once the tick is at or past the deadline.
    std::optional<ApiError> check(SteadyTime tick);

    SteadyTime deadline() const { return m_deadline; }
    uint64_t max_seen() const { return m_max_seen; }

private:
    uint64_t m_max_seen { 0 };
    uint64_t m_total;
    std::shared_ptr<std::atomic<uint64_t> const> m_progress;
    WatchTimeouts m_timeouts;
    SteadyTime m_deadline;
};

// The wait after the last byte beyond request_timeout: one second per 8000
// bytes in whole milliseconds, at most 600 s.
std::chrono::milliseconds answer_grace_for(uint64_t total);

// The tick period: stall_window / 120, truncated to whole nanoseconds.
std::chrono::nanoseconds watch_tick_period(std::chrono::nanoseconds stall_window);

}
