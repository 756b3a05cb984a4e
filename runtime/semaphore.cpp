/*
 * Hands out counted permits under one mutex, in queue order. An acquire either takes its permits
 * at once in enqueue() or parks a Waiter in the queue. Permits that come back go through
 * grant_locked(), which deducts them for the waiter it wakes, so the acquirer then builds its
 * Permit without touching the counters again. A queued request that is given up is removed by
 * drop_waiter(), which also grants again.
 */
#include "runtime/semaphore.h"

#include <algorithm>
#include <vector>

namespace tovix {

Permit::Permit(Permit&& other) noexcept
    : m_semaphore(std::exchange(other.m_semaphore, nullptr))
    , m_count(std::exchange(other.m_count, 0))
{
}

Permit& Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        // Gives back the permits held so far before the fields are overwritten; afterwards nothing
        // would remember them. The self check above keeps a self-move from giving up its own
        // permits.
        release();
        m_semaphore = std::exchange(other.m_semaphore, nullptr);
        m_count = std::exchange(other.m_count, 0);
    }
    return *this;
}

Permit::~Permit()
{
    release();
}

void Permit::release()
{
    // The pointer is cleared before the call, so a release() followed by the destructor returns
    // the permits once.
    if (auto* semaphore = std::exchange(m_semaphore, nullptr))
        semaphore->release(std::exchange(m_count, 0));
}

Semaphore::Semaphore(std::size_t permits)
    : m_available(permits)
    , m_total(permits)
{
}

Semaphore::~Semaphore() = default;

Result<std::shared_ptr<Waiter>> Semaphore::enqueue(std::size_t count, bool& granted)
{
    granted = false;
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return fail(Error::closed("semaphore closed"));
    // A request above the total could never be met, and at the head of the queue it would hold
    // back everybody behind it.
    if (count > m_total)
        return fail(Error::invalid_argument("more permits asked than the semaphore has"));
    // Free permits alone are not enough: a newcomer must not overtake requests already queued.
    if (m_queue.empty() && m_available >= count) {
        m_available -= count;
        granted = true;
        return std::shared_ptr<Waiter>();
    }
    auto waiter = Waiter::create();
    waiter->on_cancel([this, raw = waiter.get()] { drop_waiter(raw); });
    m_queue.push_back({ waiter, count });
    return waiter;
}

Task<Result<Permit>> Semaphore::acquire(std::size_t count, std::optional<Deadline> deadline)
{
    bool granted = false;
    CO_TRY(auto waiter, enqueue(count, granted));
    if (!granted) {
        WaitDeadline timer(waiter, deadline);
        CO_TRY_VOID(co_await waiter->wait());
    }
    co_return Permit(this, count);
}

Result<Permit> Semaphore::acquire_blocking(std::size_t count, std::optional<Deadline> deadline)
{
    bool granted = false;
    auto waiter = TRY(enqueue(count, granted));
    if (!granted) {
        WaitDeadline timer(waiter, deadline);
        TRY(waiter->wait_blocking());
    }
    return Permit(this, count);
}

std::optional<Permit> Semaphore::try_acquire(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    if (m_closed || !m_queue.empty() || m_available < count)
        return std::nullopt;
    m_available -= count;
    return Permit(this, count);
}

void Semaphore::add_permits(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    // The total grows too, so a count that enqueue() refused before may be accepted now.
    m_total += count;
    m_available += count;
    grant_locked();
}

void Semaphore::release(std::size_t count)
{
    std::lock_guard lock(m_mutex);
    m_available += count;
    grant_locked();
}

void Semaphore::grant_locked()
{
    // wake() only posts the waiter's resumption, so calling it here is safe.
    while (!m_queue.empty() && m_queue.front().count <= m_available) {
        auto request = std::move(m_queue.front());
        m_queue.pop_front();
        // Permits are deducted only if wake() accepts; otherwise they stay free for the next
        // request. With 3 available and requests for 2, 2 and 1, the first leaves 1, the second
        // does not fit, and the third waits behind it.
        if (request.waiter->wake())
            m_available -= request.count;
    }
}

void Semaphore::drop_waiter(Waiter const* waiter)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_queue, [waiter](Request const& request) { return request.waiter.get() == waiter; });
    // A large request at the head may have held back smaller ones.
    grant_locked();
}

void Semaphore::close()
{
    std::deque<Request> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        waiting.swap(m_queue);
    }
    // The waiters are cancelled after the lock is dropped, because their cancel callback is
    // drop_waiter(), which takes the same mutex.
    for (auto& request : waiting)
        request.waiter->cancel(Error::closed("semaphore closed"));
}

std::size_t Semaphore::available() const
{
    std::lock_guard lock(m_mutex);
    return m_available;
}

std::size_t Semaphore::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

}
