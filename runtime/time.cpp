/*
 * Turns clock callbacks into awaitable sleeps: a timer wakes a shared waiter, cancellation removes
 * the timer, and a race against such a sleep gives a deadline.
 */
#include "runtime/time.h"

#include "runtime/waiter.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tovix {

Task<Result<void>> sleep_until(Clock& clock, TimePoint deadline)
{
    // A deadline that has come needs no timer and no suspension.
    if (deadline <= clock.now())
        co_return Result<void> {};
    auto waiter = Waiter::create();
    Clock* clock_pointer = &clock;
    TimerId id = clock.call_at(deadline, [waiter] { waiter->wake(); });
    waiter->on_cancel([clock_pointer, id] { clock_pointer->cancel(id); });
    co_return co_await waiter->wait();
}

Task<Result<void>> sleep_for(Clock& clock, Duration duration)
{
    return sleep_until(clock, clock.now() + duration);
}

namespace detail {

Task<bool> finish_before(Clock& clock, TimePoint deadline, Task<void> operation)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator cancels the loser and waits for it to unwind; index 0 is the left operand, the
    // operation.
    auto first = co_await (std::move(operation) || sleep_until(clock, deadline));
    co_return first.index() == 0;
}

}

}
