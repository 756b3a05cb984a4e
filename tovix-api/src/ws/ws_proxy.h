#pragma once

// The WebSocket's way through an HTTP proxy. The REST clients leave proxies
// to libcurl, which reads the proxy variables itself; the WebSocket has its
// own connection, so it chooses the proxy here the way libcurl does and opens
// an HTTP CONNECT tunnel through it before TLS starts.

#include "runtime/result.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

struct ProxyAddress {
    std::string host;
    std::string port;
    // "Basic ..." when the proxy URL carries user information.
    std::optional<std::string> authorization;
};

// Reads one environment variable; unset and empty are both nothing.
using EnvironmentLookup = std::function<std::optional<std::string>(char const* name)>;
std::optional<std::string> process_environment(char const* name);

// True when `host` is exempt by a NO_PROXY list: entries separated by commas
// or white space, each a host name that matches itself and every name below
// it (a leading dot changes nothing), an IP address, or an address range in
// CIDR form; "*" exempts every host. Case does not matter.
bool no_proxy_matches(std::string_view list, std::string_view host);

// The proxy a connection to `host` goes through, as libcurl chooses it:
// no_proxy / NO_PROXY first, then for "wss" https_proxy / HTTPS_PROXY, for
// "ws" http_proxy (the upper-case form is ignored, as libcurl ignores it),
// then all_proxy / ALL_PROXY. Nothing means a direct connection. Only http://
// proxies (or a bare host:port) are supported; another scheme is an error
// rather than a quiet direct connection.
Result<std::optional<ProxyAddress>, std::string> proxy_for(std::string_view scheme, std::string_view host, EnvironmentLookup const& = process_environment);

// "host:port" as a CONNECT request names it (IPv6 literals in brackets).
std::string connect_authority(std::string_view host, std::string_view port);

// Asks the proxy on `socket` (connected to it) for a tunnel to `authority`;
// afterwards the socket carries the bytes of that connection. Fails with the
// reason when the proxy refuses, answers something else, or `time_left` runs out.
boost::asio::awaitable<Result<void, std::string>> open_connect_tunnel(
    boost::asio::ip::tcp::socket& socket, ProxyAddress const& proxy, std::string authority, std::chrono::nanoseconds time_left);

}
