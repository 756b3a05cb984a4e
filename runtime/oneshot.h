/*
 * Hands one value from a sender to a receiver through a shared state guarded by a mutex. The
 * sender stores the value or marks itself gone, then wakes the waiter that the receiver left
 * there. The receiver checks the state and leaves its waiter under one hold of the mutex, so no
 * send can slip in between. The shared pointers keep the state alive for the end that remains.
 */
#pragma once

#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovix {

namespace detail {

template<typename T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    // Set by a send as well as by a drop, so the flag alone doesn't mean that no value came.
    bool sender_gone { false };
    bool receiver_gone { false };
    // Holds one waiter at most; arming again replaces it.
    std::shared_ptr<Waiter> waiter;

    void wake()
    {
        std::shared_ptr<Waiter> woken;
        {
            std::lock_guard lock(mutex);
            // Moved out under the lock so that one call alone gets it, and woken after the lock is
            // released, so whatever the wake runs may take the mutex.
            woken = std::move(waiter);
        }
        if (woken)
            woken->wake();
    }
};

}

// Sends one value. Destroying it unsent makes the receiver answer Closed.
// Move-only.
template<typename T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept
    {
        drop();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Closed when the receiver is gone (the value is dropped) or when
    // already sent.
    Result<void> send(T value)
    {
        if (!m_state)
            return fail(Error::closed("oneshot already sent"));
        // Emptying m_state makes a second send fail and leaves the destructor's drop() nothing to
        // do.
        auto state = std::move(m_state);
        {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            if (state->receiver_gone)
                return fail(Error::closed("oneshot receiver dropped"));
            state->value.emplace(std::move(value));
        }
        state->wake();
        return {};
    }

    bool is_closed() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_gone;
    }

private:
    void drop()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->sender_gone = true;
        }
        // wake() locks the same non-recursive mutex, so the block above must have ended.
        m_state->wake();
        m_state.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

// Receives the one value, from a coroutine or a blocking thread. Move-only.
template<typename T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept
    {
        drop();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value; Closed when the sender went away without sending.
    Task<Result<T>> recv(std::optional<Deadline> deadline = std::nullopt)
    {
        auto state = m_state;
        if (!state)
            co_return fail(Error::closed("oneshot already received"));
        for (;;) {
            auto waiter = Waiter::create();
            {
                std::lock_guard lock(state->mutex);
                if (auto ready = take_locked(*state))
                    co_return std::move(*ready);
                arm_locked(*state, waiter);
            }
            WaitDeadline timer(waiter, deadline);
            // A wake only means look again: the next round takes the value. A failed wait returns
            // its error and takes nothing, so a later call can still receive.
            CO_TRY_VOID(co_await waiter->wait());
        }
    }

    Result<T> recv_blocking(std::optional<Deadline> deadline = std::nullopt)
    {
        auto state = m_state;
        if (!state)
            return fail(Error::closed("oneshot already received"));
        for (;;) {
            auto waiter = Waiter::create();
            {
                std::lock_guard lock(state->mutex);
                if (auto ready = take_locked(*state))
                    return std::move(*ready);
                arm_locked(*state, waiter);
            }
            WaitDeadline timer(waiter, deadline);
            TRY(waiter->wait_blocking());
        }
    }

    // The value if it has come, Closed if it never will, else nothing.
    std::optional<Result<T>> try_recv()
    {
        if (!m_state)
            return Result<T>(fail(Error::closed("oneshot already received")));
        std::lock_guard lock(m_state->mutex);
        return take_locked(*m_state);
    }

private:
    // Call with the state's mutex held. The value is tested first because a send sets both it and
    // sender_gone; the other order would lose it. Once the value is taken the flag remains, so a
    // further call answers Closed.
    std::optional<Result<T>> take_locked(detail::OneshotState<T>& state)
    {
        if (state.value) {
            Result<T> value(std::move(*state.value));
            state.value.reset();
            return value;
        }
        if (state.sender_gone)
            return Result<T>(fail(Error::closed("oneshot sender dropped")));
        return std::nullopt;
    }

    void arm_locked(detail::OneshotState<T>& state, std::shared_ptr<Waiter> const& waiter)
    {
        // Weak, because the state holds the waiter and the waiter holds this callback; a strong
        // pointer would close a cycle.
        std::weak_ptr<detail::OneshotState<T>> weak = m_state;
        waiter->on_cancel([weak, raw = waiter.get()] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                // Compared first, so a late cancel of an old waiter leaves a newer one armed.
                if (s->waiter.get() == raw)
                    s->waiter.reset();
            }
        });
        state.waiter = waiter;
    }

    void drop()
    {
        auto state = std::move(m_state);
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        state->receiver_gone = true;
        // An unread value is destroyed now, even if the sender lives on.
        state->value.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template<typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<detail::OneshotState<T>>();
    return { OneshotSender<T>(state), OneshotReceiver<T>(state) };
}

}
