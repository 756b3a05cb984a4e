#pragma once

#include "runtime/result.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

#include <mutex>
#include <optional>
#include <type_traits>

namespace tovix {

// A value set once. Concurrent `get_or_init` calls run one initialiser; the
// others wait for it and share its value. When the initialiser fails or its
// task is aborted, the value stays unset and the next waiter initialises.
// Thread-safe; the value, once set, never changes.
template<typename T>
class OnceCell {
public:
    // The value, or null while unset.
    T const* get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value ? &*m_value : nullptr;
    }

    // False when the cell was already set.
    bool set(T value)
    {
        std::lock_guard lock(m_mutex);
        if (m_value)
            return false;
        m_value.emplace(std::move(value));
        return true;
    }

    // `init()` returns a Task<T> or a Task<Result<T>>. Answers a copy of the
    // value, or the initialiser's error to the caller that ran it.
    template<typename F>
    Task<Result<T>> get_or_init(F init)
    {
        if (auto const* value = get())
            co_return *value;
        // One initialiser at a time, in arrival order.
        CO_TRY(auto permit, co_await m_gate.acquire());
        if (auto const* value = get())
            co_return *value;
        auto produced = co_await init();
        if constexpr (IsResult<decltype(produced)>::value) {
            if (!produced)
                co_return fail(std::move(produced).error());
            set(std::move(*produced));
        } else {
            set(std::move(produced));
        }
        co_return *get();
    }

private:
    mutable std::mutex m_mutex;
    std::optional<T> m_value;
    Semaphore m_gate { 1 };
};

}
