#pragma once

#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/waiter.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tovix {

namespace detail {

// The end of one spawned task, shared by the task and its handle.
class TaskStateBase {
public:
    virtual ~TaskStateBase() = default;

    void abort();
    bool is_finished() const;
    Task<Result<void>> wait_finished(std::shared_ptr<TaskStateBase> self);
    Result<void> wait_finished_blocking();

    // Used by the runtime when it starts and ends the task.
    void set_abort(std::move_only_function<void()> abort);
    void finish(std::exception_ptr exception);

protected:
    virtual bool has_result_locked() const = 0;
    virtual void set_error_locked(Error error) = 0;

    mutable std::mutex m_mutex;

private:
    bool m_finished { false };
    std::vector<std::shared_ptr<Waiter>> m_joiners;
    std::move_only_function<void()> m_abort;
};

template<typename T>
class TaskState final : public TaskStateBase {
public:
    void store(Flattened<T> result)
    {
        std::lock_guard lock(m_mutex);
        m_result.emplace(std::move(result));
    }

    Flattened<T> take()
    {
        std::lock_guard lock(m_mutex);
        if (!m_result)
            return fail(Error::failed("task result already taken"));
        auto result = std::move(*m_result);
        m_result.reset();
        m_taken = true;
        return result;
    }

private:
    bool has_result_locked() const override { return m_result.has_value() || m_taken; }
    void set_error_locked(Error error) override { m_result.emplace(fail(std::move(error))); }

    std::optional<Flattened<T>> m_result;
    bool m_taken { false };
};

template<typename T>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->store({});
    } else {
        state->store(Flattened<T>(co_await std::move(task)));
    }
}

template<typename T, typename F>
Task<T> run_callable(F function)
{
    // `function` lives in this frame for as long as the task runs, so a
    // lambda's captures stay valid across its suspensions.
    co_return co_await function();
}

template<typename F>
Task<void> run_callable_void(F function)
{
    co_await function();
}

}

// The handle of a spawned task. Dropping it (or `detach()`) lets the task
// run on; `abort()` cancels the task at its current or next wait: its
// clean-up runs (destructors release locks and permits) and `join()`
// answers Cancelled. Move-only; use from any thread.
template<typename T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state)
        : m_state(std::move(state))
    {
    }

    void abort()
    {
        if (m_state)
            m_state->abort();
    }

    void detach() { m_state.reset(); }

    bool is_finished() const { return !m_state || m_state->is_finished(); }
    bool is_valid() const { return m_state != nullptr; }

    // Waits for the end and takes the result, once. Aborting the task that
    // joins stops the wait, not the joined task.
    Task<Flattened<T>> join()
    {
        auto state = m_state;
        if (!state)
            co_return fail(Error::failed("task handle is empty"));
        CO_TRY_VOID(co_await state->wait_finished(state));
        co_return state->take();
    }

    // For threads outside the runtime (tests, a blocking job).
    Flattened<T> join_blocking()
    {
        if (!m_state)
            return fail(Error::failed("task handle is empty"));
        TRY(m_state->wait_finished_blocking());
        return m_state->take();
    }

private:
    std::shared_ptr<detail::TaskState<T>> m_state;
};

}
