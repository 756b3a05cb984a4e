#pragma once

// Results instead of exceptions across module boundaries.
//
// `Result<T>` is `std::expected<T, Error>`. An `Error` carries a code from the
// module that raised it and an owned message; texts that callers or the page
// match on are written once, beside the code that produces them.
//
// `TRY(expr)` unwraps a result or returns its error from the enclosing
// function; `MUST(expr)` unwraps a result that cannot fail and aborts with the
// message if it does.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

namespace tovix {

class Error {
public:
    // A small open set of codes; modules keep their own detailed error types
    // and convert at their boundary.
    enum class Code {
        Failed,
        InvalidArgument,
        NotFound,
        AlreadyExists,
        PermissionDenied,
        Cancelled,
        TimedOut,
        Io,
        Unsupported,
        // The other end of a channel or task is gone.
        Closed,
    };

    Error(Code code, std::string message)
        : m_code(code)
        , m_message(std::move(message))
    {
    }

    static Error failed(std::string message) { return { Code::Failed, std::move(message) }; }
    static Error invalid_argument(std::string message) { return { Code::InvalidArgument, std::move(message) }; }
    static Error not_found(std::string message) { return { Code::NotFound, std::move(message) }; }
    static Error cancelled(std::string message = "cancelled") { return { Code::Cancelled, std::move(message) }; }
    static Error timed_out(std::string message = "timed out") { return { Code::TimedOut, std::move(message) }; }
    static Error io(std::string message) { return { Code::Io, std::move(message) }; }
    static Error closed(std::string message = "closed") { return { Code::Closed, std::move(message) }; }

    Code code() const { return m_code; }
    std::string const& message() const { return m_message; }

    bool operator==(Error const&) const = default;

private:
    Code m_code;
    std::string m_message;
};

template<typename T = void, typename E = Error>
using Result = std::expected<T, E>;

// Shorthand for returning an error: `return fail(Error::io("..."));`
template<typename E>
[[nodiscard]] std::unexpected<std::decay_t<E>> fail(E&& error)
{
    return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

namespace detail {
[[noreturn]] inline void must_failed(char const* expression, std::string const& message)
{
    std::fprintf(stderr, "MUST(%s) failed: %s\n", expression, message.c_str());
    std::abort();
}

template<typename E>
std::string describe(E const& error)
{
    if constexpr (requires { error.message(); })
        return std::string(error.message());
    else if constexpr (requires { std::string(error); })
        return std::string(error);
    else
        return "error";
}
}

}

// clang-format off
#define TRY(expression)                                                        \
    __extension__({                                                            \
        auto&& _tovix_try = (expression);                                      \
        if (!_tovix_try.has_value()) [[unlikely]]                              \
            return std::unexpected(std::move(_tovix_try).error());             \
        std::move(_tovix_try).value();                                         \
    })

#define MUST(expression)                                                       \
    __extension__({                                                            \
        auto&& _tovix_must = (expression);                                     \
        if (!_tovix_must.has_value()) [[unlikely]]                             \
            ::tovix::detail::must_failed(#expression,                          \
                ::tovix::detail::describe(_tovix_must.error()));               \
        std::move(_tovix_must).value();                                        \
    })
// clang-format on
