#pragma once

// One WebSocket connection to the service over TLS: the opening handshake
// with the standard headers and the bare permessage-deflate offer, then
// framed reads and bounded sends. Compression is never used: when the service
// accepts the offer the attempt is dropped and the offer withdrawn.
//
// Every operation of one connection must run on the connection's strand
// (the executor given to open); the serving loop is its only user.

#include "tovix-api/src/auth/headers.h"
#include "tovix-api/src/rest/api_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tovix::api {

struct WsOpenSettings {
    // wss://host[:port]/path (ws:// for a plain-text test origin).
    std::string url;
    // Goes onto the handshake request in this order, before the offer.
    HeaderList headers;
    // Bounds connecting, TLS and the wait for the handshake answer, so a
    // half-open connection fails into the normal retry instead of hanging.
    std::chrono::nanoseconds handshake_timeout { std::chrono::seconds(30) };
    // Bounds each send: a peer that stops reading ends the connection.
    std::chrono::nanoseconds send_timeout { std::chrono::seconds(35) };
};

struct WsIncomingMessage {
    enum class Kind : uint8_t {
        Text,
        Binary,
        // A close frame came, or the stream ended.
        Closed,
    };
    Kind kind { Kind::Text };
    std::string payload;
};

enum class WsControlFrame : uint8_t {
    Ping,
    Pong,
};

class WsConnection {
public:
    ~WsConnection();
    WsConnection(WsConnection const&) = delete;
    WsConnection& operator=(WsConnection const&) = delete;

    // Opens one connection. With `offer_deflate` the request carries
    // "sec-websocket-extensions: permessage-deflate"; an answer that carries
    // any such field clears the flag and fails the attempt.
    static boost::asio::awaitable<ApiResult<std::unique_ptr<WsConnection>>> open(
        boost::asio::any_io_executor strand, WsOpenSettings settings, bool& offer_deflate);

    // The next message of the socket. A read error (including a message or
    // frame over 1 MiB) is Http with the library's text. Pings are answered
    // with a pong carrying the same payload while a read waits; pings and
    // pongs are reported to the control handler as activity.
    boost::asio::awaitable<ApiResult<WsIncomingMessage>> read();
    void set_control_handler(std::function<void(WsControlFrame)>);

    // Each send is bounded by the send time-out; a send that runs out drops
    // the socket and fails.
    boost::asio::awaitable<ApiResult<>> send_text(std::string text);
    boost::asio::awaitable<ApiResult<>> send_ping();

    // Drops the socket without a closing handshake; pending operations end.
    void abandon();

    struct Impl;

private:
    explicit WsConnection(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

}
