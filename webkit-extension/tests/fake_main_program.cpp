/*
 * Plays the program's end of each socket the element sends. qv_media_test_deliver unpacks the
 * message and passes the first descriptor to deliver(), which logs the open and starts a thread
 * that runs the current responder and then closes the socket. One mutex guards the log, the
 * responder and the thread list, since messages, tests and responders use them from different
 * threads. reset() separates one scenario from the next.
 */
#include "fake_main_program.h"

#include "qvmedia_test_seam.h"

#include <algorithm>
#include <cerrno>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvmedia_test {

FakeMainProgram& FakeMainProgram::instance()
{
    static FakeMainProgram program;
    return program;
}

// The threads are swapped out and joined without the lock, so a responder that calls opens() can
// still finish. The call blocks for as long as a responder does.
void FakeMainProgram::reset(Responder responder)
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        threads.swap(m_threads);
    }
    for (auto& thread : threads)
        thread.join();
    std::lock_guard lock(m_mutex);
    m_opens.clear();
    m_responder = std::move(responder);
}

std::vector<Open> FakeMainProgram::opens()
{
    std::lock_guard lock(m_mutex);
    return m_opens;
}

bool FakeMainProgram::wait_for_opens(std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_opens.size() >= count; });
}

// The index is the log's length before the push, so it counts from 0. The thread gets its own copy
// of the responder, which a later reset does not change.
void FakeMainProgram::deliver(int socket, std::string uri, std::uint64_t offset, bool on_main_context)
{
    std::lock_guard lock(m_mutex);
    Open open { std::move(uri), offset, socket, m_opens.size(), on_main_context };
    Open logged = open;
    // The thread closes the descriptor and its number may then be reused, so the log does not keep
    // it.
    logged.socket = -1;
    m_opens.push_back(logged);
    m_changed.notify_all();
    m_threads.emplace_back([responder = m_responder, open] {
        if (responder)
            responder(open);
        // Without a responder this is the whole answer: the element sees the connection end with
        // no header.
        close(open.socket);
    });
}

// send() may take only part of the data, so the loop advances by what was accepted and retries
// after a signal.
bool write_all(int socket, void const* data, std::size_t length)
{
    auto const* bytes = static_cast<std::uint8_t const*>(data);
    while (length > 0) {
        ssize_t n = send(socket, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Two 64-bit words in host byte order, 16 bytes in all.
bool write_header(int socket, std::uint64_t status, std::uint64_t total)
{
    std::uint64_t header[2] = { status, total };
    return write_all(socket, header, sizeof header);
}

// A range past the end is clipped. 150000 bytes go out as 65536, 65536 and 18928.
bool write_body(int socket, std::vector<std::uint8_t> const& body, std::uint64_t from, std::uint64_t until)
{
    until = std::min<std::uint64_t>(until, body.size());
    while (from < until) {
        auto piece = std::min<std::uint64_t>(until - from, 65536);
        if (!write_all(socket, body.data() + from, piece))
            return false;
        from += piece;
    }
    return true;
}

bool wait_for_hang_up(int socket)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting { socket, POLLIN | POLLRDHUP, 0 };
        if (poll(&waiting, 1, 100) > 0) {
            char byte;
            // A read of 0 bytes means the peer closed; stray bytes are consumed and the wait goes
            // on.
            if (recv(socket, &byte, 1, MSG_DONTWAIT) == 0 || (waiting.revents & (POLLHUP | POLLRDHUP)))
                return true;
        }
    }
    return false;
}

// Starts 7, 38, 69. As 31 is odd, the values repeat only every 256 bytes, so data shifted by less
// than that never compares equal.
std::vector<std::uint8_t> pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xff);
    return bytes;
}

Responder serve(std::vector<std::uint8_t> body, std::uint64_t total)
{
    return [body = std::move(body), total](Open const& open) {
        if (open.offset >= body.size()) {
            write_header(open.socket, 416, 0);
            return;
        }
        if (write_header(open.socket, open.offset == 0 ? 200 : 206, total))
            write_body(open.socket, body, open.offset, body.size());
    };
}

}

// The element's seam: parse the message as the program does.
extern "C" void qv_media_test_deliver(WebKitUserMessage* message)
{
    GVariant* parameters = webkit_user_message_get_parameters(message);
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(st)")) || !list)
        return;
    gint count = 0;
    // Stealing makes this function the owner of the array and its descriptors: extras are closed,
    // the first passes to deliver(), and only the array is freed.
    gint* fds = g_unix_fd_list_steal_fds(list, &count);
    for (gint i = 1; i < count; ++i)
        close(fds[i]);
    if (count > 0) {
        gchar const* uri = nullptr;
        guint64 offset = 0;
        g_variant_get(parameters, "(&st)", &uri, &offset);
        // Asked here because the answer depends on the calling thread; on the responder's thread
        // it would be about the wrong one.
        bool const on_main_context = g_main_context_is_owner(g_main_context_default());
        qvmedia_test::FakeMainProgram::instance().deliver(fds[0], uri, offset, on_main_context);
    }
    g_free(fds);
}
