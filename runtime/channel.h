#pragma once

#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovix {

namespace detail {

template<typename T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity)
        : capacity(capacity > 0 ? capacity : 1)
    {
    }

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    std::size_t senders { 0 };
    bool receiver_gone { false };
    bool end_sent { false };
    // Places promised to woken senders that have not pushed yet.
    std::size_t promised { 0 };
    std::shared_ptr<Waiter> receiver;
    std::deque<std::shared_ptr<Waiter>> waiting_senders;

    bool closed_for_senders() const { return receiver_gone || end_sent; }

    // Wakes the receiver if one waits; call with the lock held (wake only posts).
    void wake_receiver_locked()
    {
        if (auto waiter = std::move(receiver))
            waiter->wake();
    }

    // Promises the freed place to the first waiting sender still waiting.
    void pass_place_locked()
    {
        while (!waiting_senders.empty()) {
            auto waiter = std::move(waiting_senders.front());
            waiting_senders.pop_front();
            if (waiter->wake()) {
                ++promised;
                return;
            }
        }
    }

    void drop_sender_waiter(Waiter const* waiter)
    {
        std::lock_guard lock(mutex);
        std::erase_if(waiting_senders, [waiter](auto const& w) { return w.get() == waiter; });
    }

    void drop_receiver_waiter(Waiter const* waiter)
    {
        std::lock_guard lock(mutex);
        if (receiver.get() == waiter)
            receiver.reset();
    }

    // Fails every waiting sender; call without the lock.
    void fail_waiting_senders()
    {
        std::deque<std::shared_ptr<Waiter>> waiting;
        {
            std::lock_guard lock(mutex);
            waiting.swap(waiting_senders);
        }
        for (auto& waiter : waiting)
            waiter->cancel(Error::closed("channel closed"));
    }
};

}

// The sending side of a bounded channel. Copyable: many senders, one
// receiver. Sends wait (suspending a coroutine, or blocking a thread) while
// `capacity` items are queued, first come first served, optionally up to a
// deadline (TimedOut). Beyond the capacity there is one place kept for an
// end item (`send_end`), so a producer can always report how it finished
// even into a full channel. The channel closes for the receiver when every
// sender is gone or after the end item.
template<typename T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    ChannelSender(ChannelSender const& other)
        : ChannelSender(other.m_state)
    {
    }
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~ChannelSender()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0)
            m_state->wake_receiver_locked();
    }

    // Closed when the receiver is gone or the end item was sent.
    Task<Result<void>> send(T item, std::optional<Deadline> deadline = std::nullopt)
    {
        auto state = m_state;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(state->mutex);
            if (auto done = try_push_locked(*state, item))
                co_return std::move(*done);
            waiter = queue_locked(*state);
        }
        {
            WaitDeadline timer(waiter, deadline);
            CO_TRY_VOID(co_await waiter->wait());
        }
        std::lock_guard lock(state->mutex);
        co_return push_promised_locked(*state, std::move(item));
    }

    Result<void> send_blocking(T item, std::optional<Deadline> deadline = std::nullopt)
    {
        auto state = m_state;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(state->mutex);
            if (auto done = try_push_locked(*state, item))
                return std::move(*done);
            waiter = queue_locked(*state);
        }
        {
            WaitDeadline timer(waiter, deadline);
            TRY(waiter->wait_blocking());
        }
        std::lock_guard lock(state->mutex);
        return push_promised_locked(*state, std::move(item));
    }

    // Failed ("channel full") instead of waiting; Closed as for `send`.
    Result<void> try_send(T item)
    {
        std::lock_guard lock(m_state->mutex);
        if (auto done = try_push_locked(*m_state, item))
            return std::move(*done);
        return fail(Error::failed("channel full"));
    }

    // Queues the end item in the kept place, never waiting. Once per
    // channel; later sends answer Closed.
    Result<void> send_end(T item)
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receiver_gone)
                return fail(Error::closed("channel receiver dropped"));
            if (m_state->end_sent)
                return fail(Error::closed("channel already ended"));
            m_state->end_sent = true;
            m_state->items.push_back(std::move(item));
            m_state->wake_receiver_locked();
        }
        m_state->fail_waiting_senders();
        return {};
    }

    bool is_closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->closed_for_senders();
    }

    // Senders waiting for a place (for diagnostics and tests).
    std::size_t waiting_senders() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->waiting_senders.size();
    }

private:
    // A result when the send is settled now (queued or refused), nothing
    // when the sender has to wait. Moves `item` only when it is queued.
    static std::optional<Result<void>> try_push_locked(detail::ChannelState<T>& state, T& item)
    {
        if (state.receiver_gone)
            return Result<void>(fail(Error::closed("channel receiver dropped")));
        if (state.end_sent)
            return Result<void>(fail(Error::closed("channel already ended")));
        // Senders already waiting go first.
        if (state.waiting_senders.empty() && state.items.size() + state.promised < state.capacity) {
            state.items.push_back(std::move(item));
            state.wake_receiver_locked();
            return Result<void> {};
        }
        return std::nullopt;
    }

    std::shared_ptr<Waiter> queue_locked(detail::ChannelState<T>& state)
    {
        auto waiter = Waiter::create();
        std::weak_ptr<detail::ChannelState<T>> weak = m_state;
        waiter->on_cancel([weak, raw = waiter.get()] {
            if (auto s = weak.lock())
                s->drop_sender_waiter(raw);
        });
        state.waiting_senders.push_back(waiter);
        return waiter;
    }

    static Result<void> push_promised_locked(detail::ChannelState<T>& state, T item)
    {
        --state.promised;
        if (state.closed_for_senders())
            return fail(Error::closed("channel closed"));
        state.items.push_back(std::move(item));
        state.wake_receiver_locked();
        return {};
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The receiving side of a bounded channel: one per channel, move-only. Reads
// from a coroutine (`recv`) or from a blocking thread (`recv_blocking`).
// Destroying it closes the channel for the senders.
template<typename T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~ChannelReceiver() { close(); }

    // The next item; Closed once the queue is empty and every sender is gone
    // or the end item has been read.
    Task<Result<T>> recv(std::optional<Deadline> deadline = std::nullopt)
    {
        auto state = m_state;
        for (;;) {
            std::shared_ptr<Waiter> waiter;
            {
                std::lock_guard lock(state->mutex);
                if (auto ready = take_locked(*state))
                    co_return std::move(*ready);
                waiter = park_locked(*state);
            }
            WaitDeadline timer(waiter, deadline);
            CO_TRY_VOID(co_await waiter->wait());
        }
    }

    Result<T> recv_blocking(std::optional<Deadline> deadline = std::nullopt)
    {
        auto state = m_state;
        for (;;) {
            std::shared_ptr<Waiter> waiter;
            {
                std::lock_guard lock(state->mutex);
                if (auto ready = take_locked(*state))
                    return std::move(*ready);
                waiter = park_locked(*state);
            }
            WaitDeadline timer(waiter, deadline);
            TRY(waiter->wait_blocking());
        }
    }

    // An item if one is queued, Closed if none will come, else nothing.
    std::optional<Result<T>> try_recv()
    {
        std::lock_guard lock(m_state->mutex);
        return take_locked(*m_state);
    }

    // Refuses further sends and fails waiting senders; queued items can
    // still be read.
    void close()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_gone = true;
        }
        m_state->fail_waiting_senders();
    }

private:
    std::optional<Result<T>> take_locked(detail::ChannelState<T>& state)
    {
        if (!state.items.empty()) {
            Result<T> item(std::move(state.items.front()));
            state.items.pop_front();
            state.pass_place_locked();
            return item;
        }
        if (state.senders == 0 || state.end_sent || state.receiver_gone)
            return Result<T>(fail(Error::closed("channel closed")));
        return std::nullopt;
    }

    std::shared_ptr<Waiter> park_locked(detail::ChannelState<T>& state)
    {
        auto waiter = Waiter::create();
        std::weak_ptr<detail::ChannelState<T>> weak = m_state;
        waiter->on_cancel([weak, raw = waiter.get()] {
            if (auto s = weak.lock())
                s->drop_receiver_waiter(raw);
        });
        state.receiver = waiter;
        return waiter;
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// A channel holding up to `capacity` items plus one end item.
template<typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return { ChannelSender<T>(state), ChannelReceiver<T>(state) };
}

}
