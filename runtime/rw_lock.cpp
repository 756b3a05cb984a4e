/*
 * Builds shared and exclusive access on one counting semaphore. A read guard holds one permit and
 * a write guard holds max_readers, so a writer gets in only when no permit is out.
 */
#include "runtime/rw_lock.h"

namespace tovix {

Task<Result<ReadGuard>> RwLock::read(std::optional<Deadline> deadline)
{
    CO_TRY(auto permit, co_await m_semaphore.acquire(1, deadline));
    co_return ReadGuard(std::move(permit));
}

Task<Result<WriteGuard>> RwLock::write(std::optional<Deadline> deadline)
{
    CO_TRY(auto permit, co_await m_semaphore.acquire(max_readers, deadline));
    co_return WriteGuard(std::move(permit));
}

Result<ReadGuard> RwLock::read_blocking(std::optional<Deadline> deadline)
{
    return ReadGuard(TRY(m_semaphore.acquire_blocking(1, deadline)));
}

Result<WriteGuard> RwLock::write_blocking(std::optional<Deadline> deadline)
{
    return WriteGuard(TRY(m_semaphore.acquire_blocking(max_readers, deadline)));
}

std::optional<ReadGuard> RwLock::try_read()
{
    auto permit = m_semaphore.try_acquire(1);
    if (!permit)
        return std::nullopt;
    return ReadGuard(std::move(*permit));
}

std::optional<WriteGuard> RwLock::try_write()
{
    // One active reader leaves max_readers - 1 permits, too few for this request, so it gives
    // nullopt.
    auto permit = m_semaphore.try_acquire(max_readers);
    if (!permit)
        return std::nullopt;
    return WriteGuard(std::move(*permit));
}

}
