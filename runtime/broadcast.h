#pragma once

#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tovix {

// Why a broadcast receive gave no item: every sender is gone (Closed), the
// receiver fell behind the backlog and `missed` items were lost (Lagged; the
// next receive continues with the oldest item still kept), or the waiting
// task was aborted (Cancelled).
struct BroadcastError {
    enum class Kind {
        Closed,
        Lagged,
        Cancelled,
    };
    Kind kind;
    std::uint64_t missed { 0 };

    std::string message() const
    {
        if (kind == Kind::Closed)
            return "broadcast closed";
        if (kind == Kind::Cancelled)
            return "cancelled";
        return "broadcast receiver lagged by " + std::to_string(missed) + " items";
    }
};

template<typename T>
using BroadcastResult = Result<T, BroadcastError>;

namespace detail {

template<typename T>
struct BroadcastState {
    explicit BroadcastState(std::size_t capacity)
        : capacity(capacity > 0 ? capacity : 1)
    {
    }

    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    // Sequence number of items.front(); the next item sent gets first + size.
    std::uint64_t first { 0 };
    std::size_t senders { 0 };
    std::size_t receivers { 0 };
    std::vector<std::shared_ptr<Waiter>> waiters;

    std::uint64_t end() const { return first + items.size(); }

    void wake_all()
    {
        std::vector<std::shared_ptr<Waiter>> woken;
        {
            std::lock_guard lock(mutex);
            woken.swap(waiters);
        }
        for (auto& waiter : woken)
            waiter->wake();
    }

    void drop_waiter(Waiter const* waiter)
    {
        std::lock_guard lock(mutex);
        std::erase_if(waiters, [waiter](auto const& w) { return w.get() == waiter; });
    }
};

}

template<typename T>
class BroadcastReceiver;

// Sends every item to every receiver subscribed at the time. The backlog is
// bounded: when it is full the oldest item goes, and a receiver that had not
// read it learns how many it lost. Sending without receivers is fine.
// Copyable; the channel closes when the last sender is destroyed.
template<typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    BroadcastSender(BroadcastSender const& other)
        : BroadcastSender(other.m_state)
    {
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~BroadcastSender()
    {
        if (!m_state)
            return;
        bool last;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->wake_all();
    }

    // Answers the number of receivers that will see the item.
    std::size_t send(T item)
    {
        std::size_t receivers;
        {
            std::lock_guard lock(m_state->mutex);
            receivers = m_state->receivers;
            if (receivers == 0)
                return 0;
            m_state->items.push_back(std::move(item));
            if (m_state->items.size() > m_state->capacity) {
                m_state->items.pop_front();
                ++m_state->first;
            }
        }
        m_state->wake_all();
        return receivers;
    }

    BroadcastReceiver<T> subscribe() const;
    std::size_t receiver_count() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

// Reads a broadcast from the point it subscribed. Copyable (a copy goes on
// from the same point); each copy is used by one task.
template<typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : m_state(std::move(state))
        , m_next(next)
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
    }
    BroadcastReceiver(BroadcastReceiver const& other)
        : BroadcastReceiver(other.m_state, other.m_next)
    {
    }
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : m_state(std::move(other.m_state))
        , m_next(other.m_next)
    {
    }
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept
    {
        std::swap(m_state, other.m_state);
        std::swap(m_next, other.m_next);
        return *this;
    }
    ~BroadcastReceiver()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        --m_state->receivers;
    }

    // The next item, waiting for one; Lagged once after items were lost.
    Task<BroadcastResult<T>> recv()
    {
        auto state = m_state;
        for (;;) {
            auto waiter = Waiter::create();
            {
                std::lock_guard lock(state->mutex);
                if (auto ready = take_locked(*state))
                    co_return std::move(*ready);
                std::weak_ptr<detail::BroadcastState<T>> weak = state;
                waiter->on_cancel([weak, raw = waiter.get()] {
                    if (auto s = weak.lock())
                        s->drop_waiter(raw);
                });
                state->waiters.push_back(waiter);
            }
            auto woken = co_await waiter->wait();
            if (!woken)
                co_return fail(BroadcastError { BroadcastError::Kind::Cancelled, 0 });
        }
    }

    // The next item if one is ready (or the pending Lagged/Closed), else nothing.
    std::optional<BroadcastResult<T>> try_recv()
    {
        std::lock_guard lock(m_state->mutex);
        return take_locked(*m_state);
    }

private:
    std::optional<BroadcastResult<T>> take_locked(detail::BroadcastState<T>& state)
    {
        if (m_next < state.first) {
            std::uint64_t missed = state.first - m_next;
            m_next = state.first;
            return BroadcastResult<T>(fail(BroadcastError { BroadcastError::Kind::Lagged, missed }));
        }
        if (m_next < state.end()) {
            T item = state.items[m_next - state.first];
            ++m_next;
            return BroadcastResult<T>(std::move(item));
        }
        if (state.senders == 0)
            return BroadcastResult<T>(fail(BroadcastError { BroadcastError::Kind::Closed, 0 }));
        return std::nullopt;
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_next;
};

template<typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const
{
    std::uint64_t next;
    {
        std::lock_guard lock(m_state->mutex);
        next = m_state->end();
    }
    return BroadcastReceiver<T>(m_state, next);
}

// A broadcast that keeps up to `capacity` items for slow receivers.
template<typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity)
{
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    BroadcastReceiver<T> receiver(state, 0);
    return { BroadcastSender<T>(std::move(state)), std::move(receiver) };
}

}
