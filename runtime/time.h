#pragma once

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"

#include <optional>

namespace tovix {

// Sleeps until `deadline` on `clock`. Cancelled when the task is aborted.
Task<Result<void>> sleep_until(Clock& clock, TimePoint deadline);
Task<Result<void>> sleep_for(Clock& clock, Duration duration);

namespace detail {
// True when `operation` ended before `deadline`; otherwise it was cancelled
// and has unwound.
Task<bool> finish_before(Clock& clock, TimePoint deadline, Task<void> operation);

template<typename T>
Task<void> store_into(Task<T> operation, std::optional<Flattened<T>>& out)
{
    if constexpr (std::is_void_v<T>) {
        co_await std::move(operation);
        out.emplace();
    } else {
        out.emplace(co_await std::move(operation));
    }
}
}

// Whichever comes first of `operation` and the deadline: the operation's
// result, or TimedOut after the operation has been cancelled and unwound.
// The operation must honour cancellation (every runtime wait and Asio
// operation does).
template<typename T>
Task<Flattened<T>> timeout_at(Clock& clock, TimePoint deadline, Task<T> operation)
{
    std::optional<Flattened<T>> out;
    bool finished = co_await detail::finish_before(clock, deadline, detail::store_into<T>(std::move(operation), out));
    if (!finished || !out)
        co_return fail(Error::timed_out());
    co_return std::move(*out);
}

template<typename T>
Task<Flattened<T>> timeout(Clock& clock, Duration duration, Task<T> operation)
{
    return timeout_at<T>(clock, clock.now() + duration, std::move(operation));
}

}
