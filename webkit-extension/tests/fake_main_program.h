#pragma once

// A scripted stand-in for the main program at the far end of the element's
// sockets. Messages arrive on the thread that runs the default main context
// (as they would be sent from the web process's main thread); each open is
// answered by the test's responder on a thread of its own, which owns the
// socket until the responder returns.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvmedia_test {

struct Open {
    std::string uri;
    std::uint64_t offset = 0;
    int socket = -1;
    std::size_t index = 0; // 0 for the first open since the last reset
    // Whether the message arrived on the thread that owns the default main
    // context (the web process's main thread), where WebKit's API may be used.
    bool on_main_context = false;
};

using Responder = std::function<void(Open const&)>;

class FakeMainProgram {
public:
    static FakeMainProgram& instance();

    // Joins every responder and forgets the opens; new opens go to `responder`.
    void reset(Responder responder);
    // The opens seen so far (sockets not included).
    std::vector<Open> opens();
    bool wait_for_opens(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Called by the element's test seam.
    void deliver(int socket, std::string uri, std::uint64_t offset, bool on_main_context);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Responder m_responder;
    std::vector<Open> m_opens;
    std::vector<std::thread> m_threads;
};

// Wire helpers for responders. Writes never raise SIGPIPE; they answer
// false once the element has closed its end.
bool write_all(int socket, void const* data, std::size_t length);
bool write_header(int socket, std::uint64_t status, std::uint64_t total);
// The bytes [from, until) of `body`, in pieces.
bool write_body(int socket, std::vector<std::uint8_t> const& body, std::uint64_t from, std::uint64_t until);
// Blocks until the element closes its end (or 20 s pass); answers whether it did.
bool wait_for_hang_up(int socket);

// The byte at `index` of the test resources: (i * 31 + 7) & 0xff.
std::vector<std::uint8_t> pattern(std::size_t size);

// Answers every open like the program answers a ranged resource: the header
// {offset == 0 ? 200 : 206, total} and the bytes from the offset; an offset at
// or past the end gets {416, 0}.
Responder serve(std::vector<std::uint8_t> body, std::uint64_t total);

}
