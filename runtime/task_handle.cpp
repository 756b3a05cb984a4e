/*
 * Records how a spawned task ended and wakes those who wait for it. finish() makes sure there is a
 * result or an error, sets the finished flag and then wakes the joiners. Waiters test that flag
 * and register under the same mutex, so the end cannot slip in between the two steps.
 */
#include "runtime/task_handle.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tovix::detail {

// Turns the way a task ended into an Error: Asio's operation_aborted becomes Cancelled, and other
// exceptions, or none at all, become a plain failure.
static Error error_from_exception(std::exception_ptr exception)
{
    if (!exception)
        return Error::failed("task ended without a result");
    try {
        std::rethrow_exception(exception);
    } catch (boost::system::system_error const& error) {
        if (error.code() == boost::asio::error::operation_aborted)
            return Error::cancelled("task aborted");
        return Error::failed(error.what());
    } catch (std::exception const& error) {
        return Error::failed(std::string("task failed: ") + error.what());
    } catch (...) {
        return Error::failed("task failed");
    }
}

void TaskStateBase::abort()
{
    std::unique_lock lock(m_mutex);
    if (m_finished || !m_abort)
        return;
    // Abort only posts; calling it under the lock keeps it from racing finish().
    m_abort();
}

bool TaskStateBase::is_finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void TaskStateBase::set_abort(std::move_only_function<void()> abort)
{
    std::lock_guard lock(m_mutex);
    m_abort = std::move(abort);
}

void TaskStateBase::finish(std::exception_ptr exception)
{
    std::vector<std::shared_ptr<Waiter>> joiners;
    // Declared outside the locked block, so the abort function and whatever it captured are
    // destroyed after the mutex is released.
    std::move_only_function<void()> abort;
    {
        std::lock_guard lock(m_mutex);
        // A result already stored, or even taken, wins over the exception.
        if (!has_result_locked())
            set_error_locked(error_from_exception(exception));
        m_finished = true;
        joiners.swap(m_joiners);
        abort = std::move(m_abort);
    }
    for (auto& joiner : joiners)
        joiner->wake();
}

Task<Result<void>> TaskStateBase::wait_finished(std::shared_ptr<TaskStateBase> self)
{
    auto waiter = Waiter::create();
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            co_return Result<void> {};
        // The state owns its joiners and each of those keeps this callback, so a strong pointer
        // here would form a cycle. The `self` parameter keeps the state alive during the wait.
        std::weak_ptr<TaskStateBase> weak = self;
        waiter->on_cancel([weak, raw = waiter.get()] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->m_mutex);
                std::erase_if(state->m_joiners, [raw](auto const& joiner) { return joiner.get() == raw; });
            }
        });
        m_joiners.push_back(waiter);
    }
    co_return co_await waiter->wait();
}

Result<void> TaskStateBase::wait_finished_blocking()
{
    auto waiter = Waiter::create();
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return {};
        m_joiners.push_back(waiter);
    }
    return waiter->wait_blocking();
}

}
