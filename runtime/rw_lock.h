#pragma once

#include "runtime/semaphore.h"

namespace tovix {

// Shared access to an `RwLock`; released when destroyed. Move-only.
class ReadGuard {
public:
    ReadGuard() = default;
    explicit ReadGuard(Permit permit)
        : m_permit(std::move(permit))
    {
    }
    void unlock() { m_permit.release(); }
    explicit operator bool() const { return static_cast<bool>(m_permit); }

private:
    Permit m_permit;
};

// Exclusive access to an `RwLock`; released when destroyed. Move-only.
class WriteGuard {
public:
    WriteGuard() = default;
    explicit WriteGuard(Permit permit)
        : m_permit(std::move(permit))
    {
    }
    void unlock() { m_permit.release(); }
    explicit operator bool() const { return static_cast<bool>(m_permit); }

private:
    Permit m_permit;
};

// A fair read-write lock: requests are served in arrival order, so a waiting
// writer holds back readers that come after it and is never starved; readers
// that arrive together share the lock. Thread-safe.
class RwLock {
public:
    static constexpr std::size_t max_readers = std::size_t(1) << 30;

    Task<Result<ReadGuard>> read(std::optional<Deadline> deadline = std::nullopt);
    Task<Result<WriteGuard>> write(std::optional<Deadline> deadline = std::nullopt);
    Result<ReadGuard> read_blocking(std::optional<Deadline> deadline = std::nullopt);
    Result<WriteGuard> write_blocking(std::optional<Deadline> deadline = std::nullopt);
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

private:
    // A reader takes one permit, a writer all of them.
    Semaphore m_semaphore { max_readers };
};

}
