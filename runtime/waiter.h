#pragma once

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tovix {

// One parked waiter of a primitive: a coroutine or a blocking thread that
// sleeps until the primitive wakes it, or until the wait is cancelled.
//
// Every primitive of the runtime is built on this: the primitive keeps its
// waiters in a queue under its own lock and calls `wake()`; the waiter is
// resumed by posting to its coroutine's executor (or by a condition
// variable for a thread), never inline.
//
// A waiter ends once: woken, or cancelled (the awaiting task was aborted, or
// `cancel()` ran, e.g. from a deadline). On cancellation the hook set with
// `on_cancel` runs once, outside every lock of the waiter, so the primitive
// can drop the waiter from its queue and pass on what it would have granted.
// Thread-safe.
class Waiter : public std::enable_shared_from_this<Waiter> {
public:
    static std::shared_ptr<Waiter> create();

    Waiter(Waiter const&) = delete;
    Waiter& operator=(Waiter const&) = delete;

    // Ends the wait successfully. False when the wait had already ended
    // (cancelled): the caller then offers its grant to the next waiter.
    bool wake();

    // Ends the wait with `error`. False when it had already ended.
    bool cancel(Error error = Error::cancelled());

    // Runs once if the wait is cancelled. Set it before the waiter is
    // published in a queue.
    void on_cancel(std::move_only_function<void()> hook);

    // Await from a coroutine, at most once. Cancelled when the awaiting
    // task is aborted.
    Task<Result<void>> wait();

    // Wait from a thread that is not a runtime worker.
    Result<void> wait_blocking();

    // Neither woken nor cancelled yet.
    bool is_pending() const;

private:
    Waiter() = default;

    enum class State {
        Pending,
        Woken,
        Cancelled,
    };

    bool finish(State state, Error error);
    void park(std::move_only_function<void(Result<void>)> resume);

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    State m_state { State::Pending };
    Error m_error { Error::cancelled() };
    // Resumes the parked coroutine by posting; empty while no coroutine is parked.
    std::move_only_function<void(Result<void>)> m_resume;
    std::move_only_function<void()> m_cancel_hook;
};

// Cancels a waiter with TimedOut when the deadline passes; the timer is
// dropped when the guard goes. Arm it after the waiter is queued (a virtual
// clock fires a deadline already past at once).
class WaitDeadline {
public:
    WaitDeadline(std::shared_ptr<Waiter> const& waiter, std::optional<Deadline> const& deadline);
    ~WaitDeadline();

    WaitDeadline(WaitDeadline const&) = delete;
    WaitDeadline& operator=(WaitDeadline const&) = delete;

private:
    Clock* m_clock { nullptr };
    TimerId m_id { 0 };
};

}
