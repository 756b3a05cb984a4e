/*
 * Takes the semaphore's one permit and moves it into a guard, which then holds the lock.
 */
#include "runtime/mutex.h"

namespace tovix {

Task<Result<MutexGuard>> Mutex::lock(std::optional<Deadline> deadline)
{
    // A failed acquire returns its error here, before a guard exists.
    CO_TRY(auto permit, co_await m_semaphore.acquire(1, deadline));
    co_return MutexGuard(std::move(permit));
}

Result<MutexGuard> Mutex::lock_blocking(std::optional<Deadline> deadline)
{
    return MutexGuard(TRY(m_semaphore.acquire_blocking(1, deadline)));
}

std::optional<MutexGuard> Mutex::try_lock()
{
    auto permit = m_semaphore.try_acquire(1);
    if (!permit)
        return std::nullopt;
    return MutexGuard(std::move(*permit));
}

}
