/*
 * Races the given tasks in one parallel group and answers with the caller's index of the one that
 * finished first. The tasks are launched in shuffled order, and the same permutation turns the
 * group's launch position back into the caller's index.
 */
#include "runtime/select.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <numeric>
#include <random>

namespace tovix {

namespace asio = boost::asio;

static std::minstd_rand& random_engine()
{
    thread_local std::minstd_rand engine { std::random_device {}() };
    return engine;
}

Task<Result<std::size_t>> first_of(std::vector<Task<void>> tasks)
{
    if (tasks.empty())
        co_return fail(Error::invalid_argument("nothing to wait for"));
    auto executor = co_await asio::this_coro::executor;

    // Maps launch position to the caller's index. With order {2, 0, 1}, position 0 runs tasks[2],
    // so a win at position 0 is answered as 2.
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), random_engine());

    using Operation = decltype(asio::co_spawn(executor, std::declval<Task<void>>(), asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(tasks.size());
    for (auto index : order)
        operations.push_back(asio::co_spawn(executor, std::move(tasks[index]), asio::deferred));

    auto [completed, exceptions] = co_await asio::experimental::make_parallel_group(std::move(operations))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::size_t first = completed.front();
    // A task that ends by throwing also counts as the first to finish; its exception leaves here
    // instead of an index.
    if (exceptions[first])
        std::rethrow_exception(exceptions[first]);
    co_return order[first];
}

}
