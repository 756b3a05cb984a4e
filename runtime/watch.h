#pragma once

#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tovix {

namespace detail {

template<typename T>
struct WatchState {
    explicit WatchState(T initial)
        : value(std::move(initial))
    {
    }

    std::mutex mutex;
    T value;
    std::uint64_t version { 0 };
    bool closed { false };
    std::vector<std::shared_ptr<Waiter>> waiters;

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
class WatchReceiver;

// The one writer of a watch: keeps the latest value; receivers see changes.
// Sending without receivers is fine. Destroying the sender closes the
// watch: `changed()` then answers Closed once the last value was seen.
// Move-only; thread-safe.
template<typename T>
class WatchSender {
public:
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
        : m_state(std::move(state))
    {
    }
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept
    {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    ~WatchSender() { close(); }

    void send(T value)
    {
        send_modify([&](T& current) { current = std::move(value); });
    }

    // Changes the value in place, under the watch's lock (keep it short).
    template<typename F>
    void send_modify(F&& modify)
    {
        {
            std::lock_guard lock(m_state->mutex);
            modify(m_state->value);
            ++m_state->version;
        }
        m_state->wake_all();
    }

    T borrow() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    WatchReceiver<T> subscribe() const;

private:
    void close()
    {
        if (!m_state)
            return;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
        }
        m_state->wake_all();
        m_state.reset();
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
};

// Reads the latest value of a watch and waits for changes. Copyable (a copy
// has seen what the original has seen); each copy is used by one task.
template<typename T>
class WatchReceiver {
public:
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : m_state(std::move(state))
        , m_seen(seen)
    {
    }

    T borrow() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // Marks the current value as seen.
    T borrow_and_update()
    {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }

    bool has_changed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }

    // Waits until a value newer than the last one seen is sent, and marks
    // it seen. Closed when the sender is gone and nothing new is left.
    Task<Result<void>> changed()
    {
        auto state = m_state;
        for (;;) {
            auto waiter = Waiter::create();
            {
                std::lock_guard lock(state->mutex);
                if (state->version != m_seen) {
                    m_seen = state->version;
                    co_return Result<void> {};
                }
                if (state->closed)
                    co_return fail(Error::closed("watch sender dropped"));
                std::weak_ptr<detail::WatchState<T>> weak = state;
                waiter->on_cancel([weak, raw = waiter.get()] {
                    if (auto s = weak.lock())
                        s->drop_waiter(raw);
                });
                state->waiters.push_back(waiter);
            }
            CO_TRY_VOID(co_await waiter->wait());
        }
    }

private:
    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen;
};

template<typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const
{
    std::lock_guard lock(m_state->mutex);
    return WatchReceiver<T>(m_state, m_state->version);
}

// A new watch holding `initial`; the first receiver has seen it.
template<typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial)
{
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> receiver(state, 0);
    return { WatchSender<T>(std::move(state)), std::move(receiver) };
}

}
