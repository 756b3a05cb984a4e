#include "src/signin/redirect_listener.h"

#include "runtime/time.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

namespace tovix::signin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t s_head_capacity = 2048;
constexpr std::size_t s_read_chunk = 1024;
constexpr std::size_t s_max_head_bytes = 16384;

auto const s_no_throw = asio::as_tuple(asio::use_awaitable);

Task<Result<std::size_t>> read_some(tcp::socket& socket, std::array<char, s_read_chunk>& chunk)
{
    auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk), s_no_throw);
    // Bytes that arrive together with an error still count; the end of the stream brings an error
    // and no bytes, so it fails here.
    if (error && count == 0)
        co_return fail(Error::io(error.message()));
    co_return count;
}

// Gathers the request head: up to the blank line, the size limit, the end of
// the stream, a read error or the time limit, whichever comes first.
Task<std::string> read_request_head(tcp::socket& socket, Clock& clock)
{
    // One deadline covers the whole head, so a sender that trickles single bytes gains no extra
    // time.
    TimePoint const deadline = clock.now() + s_request_head_limit;
    std::string head;
    head.reserve(s_head_capacity);
    std::array<char, s_read_chunk> chunk {};
    while (true) {
        auto count = co_await timeout_at<Result<std::size_t>>(clock, deadline, read_some(socket, chunk));
        if (!count || *count == 0)
            break;
        head.append(chunk.data(), *count);
        // Searches everything gathered, since the blank line may be split between two reads. The
        // size is checked after appending, so 16383 bytes plus a full chunk can give at most
        // 17407.
        if (head.find("\r\n\r\n") != std::string::npos || head.size() >= s_max_head_bytes)
            break;
    }
    co_return head;
}

// Writes the whole answer (stopping at the first error), then shuts down
// the sending side; the browser's errors are of no interest here.
Task<void> write_response(tcp::socket& socket, std::string answer)
{
    // `answer` is taken by value so that it lives in this coroutine until the write ends; the
    // buffer only points into it.
    co_await asio::async_write(socket, asio::buffer(answer), s_no_throw);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}

struct RedirectListener::Socket {
    explicit Socket(asio::any_io_executor executor)
        : acceptor(std::move(executor))
    {
    }
    tcp::acceptor acceptor;
};

Result<std::unique_ptr<RedirectListener>> RedirectListener::open(RuntimeHandle runtime)
{
    auto socket = std::make_unique<Socket>(runtime.executor());
    boost::system::error_code error;
    // Port 0 lets the system choose; the real number exists only after the bind and is read back
    // below.
    tcp::endpoint const loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    socket->acceptor.open(loopback.protocol(), error);
    if (!error)
        socket->acceptor.bind(loopback, error);
    if (!error)
        socket->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return fail(Error::io("cannot listen on the loopback address: " + error.message()));
    auto port = socket->acceptor.local_endpoint(error).port();
    if (error)
        return fail(Error::io("cannot read the listener's port: " + error.message()));
    return std::unique_ptr<RedirectListener>(new RedirectListener(std::move(runtime), std::move(socket), port));
}

RedirectListener::RedirectListener(RuntimeHandle runtime, std::unique_ptr<Socket> socket, std::uint16_t port)
    : m_runtime(std::move(runtime))
    , m_socket(std::move(socket))
    , m_port(port)
{
}

RedirectListener::~RedirectListener()
{
    boost::system::error_code ignored;
    m_socket->acceptor.close(ignored);
}

Task<SignInCallback> RedirectListener::wait_for_return()
{
    while (true) {
        auto [error, connection] = co_await m_socket->acceptor.async_accept(s_no_throw);
        if (error) {
            // An abort ends the wait; retrying it like other errors would keep the loop running
            // after a cancel.
            if (error == asio::error::operation_aborted)
                throw boost::system::system_error(error);
            (void)co_await sleep_for(m_runtime.clock(), s_accept_retry_pause);
            continue;
        }
        auto head = co_await read_request_head(connection, m_runtime.clock());
        auto request = parse_redirect_request(lossy_utf8(head));
        // Answers are named before the co_await: GCC 12 destroys temporaries
        // of a co_await expression twice.
        if (!request) {
            std::string answer = not_found_response();
            co_await write_response(connection, std::move(answer));
            continue;
        }
        std::string answer = request->done ? redirect_response(*request->done) : close_window_response();
        co_await write_response(connection, std::move(answer));
        co_return std::move(request->callback);
    }
}

Task<void> google_redirect_task(std::unique_ptr<RedirectListener> listener, RuntimeHandle runtime, std::function<void(SignInCallback)> on_return)
{
    auto callback = co_await timeout<SignInCallback>(runtime.clock(), s_sign_in_return_limit, listener->wait_for_return());
    // Frees the port before `on_return` runs. After a timeout `callback` is empty and nothing is
    // reported.
    listener.reset();
    if (callback)
        on_return(std::move(*callback));
}

}
