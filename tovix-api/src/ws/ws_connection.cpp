/*
 * Opens one WebSocket connection and carries its reads, texts and pings. open() connects directly
 * or through a proxy tunnel, adds TLS for wss, performs the upgrade and returns a connection only
 * if every step succeeded. After that, each operation picks the plain or TLS stream from the
 * variant in Impl and runs a shared template on it. Reads share one buffer and texts share one
 * outgoing string, so each kind must be awaited before the next of its kind starts. A send that
 * runs out of time closes the socket, which ends the connection for the reader too.
 */
#include "tovix-api/src/ws/ws_connection.h"

#include "tovix-api/src/ws/ws_protocol.h"
#include "tovix-api/src/ws/ws_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>
#include <variant>

namespace tovix::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each step can turn them
// into an ApiError.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ParsedWsUrl {
    bool tls { true };
    std::string host;
    std::string port;
    std::string target;
};

std::optional<ParsedWsUrl> parse_ws_url(std::string_view url)
{
    ParsedWsUrl parsed;
    if (url.starts_with("wss://")) {
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        parsed.tls = false;
        url.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    size_t const slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    size_t colon = authority.rfind(':');
    if (authority.front() == '[') {
        size_t const close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        parsed.host = std::string(authority.substr(1, close - 1));
        // The colons inside an IPv6 literal are not port separators. In "[::1]:9000" the bracket
        // closes at 4, so only a colon at 5 counts; the last colon of a bare "[::1]" lies inside
        // the address.
        colon = authority.size() > close + 1 && authority[close + 1] == ':' ? close + 1 : std::string_view::npos;
    } else {
        parsed.host = std::string(authority.substr(0, colon));
    }
    parsed.port = colon == std::string_view::npos ? (parsed.tls ? "443" : "80") : std::string(authority.substr(colon + 1));
    if (parsed.host.empty() || parsed.port.empty())
        return std::nullopt;
    return parsed;
}

// The host part of the Host field: IPv6 literals keep their brackets; the
// port is left out when it is the scheme's default.
std::string host_field(ParsedWsUrl const& url)
{
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != (url.tls ? "443" : "80"))
        host += ":" + url.port;
    return host;
}

// Decides how the certificate is matched and whether the server name is sent.
bool is_ip_literal(std::string const& host)
{
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

ApiError connect_failed(std::string const& why) { return ApiError::http("WS connect failed: " + why); }

// The library's WebSocket errors share one category, so any of its codes serves for the
// comparison. It separates a refused upgrade from a network failure.
bool is_handshake_check(boost::system::error_code const& ec)
{
    return ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
}

}

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Stays at one heap address for its whole life, because the send timers and the control callback
// hold raw pointers to it.
struct WsConnection::Impl {
    asio::any_io_executor strand;
    std::chrono::nanoseconds send_timeout;
    // Empty for plain connections. Declared before the stream so that it is destroyed after it.
    std::optional<asio::ssl::context> tls_context;
    // Holds monostate until open() has a connected socket; lowest() would throw before that.
    std::variant<std::monostate, PlainStream, TlsStream> stream;
    beast::flat_buffer buffer;
    std::function<void(WsControlFrame)> on_control;
    // The text being sent; it must outlive the write.
    std::string outgoing;

    beast::tcp_stream& lowest()
    {
        if (auto* plain = std::get_if<PlainStream>(&stream))
            return beast::get_lowest_layer(*plain);
        return beast::get_lowest_layer(std::get<TlsStream>(stream));
    }
};

namespace {

// Has to run before the handshake, which is when the library reads the extension settings and
// calls the decorator.
template<typename Ws>
void configure_stream(Ws& ws, HeaderList const& headers, bool offer_deflate)
{
    // Compression is never negotiated by the library: the offer below is a
    // bare field, and an answer that takes it up ends the attempt.
    websocket::permessage_deflate no_compression;
    no_compression.client_enable = false;
    no_compression.server_enable = false;
    ws.set_option(no_compression);
    // A longer message makes the read fail with an error instead of growing the buffer further.
    ws.read_message_max(ws_max_message_bytes);
    ws.set_option(websocket::stream_base::decorator([headers, offer_deflate](websocket::request_type& request) {
        // The library's own handshake fields come first; ours follow in
        // list order.
        request.erase(http::field::user_agent);
        // insert adds a field without replacing one of the same name, so repeated names in the
        // list all go out.
        for (auto const& [name, value] : headers)
            request.insert(name, value);
        if (offer_deflate)
            request.insert("sec-websocket-extensions", "permessage-deflate");
    }));
}

template<typename Ws>
asio::awaitable<ApiResult<>> handshake_on(Ws& ws, ParsedWsUrl const& url, HeaderList const& headers, bool& offer_deflate)
{
    configure_stream(ws, headers, offer_deflate);
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, host_field(url), url.target, use_tuple);
    // Checked before the error code, so an answer that takes up the offer is reported as such even
    // if the library refused it for another reason. If no answer came, the response has no such
    // field and the error below applies. Clearing the caller's flag is what makes the next attempt
    // leave the offer out.
    if (offer_deflate && response.find("sec-websocket-extensions") != response.end()) {
        offer_deflate = false;
        co_return std::unexpected(ApiError::http("server negotiated permessage-deflate; retrying without the offer"));
    }
    if (ec) {
        if (is_handshake_check(ec))
            co_return std::unexpected(ApiError::http("WS upgrade failed: " + ec.message()));
        co_return std::unexpected(connect_failed(ec.message()));
    }
    co_return ApiResult<> {};
}

// A close frame, a bare TCP end and a TLS stream cut off without its closing alert all count as
// the peer closing, not as errors.
bool is_stream_end(boost::system::error_code const& ec)
{
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template<typename Ws>
asio::awaitable<ApiResult<WsIncomingMessage>> read_on(Ws& ws, WsConnection::Impl& impl)
{
    // async_read appends, so without this the previous message would be in front of the new one.
    impl.buffer.clear();
    auto [ec, size] = co_await ws.async_read(impl.buffer, use_tuple);
    (void)size;
    if (is_stream_end(ec))
        co_return WsIncomingMessage { WsIncomingMessage::Kind::Closed, {} };
    if (ec)
        co_return std::unexpected(ApiError::http(ec.message()));
    // The text is copied out, which leaves the buffer free for the next read.
    co_return WsIncomingMessage {
        ws.got_text() ? WsIncomingMessage::Kind::Text : WsIncomingMessage::Kind::Binary,
        beast::buffers_to_string(impl.buffer.data()),
    };
}

template<typename Ws>
asio::awaitable<boost::system::error_code> write_text_on(Ws& ws, asio::const_buffer text)
{
    // Marks the message as text; the setting applies to the write that follows.
    ws.text(true);
    auto [ec, size] = co_await ws.async_write(text, use_tuple);
    (void)size;
    co_return ec;
}

template<typename Ws>
asio::awaitable<boost::system::error_code> ping_on(Ws& ws)
{
    auto [ec] = co_await ws.async_ping({}, use_tuple);
    co_return ec;
}

// A timer over one send that drops the socket when it runs out. Its handler
// may run after the send and even after the connection is gone, so it only
// touches the connection while the send is still in flight.
struct SendTimer {
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    std::shared_ptr<bool> timed_out = std::make_shared<bool>(false);
    std::unique_ptr<asio::steady_timer> timer;

    explicit SendTimer(WsConnection::Impl& impl);
    // The time-out is checked before the error code: closing the socket makes the send fail too,
    // and that secondary error would hide the cause.
    ApiResult<> finish(boost::system::error_code ec)
    {
        *finished = true;
        // Cancelling cannot recall a handler that is already queued with success; the finished
        // flag set above stops that one.
        timer->cancel();
        if (*timed_out)
            return std::unexpected(ApiError::http("WS send timed out"));
        if (ec)
            return std::unexpected(ApiError::http(ec.message()));
        return {};
    }
};

SendTimer::SendTimer(WsConnection::Impl& impl)
    : timer(std::make_unique<asio::steady_timer>(impl.strand, impl.send_timeout))
{
    // The flags are captured as shared copies, so the handler can read them after this object is
    // gone. The raw impl pointer is used only once they show the send is still running.
    timer->async_wait([finished = finished, timed_out = timed_out, impl = &impl](boost::system::error_code ec) {
        if (ec || *finished)
            return;
        *timed_out = true;
        // Closing makes the pending write complete with an error, which is how the waiting send
        // gets to return.
        impl->lowest().close();
    });
}

}

WsConnection::WsConnection(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

WsConnection::~WsConnection()
{
    if (m_impl)
        abandon();
}

// Drops the connection without a close frame or TLS shutdown, so it need not wait for the peer; a
// pending read ends with an error. The destructor calls it again, so a second call must do no
// harm.
void WsConnection::abandon()
{
    // Shutting down a socket that is already closed fails, and that is expected here.
    beast::error_code ignored;
    m_impl->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_impl->lowest().close();
}

// Any early return destroys the partly built stream and with it the socket. offer_deflate is both
// read and written, so the caller has to keep it from one attempt to the next.
asio::awaitable<ApiResult<std::unique_ptr<WsConnection>>> WsConnection::open(asio::any_io_executor strand, WsOpenSettings settings, bool& offer_deflate)
{
    auto url = parse_ws_url(settings.url);
    if (!url)
        co_return std::unexpected(connect_failed("invalid address " + settings.url));
    // Values are checked before any network work, so a bad one costs no connection.
    for (auto const& header : settings.headers) {
        if (auto checked = check_header_value(header.value); !checked)
            co_return std::unexpected(checked.error());
    }

    auto impl = std::make_unique<Impl>();
    impl->strand = strand;
    impl->send_timeout = settings.send_timeout;

    // One deadline over connecting, TLS and the handshake answer: the stream
    // closes itself when it passes. Name lookups are the system resolver's.
    auto proxy = proxy_for(url->tls ? "wss" : "ws", url->host);
    // A failed proxy lookup ends the attempt rather than falling back to a direct connection. A
    // successful but empty one means connecting directly.
    if (!proxy)
        co_return std::unexpected(connect_failed(proxy.error()));
    auto const started = std::chrono::steady_clock::now();
    beast::tcp_stream tcp_stream(strand);
    tcp_stream.expires_after(settings.handshake_timeout);
    tcp::resolver resolver(strand);
    // With a proxy, its own name is resolved here; the service's name goes to the proxy in the
    // tunnel request.
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(*proxy ? (*proxy)->host : url->host, *proxy ? (*proxy)->port : url->port, use_tuple);
    if (resolve_ec)
        co_return std::unexpected(connect_failed(resolve_ec.message()));
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (connect_ec)
        co_return std::unexpected(connect_failed(connect_ec.message()));
    if (*proxy) {
        // The tunnel works on the raw socket, which the stream's deadline does not cover, so it
        // gets what is left: after 3s of a 10s limit, 7s.
        auto const time_left = settings.handshake_timeout - (std::chrono::steady_clock::now() - started);
        auto tunnel = co_await open_connect_tunnel(tcp_stream.socket(), **proxy, connect_authority(url->host, url->port), time_left);
        if (!tunnel)
            co_return std::unexpected(connect_failed(tunnel.error()));
    }

    ApiResult<> opened;
    if (url->tls) {
        impl->tls_context.emplace(asio::ssl::context::tls_client);
        auto& context = *impl->tls_context;
        // The system trust store; SSL_CERT_FILE and SSL_CERT_DIR replace it.
        context.set_default_verify_paths();
        context.set_verify_mode(asio::ssl::verify_peer);
        // ALPN lists each protocol after a length byte, here 8 for "http/1.1". The upgrade used
        // here is an HTTP/1.1 mechanism, so HTTP/2 is not offered.
        static unsigned char const alpn[] = { 8, 'h', 't', 't', 'p', '/', '1', '.', '1' };
        SSL_CTX_set_alpn_protos(context.native_handle(), alpn, sizeof alpn);
        // The deadline set on the TCP stream moves along with it and goes on covering the TLS and
        // upgrade steps.
        auto& ws = impl->stream.emplace<TlsStream>(std::move(tcp_stream), context);
        SSL* ssl = ws.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Verifying the chain alone would accept a valid certificate for any other host, so the
        // expected name or address is set before the handshake. Server name indication carries
        // host names, not addresses, and is therefore set in the name branch alone.
        if (is_ip_literal(url->host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0);
            SSL_set_tlsext_host_name(ssl, url->host.c_str());
        }
        auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (tls_ec)
            co_return std::unexpected(connect_failed(tls_ec.message()));
        opened = co_await handshake_on(ws, *url, settings.headers, offer_deflate);
    } else {
        auto& ws = impl->stream.emplace<PlainStream>(std::move(tcp_stream));
        opened = co_await handshake_on(ws, *url, settings.headers, offer_deflate);
    }
    if (!opened)
        co_return std::unexpected(opened.error());
    // From here on a read waits as long as the service is quiet; the serving
    // loop's silence check decides when that is too long.
    impl->lowest().expires_never();
    // The variant holds a real stream by now, which the destructor and all later calls rely on.
    co_return std::unique_ptr<WsConnection>(new WsConnection(std::move(impl)));
}

// The library runs this callback from within a read, so pings and pongs go unnoticed while no read
// is pending.
void WsConnection::set_control_handler(std::function<void(WsControlFrame)> handler)
{
    m_impl->on_control = std::move(handler);
    // The raw pointer stays valid because Impl owns the stream that holds the callback.
    auto callback = [impl = m_impl.get()](websocket::frame_type kind, beast::string_view) {
        // Close frames are left to read(), which reports them as Closed. An empty handler is
        // allowed.
        if (kind == websocket::frame_type::close || !impl->on_control)
            return;
        impl->on_control(kind == websocket::frame_type::ping ? WsControlFrame::Ping : WsControlFrame::Pong);
    };
    if (auto* plain = std::get_if<PlainStream>(&m_impl->stream))
        plain->control_callback(callback);
    else
        std::get<TlsStream>(m_impl->stream).control_callback(callback);
}

// Supports one read at a time, since each clears and fills the shared buffer.
asio::awaitable<ApiResult<WsIncomingMessage>> WsConnection::read()
{
    if (auto* plain = std::get_if<PlainStream>(&m_impl->stream))
        co_return co_await read_on(*plain, *m_impl);
    co_return co_await read_on(std::get<TlsStream>(m_impl->stream), *m_impl);
}

asio::awaitable<ApiResult<>> WsConnection::send_text(std::string text)
{
    // A second text started before this one finished would overwrite the bytes being written.
    m_impl->outgoing = std::move(text);
    SendTimer timer(*m_impl);
    boost::system::error_code ec;
    if (auto* plain = std::get_if<PlainStream>(&m_impl->stream))
        ec = co_await write_text_on(*plain, asio::buffer(m_impl->outgoing));
    else
        ec = co_await write_text_on(std::get<TlsStream>(m_impl->stream), asio::buffer(m_impl->outgoing));
    co_return timer.finish(ec);
}

asio::awaitable<ApiResult<>> WsConnection::send_ping()
{
    // Pings get the same time limit as texts but leave the outgoing text alone, and the library
    // allows a ping while a write is under way.
    SendTimer timer(*m_impl);
    boost::system::error_code ec;
    if (auto* plain = std::get_if<PlainStream>(&m_impl->stream))
        ec = co_await ping_on(*plain);
    else
        ec = co_await ping_on(std::get<TlsStream>(m_impl->stream));
    co_return timer.finish(ec);
}

}
