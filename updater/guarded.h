#pragma once

// A value behind its own mutex that remembers an abnormal end: when an
// exception unwinds through a holder, the lock is marked poisoned for the life
// of the process and every later `lock()` answers `LockPoisoned`.

#include "runtime/result.h"
#include "updater/hotswap_error.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tovix::updater {

template<typename T>
class Guarded {
public:
    class Handle {
    public:
        Handle(Handle&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions(other.m_exceptions)
        {
        }
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;
        Handle& operator=(Handle&&) = delete;
        ~Handle()
        {
            if (m_owner && std::uncaught_exceptions() > m_exceptions)
                m_owner->m_poisoned.store(true);
        }

        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        friend class Guarded;
        explicit Handle(Guarded& owner)
            : m_owner(&owner)
            , m_lock(owner.m_mutex)
            , m_exceptions(std::uncaught_exceptions())
        {
        }

        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions;
    };

    explicit Guarded(T value = T {})
        : m_value(std::move(value))
    {
    }

    [[nodiscard]] Result<Handle, HotswapError> lock()
    {
        Handle handle(*this);
        if (m_poisoned.load())
            return fail(HotswapError::lock_poisoned());
        return handle;
    }

    // Copies the value out under the lock.
    [[nodiscard]] Result<T, HotswapError> get()
    {
        auto handle = TRY(lock());
        return *handle;
    }

    [[nodiscard]] Result<void, HotswapError> set(T value)
    {
        auto handle = TRY(lock());
        *handle = std::move(value);
        return {};
    }

    bool is_poisoned() const { return m_poisoned.load(); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned { false };
    T m_value;
};

}
