// The connection against the fake service's endpoint over real TLS, trusting
// the run's CA through SSL_CERT_FILE.

#include "tovix-api/src/ws/ws_connection.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tovix-api/src/client/device_info.h"
#include "tovix-api/tests/fake_service_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tovix::api;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

class WsConnectionTest : public test_support::FakeServiceTest {
protected:
    WsOpenSettings settings() const
    {
        DeviceInfo device = default_device_info([] { return std::optional<std::string>("Europe/Berlin"); });
        auto headers = standard_headers(device, "tovix1/1.2.3;4;Free;Linux;PC;unknown", "Bearer token-1", "[FREE]");
        EXPECT_TRUE(headers);
        return WsOpenSettings { .url = service().ws_url(), .headers = *headers, .handshake_timeout = 5s, .send_timeout = 5s };
    }

    // Runs `body` on a strand of a fresh loop until it has finished.
    void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body)
    {
        asio::io_context io;
        auto strand = asio::make_strand(io);
        bool done = false;
        asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
            co_await body(strand);
            done = true;
        }, asio::detached);
        io.run();
        EXPECT_TRUE(done);
    }

    json last_upgrade() const
    {
        auto entries = service().journal("path=/api/v1/ws");
        EXPECT_TRUE(entries && !entries->empty());
        return entries->back();
    }

    void push_text(std::string const& text) const
    {
        auto reply = service().control("POST", "ws/send", json { { "text", text } }.dump());
        ASSERT_TRUE(reply);
        EXPECT_EQ(json::parse(reply->body).value("sent", 0), 1);
    }
};

// A CONNECT proxy on loopback: records the head of every request it gets,
// answers `answer`, and when that is a 200 carries the bytes both ways.
// One connection at a time is plenty for these tests.
class ConnectProxy {
public:
    explicit ConnectProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n")
        : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        EXPECT_EQ(::pipe(m_wake), 0);
        m_thread = std::thread([this] { serve(); });
    }

    ~ConnectProxy()
    {
        char const stop = 1;
        (void)!::write(m_wake[1], &stop, 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    std::vector<std::string> heads() const
    {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

private:
    // False when the proxy is stopping.
    bool wait_readable(int fd) const
    {
        pollfd fds[2] = { { fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        return ::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN);
    }

    void serve()
    {
        while (wait_readable(m_listener)) {
            int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0)
                continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client)
    {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_readable(client))
                return;
            auto got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            head.append(buffer, size_t(got));
        }
        {
            std::lock_guard lock(m_mutex);
            m_heads.push_back(head);
        }
        if (!m_answer.starts_with("HTTP/1.1 200")) {
            (void)!::write(client, m_answer.data(), m_answer.size());
            return;
        }
        // "CONNECT host:port HTTP/1.1"
        auto const target = head.substr(8, head.find(' ', 8) - 8);
        auto const colon = target.rfind(':');
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) != 0)
            return;
        int upstream = ::socket(found->ai_family, SOCK_STREAM, 0);
        bool const connected = ::connect(upstream, found->ai_addr, found->ai_addrlen) == 0;
        ::freeaddrinfo(found);
        if (connected && ::write(client, m_answer.data(), m_answer.size()) == ssize_t(m_answer.size()))
            pump(client, upstream);
        ::close(upstream);
    }

    void pump(int client, int upstream)
    {
        char buffer[16384];
        for (;;) {
            pollfd fds[3] = { { client, POLLIN, 0 }, { upstream, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
            if (::poll(fds, 3, -1) <= 0 || (fds[2].revents & POLLIN))
                return;
            for (int side = 0; side < 2; ++side) {
                if (!fds[side].revents)
                    continue;
                auto got = ::read(fds[side].fd, buffer, sizeof buffer);
                if (got <= 0 || ::write(fds[1 - side].fd, buffer, size_t(got)) != got)
                    return;
            }
        }
    }

    std::string m_answer;
    int m_listener { -1 };
    int m_wake[2] { -1, -1 };
    uint16_t m_port { 0 };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;
};

// Sets proxy variables for one scope and puts the earlier values back.
class ProxyVariables {
public:
    explicit ProxyVariables(std::vector<std::pair<char const*, std::string>> values)
    {
        for (char const* name : { "https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" }) {
            char const* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        for (auto const& [name, value] : values)
            ::setenv(name, value.c_str(), 1);
    }

    ~ProxyVariables()
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::vector<std::pair<char const*, std::optional<std::string>>> m_saved;
};

// "127.0.0.1" of "wss://127.0.0.1:8443/api/v1/ws".
std::string url_host(std::string const& url)
{
    auto const start = url.find("://") + 3;
    auto const authority = url.substr(start, url.find('/', start) - start);
    return authority.substr(0, authority.rfind(':'));
}

std::vector<std::string> lower_names(json const& headers)
{
    std::vector<std::string> names;
    for (auto const& pair : headers) {
        std::string name = pair[0];
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    return names;
}

}

TEST_F(WsConnectionTest, HandshakeCarriesTheStandardHeadersInOrderThenTheBareOffer)
{
    auto open_settings = settings();
    run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
        bool offer = true;
        auto connection = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_TRUE(connection) << connection.error().display();
        EXPECT_TRUE(offer);
    });
    json entry = last_upgrade();
    EXPECT_EQ(entry["status"], 101);
    std::vector<std::string> names = lower_names(entry["headers"]);
    std::vector<std::string> ours;
    for (auto const& header : open_settings.headers)
        ours.push_back(header.name);
    ours.push_back("sec-websocket-extensions");
    auto first = std::find(names.begin(), names.end(), ours.front());
    ASSERT_NE(first, names.end());
    EXPECT_EQ(std::vector<std::string>(first, names.end()), ours);
    EXPECT_EQ(entry["headers"].back()[1], "permessage-deflate");
    auto authorization = std::find(names.begin(), names.end(), "authorization");
    EXPECT_EQ(entry["headers"][authorization - names.begin()][1], "Bearer token-1");
}

TEST_F(WsConnectionTest, AcceptedDeflateOfferFailsTheAttemptAndIsNotMadeAgain)
{
    ASSERT_TRUE(service().script("GET /api/v1/ws",
        { { "status", 101 }, { "headers", { { "upgrade", "websocket" }, { "connection", "Upgrade" }, { "sec-websocket-extensions", "permessage-deflate" } } } }));
    auto open_settings = settings();
    run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
        bool offer = true;
        auto first = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_FALSE(first);
        if (!first) {
            EXPECT_EQ(first.error().display(), "HTTP error: server negotiated permessage-deflate; retrying without the offer");
        }
        EXPECT_FALSE(offer);
        auto second = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_TRUE(second);
    });
    for (std::string const& name : lower_names(last_upgrade()["headers"]))
        EXPECT_NE(name, "sec-websocket-extensions");
}

TEST_F(WsConnectionTest, RefusedUpgradeAndUnreachableServiceHaveTheirOwnTexts)
{
    ASSERT_TRUE(service().script("GET /api/v1/ws", { { "status", 401 }, { "body", "no" } }));
    auto open_settings = settings();
    run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
        bool offer = true;
        auto refused = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_TRUE(refused.error().display().starts_with("HTTP error: WS upgrade failed: ")) << refused.error().display();
        }
        EXPECT_TRUE(offer);

        auto unreachable_settings = open_settings;
        unreachable_settings.url = "wss://127.0.0.1:1/api/v1/ws";
        auto unreachable = co_await WsConnection::open(strand, unreachable_settings, offer);
        EXPECT_FALSE(unreachable);
        if (!unreachable) {
            EXPECT_TRUE(unreachable.error().text().starts_with("WS connect failed: ")) << unreachable.error().display();
        }
    });
}

TEST_F(WsConnectionTest, AHandshakeAnswerThatNeverComesIsBounded)
{
    ASSERT_TRUE(service().script("GET /api/v1/ws", { { "stall", "before-head" } }));
    auto open_settings = settings();
    open_settings.handshake_timeout = 300ms;
    run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
        bool offer = true;
        auto stalled = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_FALSE(stalled);
        if (!stalled) {
            EXPECT_TRUE(stalled.error().text().starts_with("WS connect failed: ")) << stalled.error().display();
        }
    });
}

TEST_F(WsConnectionTest, MessagesUpToOneMebibyteArriveAndALargerOneFailsTheRead)
{
    auto open_settings = settings();
    run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
        bool offer = true;
        auto connection = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_TRUE(connection);
        if (!connection)
            co_return;
        auto& ws = **connection;
        auto sent = co_await ws.send_text(R"({"type":"hello"})");
        EXPECT_TRUE(sent);
        auto pinged = co_await ws.send_ping();
        EXPECT_TRUE(pinged);

        push_text(R"({"type":"notify","n":1})");
        auto small = co_await ws.read();
        EXPECT_TRUE(small && small->kind == WsIncomingMessage::Kind::Text && small->payload == R"({"type":"notify","n":1})");

        push_text(std::string(1024 * 1024, 'x'));
        auto at_limit = co_await ws.read();
        EXPECT_TRUE(at_limit && at_limit->payload.size() == 1024 * 1024);

        push_text(std::string(1024 * 1024 + 1, 'x'));
        auto over = co_await ws.read();
        EXPECT_FALSE(over);
    });
}

TEST_F(WsConnectionTest, TheConnectionGoesThroughTheHttpsProxyUnlessNoProxyExemptsTheHost)
{
    ConnectProxy proxy;
    auto open_settings = settings();
    auto const host = url_host(open_settings.url);
    auto const authority = open_settings.url.substr(6, open_settings.url.find('/', 6) - 6);
    auto open = [&] {
        run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
            bool offer = true;
            auto connection = co_await WsConnection::open(strand, open_settings, offer);
            EXPECT_TRUE(connection) << connection.error().display();
        });
    };
    {
        ProxyVariables variables({ { "HTTPS_PROXY", proxy.url() } });
        open();
    }
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0], "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    EXPECT_EQ(last_upgrade()["status"], 101) << "the handshake went through the tunnel";

    // The lower-case name is read too; an exempt host goes direct.
    for (auto const& exemption : { host, std::string("*"), "other.test, " + host }) {
        ProxyVariables variables({ { "https_proxy", proxy.url() }, { "no_proxy", exemption } });
        open();
    }
    EXPECT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(MUST(service().journal("path=/api/v1/ws")).size(), 4u);
}

TEST_F(WsConnectionTest, AProxyThatRefusesTheTunnelFailsTheAttempt)
{
    ConnectProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    auto open_settings = settings();
    ProxyVariables variables({ { "ALL_PROXY", "http://user:secret@127.0.0.1:" + proxy.url().substr(proxy.url().rfind(':') + 1) } });
    run([&](asio::any_io_executor strand) -> asio::awaitable<void> {
        bool offer = true;
        auto refused = co_await WsConnection::open(strand, open_settings, offer);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().text(), R"(WS connect failed: proxy answered CONNECT with "HTTP/1.1 407 Proxy Authentication Required")");
        }
    });
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << heads[0];
}
