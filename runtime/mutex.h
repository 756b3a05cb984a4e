#pragma once

#include "runtime/semaphore.h"

namespace tovix {

// Holds a `Mutex` locked; unlocks when destroyed. Move-only.
class MutexGuard {
public:
    MutexGuard() = default;
    explicit MutexGuard(Permit permit)
        : m_permit(std::move(permit))
    {
    }

    void unlock() { m_permit.release(); }
    explicit operator bool() const { return static_cast<bool>(m_permit); }

private:
    Permit m_permit;
};

// An asynchronous mutex: waiting for it suspends the task, not the thread, so
// it may be held across `co_await`. First come, first served. Thread-safe.
class Mutex {
public:
    Task<Result<MutexGuard>> lock(std::optional<Deadline> deadline = std::nullopt);
    Result<MutexGuard> lock_blocking(std::optional<Deadline> deadline = std::nullopt);
    std::optional<MutexGuard> try_lock();

private:
    Semaphore m_semaphore { 1 };
};

}
