#pragma once

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tovix {

class Semaphore;

// Permits taken from a `Semaphore`; given back when the guard is destroyed
// or `release()`d. Move-only. Must not outlive its semaphore.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

    void release();
    std::size_t count() const { return m_count; }
    explicit operator bool() const { return m_semaphore != nullptr; }

private:
    friend class Semaphore;
    Permit(Semaphore* semaphore, std::size_t count)
        : m_semaphore(semaphore)
        , m_count(count)
    {
    }

    Semaphore* m_semaphore { nullptr };
    std::size_t m_count { 0 };
};

// Counting permits, granted first come first served: a request that has to
// wait holds back later ones, even smaller ones, so nobody starves. Waiters
// are coroutines (`acquire`) or threads (`acquire_blocking`); a waiter that
// is aborted or times out leaves the queue and hands on what it would have
// got. Thread-safe.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    ~Semaphore();

    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    // InvalidArgument when more permits are asked than exist; Closed after
    // `close()`; TimedOut at the deadline; Cancelled when aborted.
    Task<Result<Permit>> acquire(std::size_t count = 1, std::optional<Deadline> deadline = std::nullopt);
    Result<Permit> acquire_blocking(std::size_t count = 1, std::optional<Deadline> deadline = std::nullopt);
    // Succeeds only when the permits are free and nobody waits before us.
    std::optional<Permit> try_acquire(std::size_t count = 1);

    void add_permits(std::size_t count);
    // Fails every waiter and every later acquire with Closed; permits held
    // stay valid.
    void close();

    std::size_t available() const;
    std::size_t waiting() const;

private:
    friend class Permit;

    struct Request {
        std::shared_ptr<Waiter> waiter;
        std::size_t count;
    };

    // Either the permits right away, or a queued waiter to wait on.
    Result<std::shared_ptr<Waiter>> enqueue(std::size_t count, bool& granted);
    void release(std::size_t count);
    void grant_locked();
    void drop_waiter(Waiter const* waiter);

    mutable std::mutex m_mutex;
    std::size_t m_available;
    std::size_t m_total;
    bool m_closed { false };
    std::deque<Request> m_queue;
};

}
