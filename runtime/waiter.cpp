#include "runtime/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovix {

namespace asio = boost::asio;

std::shared_ptr<Waiter> Waiter::create()
{
    return std::shared_ptr<Waiter>(new Waiter);
}

bool Waiter::wake()
{
    return finish(State::Woken, Error::cancelled());
}

bool Waiter::cancel(Error error)
{
    return finish(State::Cancelled, std::move(error));
}

void Waiter::on_cancel(std::move_only_function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_cancel_hook = std::move(hook);
}

bool Waiter::finish(State state, Error error)
{
    std::move_only_function<void(Result<void>)> resume;
    std::move_only_function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Pending)
            return false;
        m_state = state;
        m_error = error;
        resume = std::move(m_resume);
        hook = std::move(m_cancel_hook);
        m_condition.notify_all();
    }
    // Both run outside the lock: `resume` only posts, and the hook takes the
    // primitive's own lock.
    if (resume) {
        if (state == State::Woken)
            resume({});
        else
            resume(fail(std::move(error)));
    }
    if (state == State::Cancelled && hook)
        hook();
    return true;
}

void Waiter::park(std::move_only_function<void(Result<void>)> resume)
{
    std::unique_lock lock(m_mutex);
    if (m_state == State::Pending) {
        m_resume = std::move(resume);
        return;
    }
    Result<void> result;
    if (m_state == State::Cancelled)
        result = fail(m_error);
    lock.unlock();
    resume(std::move(result));
}

Task<Result<void>> Waiter::wait()
{
    auto self = shared_from_this();
    auto initiation = [self](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            std::weak_ptr<Waiter> weak = self;
            slot.assign([weak](asio::cancellation_type) {
                if (auto waiter = weak.lock())
                    waiter->cancel();
            });
        }
        self->park([handler = std::move(handler), executor, slot](Result<void> result) mutable {
            asio::post(executor, [handler = std::move(handler), slot, result = std::move(result)]() mutable {
                // The slot belongs to the awaiting coroutine's executor, as does this handler.
                if (slot.is_connected())
                    slot.clear();
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<asio::use_awaitable_t<> const&, void(Result<void>)>(
        std::move(initiation), asio::use_awaitable);
}

bool Waiter::is_pending() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Pending;
}

Result<void> Waiter::wait_blocking()
{
    std::unique_lock lock(m_mutex);
    m_condition.wait(lock, [this] { return m_state != State::Pending; });
    if (m_state == State::Cancelled)
        return fail(m_error);
    return {};
}

WaitDeadline::WaitDeadline(std::shared_ptr<Waiter> const& waiter, std::optional<Deadline> const& deadline)
{
    if (!waiter || !deadline || !deadline->clock)
        return;
    m_clock = deadline->clock;
    std::weak_ptr<Waiter> weak = waiter;
    m_id = m_clock->call_at(deadline->at, [weak] {
        if (auto waiter = weak.lock())
            waiter->cancel(Error::timed_out());
    });
}

WaitDeadline::~WaitDeadline()
{
    if (m_clock)
        m_clock->cancel(m_id);
}

}
