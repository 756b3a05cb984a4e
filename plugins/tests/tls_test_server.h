/*
 * Accepts TLS connections on a thread of its own, reads one request from each, records it and
 * sends back what the handler returns. The constructor does all the setup, so origin() and
 * ca_file() can be used as soon as it returns. Tests read the recorded requests from their own
 * thread, which is why that list is guarded by a mutex. The destructor stops the thread before it
 * frees what the thread uses.
 */
#pragma once

// A small HTTPS server on loopback for tests: a certificate made per run by
// the openssl tool, one connection at a time, answers from a handler.

#include "plugins/tests/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace tovix::plugins::testing {

// The head is the request line and headers without the blank line that ends them; method and path
// are cut from its first line.
struct TestRequest {
    std::string method;
    std::string path;
    std::string head;
    std::string body;
};

// The handler runs on the server's thread, so whatever it shares with the test needs its own
// protection.
class TlsTestServer {
public:
    using Handler = std::function<std::string(TestRequest const&)>;

    explicit TlsTestServer(Handler handler)
        : m_handler(std::move(handler))
    {
        // A client that gave up before the answer must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        auto cert = m_dir.path() / "cert.pem";
        auto key = m_dir.path() / "key.pem";
        // The certificate signs itself, so the same file serves clients as the authority to trust.
        // It names the IP address because origin() uses that address and clients compare the two.
        auto command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1"
                       " -addext subjectAltName=IP:127.0.0.1 -keyout "
            + key.string() + " -out " + cert.string() + " 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            std::abort();
        m_ca_file = cert;
        m_context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(m_context, cert.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(m_context, key.c_str(), SSL_FILETYPE_PEM) != 1)
            std::abort();

        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at 0, so the system picks a free one and getsockname reads it back;
        // tests running side by side do not collide.
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 16) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        // Started last, since serve() uses the listener and the context at once.
        m_thread = std::thread([this] { serve(); });
    }

    ~TlsTestServer()
    {
        m_stopping = true;
        // Wakes a thread blocked in accept4, which then fails and ends the loop. The descriptor is
        // closed only after the join, so its number cannot be reused while the thread still holds
        // it.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
        SSL_CTX_free(m_context);
    }

    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    std::filesystem::path const& ca_file() const { return m_ca_file; }
    std::vector<TestRequest> requests() const
    {
        // Returns a copy made under the lock, because the server thread may append meanwhile.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            SSL* ssl = SSL_new(m_context);
            SSL_set_fd(ssl, client);
            // A client that breaks off the handshake, for instance because it does not trust the
            // certificate, gets no answer and leaves no recorded request.
            if (SSL_accept(ssl) == 1)
                answer(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(client);
        }
    }

    void answer(SSL* ssl)
    {
        std::string data;
        char buffer[4096];
        std::size_t head_end;
        // The head may arrive in several reads, so data grows until the blank line is found. A
        // client that closes earlier is dropped without being recorded.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        TestRequest request;
        request.head = data.substr(0, head_end);
        request.body = data.substr(head_end + 4);
        auto first_space = request.head.find(' ');
        request.method = request.head.substr(0, first_space);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path starts at 4 and is 6 - 3 -
        // 1 = 2 characters long.
        request.path = request.head.substr(first_space + 1, request.head.find(' ', first_space + 1) - first_space - 1);
        std::size_t content_length = 0;
        // Matched in exactly this spelling, 16 characters with the space. Without it the length
        // stays 0 and the body is just what arrived together with the head.
        if (auto at = request.head.find("Content-Length: "); at != std::string::npos)
            content_length = std::stoul(request.head.substr(at + 16));
        while (request.body.size() < content_length) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                return;
            request.body.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the response is sent, so a test that has its answer also finds the
            // request in requests().
            m_requests.push_back(request);
        }
        // Runs outside the lock, so a handler may call requests(). Its text is sent as it is and
        // must be a whole HTTP response, such as http_response() builds.
        auto response = m_handler(request);
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    }

    TempDir m_dir;
    Handler m_handler;
    std::filesystem::path m_ca_file;
    SSL_CTX* m_context { nullptr };
    int m_listener { -1 };
    std::uint16_t m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<TestRequest> m_requests;
};

inline std::string http_response(int status, std::string const& reason, std::string const& body, std::string const& extra_headers = {})
{
    // Each line in extra_headers must end with its own CRLF, because the blank line that closes
    // the head follows directly. A body of "hi" gives a Content-Length of 2. "Connection: close"
    // matches the server, which answers one request and then hangs up.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}
