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
