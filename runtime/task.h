#pragma once

// The coroutine type of the runtime and the early-return helpers for it.
//
// `Task<T>` is Boost.Asio's `awaitable<T>`: every Asio and Beast operation can
// be awaited inside one with `boost::asio::use_awaitable`. A task is lazy: it
// starts when it is awaited or spawned.
//
// This header only pulls in <boost/asio/awaitable.hpp>; the heavy parts of Asio
// (co_spawn, strands, timers) stay inside the runtime's .cpp files.
//
// `TRY` cannot be used in a coroutine (it returns, and GCC 12 cannot compile
// `co_await` inside a statement expression), so coroutines use:
//     CO_TRY(auto guard, co_await mutex.lock());   // declares `guard`
//     CO_TRY_VOID(co_await tx.send(item));         // discards the value

#include "runtime/result.h"

#include <boost/asio/awaitable.hpp>

#include <type_traits>

namespace tovix {

template<typename T = void>
using Task = boost::asio::awaitable<T>;

template<typename T>
struct IsResult : std::false_type { };
template<typename T, typename E>
struct IsResult<std::expected<T, E>> : std::true_type { };

// What awaiting a task through the runtime gives back: `Result<T>`, or the
// task's own result when it already returns one (errors from the runtime,
// such as Cancelled or TimedOut, then share that result's error slot).
template<typename T>
struct FlattenedResult {
    using type = Result<T>;
};
template<typename T>
struct FlattenedResult<Result<T>> {
    using type = Result<T>;
};
template<typename T>
using Flattened = typename FlattenedResult<T>::type;

}

// clang-format off
#define TOVIX_CO_TRY_CAT2(a, b) a##b
#define TOVIX_CO_TRY_CAT(a, b) TOVIX_CO_TRY_CAT2(a, b)
#define TOVIX_CO_TRY_IMPL(name, declaration, expression)                       \
    auto name = (expression);                                                  \
    if (!name.has_value()) [[unlikely]]                                        \
        co_return std::unexpected(std::move(name).error());                    \
    declaration = std::move(name).value()

#define CO_TRY(declaration, expression)                                        \
    TOVIX_CO_TRY_IMPL(TOVIX_CO_TRY_CAT(_tovix_co_try_, __COUNTER__),           \
        declaration, expression)

#define CO_TRY_VOID(expression)                                                \
    do {                                                                       \
        auto _tovix_co_try_void = (expression);                                \
        if (!_tovix_co_try_void.has_value()) [[unlikely]]                      \
            co_return std::unexpected(std::move(_tovix_co_try_void).error());  \
    } while (0)
// clang-format on
