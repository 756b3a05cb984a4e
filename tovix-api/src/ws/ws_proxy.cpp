/*
 * Decides from environment variables whether a host is reached through an HTTP proxy, and turns a
 * socket connected to that proxy into a tunnel. proxy_for looks at the exemption list first, then
 * picks a variable by scheme and parses its value into a ProxyAddress. The caller connects to that
 * address and passes the socket to open_connect_tunnel, with the target written by
 * connect_authority. Refusals and network errors come back as text in the Result.
 */
#include "tovix-api/src/ws/ws_proxy.h"

#include "runtime/base64.h"
#include "runtime/percent_decoding.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>

namespace tovix::api {

namespace {

namespace net = boost::asio;

// Folds ASCII letters only, so the outcome does not depend on the process locale as std::tolower
// would.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<net::ip::address> ip_address(std::string_view text)
{
    boost::system::error_code ec;
    auto address = net::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return address;
}

// `entry` is an address, or an address range "address/bits".
bool address_matches(std::string_view entry, net::ip::address const& host)
{
    auto const slash = entry.find('/');
    auto const network = ip_address(entry.substr(0, slash));
    // The families must agree, because compare below indexes both byte arrays with the same bit
    // positions.
    if (!network || network->is_v4() != host.is_v4())
        return false;
    if (slash == std::string_view::npos)
        return *network == host;
    unsigned bits = 0;
    auto const digits = entry.substr(slash + 1);
    // At most three digits keep bits at 999 or less, so the sum below cannot overflow; compare
    // then rejects a length beyond the address size.
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    for (char c : digits)
        bits = bits * 10 + unsigned(c - '0');
    auto compare = [bits](auto const& a, auto const& b) {
        if (bits > a.size() * 8)
            return false;
        for (unsigned bit = 0; bit < bits; ++bit) {
            unsigned const mask = 0x80u >> (bit % 8);
            if ((a[bit / 8] & mask) != (b[bit / 8] & mask))
                return false;
        }
        return true;
    };
    if (host.is_v4())
        return compare(network->to_v4().to_bytes(), host.to_v4().to_bytes());
    return compare(network->to_v6().to_bytes(), host.to_v6().to_bytes());
}

bool name_matches(std::string_view entry, std::string_view host)
{
    if (entry.starts_with('.'))
        entry.remove_prefix(1);
    if (entry.ends_with('.'))
        entry.remove_suffix(1);
    // An entry that was only a dot is empty by now and names no host.
    if (entry.empty())
        return false;
    if (entry.size() == host.size())
        return equal_ignoring_case(entry, host);
    // The character before the suffix has to be a dot, so "foo.bar" matches "a.foo.bar" but not
    // "afoo.bar".
    return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' && equal_ignoring_case(host.substr(host.size() - entry.size()), entry);
}

// The first name with a value wins and the rest are not read, so the order of names is the order
// of precedence; values are not merged.
std::optional<std::string> first_set(EnvironmentLookup const& environment, std::initializer_list<char const*> names)
{
    for (char const* name : names) {
        if (auto value = environment(name))
            return value;
    }
    return std::nullopt;
}

// Works from the left, cutting off the scheme, then the user information, and splitting what
// remains into host and port.
Result<ProxyAddress, std::string> parse_proxy(std::string_view text)
{
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
        auto const scheme = text.substr(0, scheme_end);
        if (!equal_ignoring_case(scheme, "http"))
            return fail(fmt::format("unsupported proxy scheme {}", scheme));
        text.remove_prefix(scheme_end + 3);
    }
    // Cut before the search for '@', so an '@' in a path or query is not taken for the end of the
    // user information. These three characters must therefore be percent-encoded inside user
    // information.
    text = text.substr(0, text.find_first_of("/?#"));
    ProxyAddress proxy;
    // The last '@' is the separator, so an earlier one stays part of the user information.
    if (auto at = text.rfind('@'); at != std::string_view::npos) {
        // Basic authorization encodes the raw "user:password" bytes, so percent escapes are undone
        // first.
        auto const user = percent_decode(text.substr(0, at));
        proxy.authorization = "Basic " + base64_encode({ reinterpret_cast<std::uint8_t const*>(user.data()), user.size() });
        text.remove_prefix(at + 1);
    }
    std::string_view port;
    // An IPv6 literal needs its brackets here, since its own colons would hide the port:
    // "[::1]:3128" gives host "::1" and port "3128". The host is stored without them.
    if (text.starts_with('[')) {
        auto const close = text.find(']');
        if (close == std::string_view::npos)
            return fail(std::string("invalid proxy address"));
        proxy.host = std::string(text.substr(1, close - 1));
        if (text.size() > close + 1 && text[close + 1] == ':')
            port = text.substr(close + 2);
    } else {
        auto const colon = text.rfind(':');
        proxy.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos)
            port = text.substr(colon + 1);
    }
    // libcurl's port for a proxy that names none.
    proxy.port = port.empty() ? "1080" : std::string(port);
    if (proxy.host.empty() || !std::all_of(proxy.port.begin(), proxy.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(std::string("invalid proxy address"));
    return proxy;
}

}

std::optional<std::string> process_environment(char const* name)
{
    char const* value = std::getenv(name);
    // Treating an empty value as unset lets first_set go on to the next name.
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

bool no_proxy_matches(std::string_view list, std::string_view host)
{
    if (host.ends_with('.'))
        host.remove_suffix(1);
    // Settles how entries are read: a literal address is compared by bits, any other host by name
    // suffix, so an address never matches by its trailing text.
    auto const address = ip_address(host);
    constexpr std::string_view separators = ", \t";
    // Runs of separators are skipped together, so ", ," yields no empty entry. The last entry has
    // no separator after it, and std::min turns npos into the end of the list.
    for (std::size_t at = 0; at < list.size();) {
        at = list.find_first_not_of(separators, at);
        if (at == std::string_view::npos)
            break;
        auto const end = std::min(list.find_first_of(separators, at), list.size());
        auto const entry = list.substr(at, end - at);
        at = end;
        if (entry == "*")
            return true;
        if (address ? address_matches(entry, *address) : name_matches(entry, host))
            return true;
    }
    return false;
}

Result<std::optional<ProxyAddress>, std::string> proxy_for(std::string_view scheme, std::string_view host, EnvironmentLookup const& environment)
{
    // An exempt host returns before a proxy value is parsed, so a malformed or unsupported proxy
    // setting is no error for it.
    if (auto exempt = first_set(environment, { "no_proxy", "NO_PROXY" }); exempt && no_proxy_matches(*exempt, host))
        return std::optional<ProxyAddress> {};
    std::optional<std::string> chosen;
    if (scheme == "wss")
        chosen = first_set(environment, { "https_proxy", "HTTPS_PROXY" });
    else if (scheme == "ws")
        chosen = first_set(environment, { "http_proxy" });
    // The general variables are a fallback, used when the scheme's own variables are unset or the
    // scheme is neither "wss" nor "ws".
    if (!chosen)
        chosen = first_set(environment, { "all_proxy", "ALL_PROXY" });
    if (!chosen)
        return std::optional<ProxyAddress> {};
    auto proxy = TRY(parse_proxy(*chosen));
    return std::optional<ProxyAddress>(std::move(proxy));
}

// A colon in the host is the sign of an IPv6 literal, so the host must come without brackets:
// "::1" and "443" give "[::1]:443".
std::string connect_authority(std::string_view host, std::string_view port)
{
    if (host.find(':') != std::string_view::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

namespace {

// Bounds the memory a proxy can fill: if the blank line has not come within this many bytes,
// async_read_until fails.
constexpr std::size_t s_max_proxy_answer = 16384;

// Sends the request and judges the head of the answer. The request is taken by value so that it
// lives in the coroutine frame while async_write works from its buffer.
net::awaitable<Result<void, std::string>> ask_for_tunnel(net::ip::tcp::socket& socket, std::string request)
{
    constexpr auto as_result = net::as_tuple(net::use_awaitable);
    auto [write_ec, written] = co_await net::async_write(socket, net::buffer(request), as_result);
    (void)written;
    if (write_ec)
        co_return fail("proxy: " + write_ec.message());
    std::string answer;
    // This call may read past the blank line. head_length counts up to the end of that line, so
    // surplus bytes show as a larger answer.
    auto [read_ec, head_length] = co_await net::async_read_until(socket, net::dynamic_buffer(answer, s_max_proxy_answer), "\r\n\r\n", as_result);
    if (read_ec)
        co_return fail("proxy: " + read_ec.message());
    // The client speaks first through a fresh tunnel, so nothing may follow.
    if (head_length != answer.size())
        co_return fail(std::string("proxy sent bytes after its CONNECT answer"));
    std::string_view const status_line = std::string_view(answer).substr(0, answer.find("\r\n"));
    bool const http = status_line.starts_with("HTTP/1.");
    // In "HTTP/1.1 200" the space is at index 8 and the first status digit at index 9. The length
    // test comes first to keep both reads in range, and every 2xx status counts as success.
    bool const success = http && status_line.size() >= 12 && status_line[8] == ' ' && status_line[9] == '2';
    if (!success)
        co_return fail(fmt::format("proxy answered CONNECT with \"{}\"", status_line));
    co_return Result<void, std::string> {};
}

}

net::awaitable<Result<void, std::string>> open_connect_tunnel(net::ip::tcp::socket& socket, ProxyAddress const& proxy, std::string authority, std::chrono::nanoseconds time_left)
{
    using namespace net::experimental::awaitable_operators;
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (proxy.authorization)
        request += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
    request += "\r\n";
    net::steady_timer deadline(socket.get_executor());
    // Time that has already run out is raised to zero, which makes the timer fire at once.
    deadline.expires_after(std::max(time_left, std::chrono::nanoseconds(0)));
    // The || operator cancels the slower side and waits for it to end, so nothing still uses the
    // socket on return. Both sides hand back error codes as values, because || does not count a
    // throw as a finish and would go on waiting for the other side.
    auto outcome = co_await (ask_for_tunnel(socket, std::move(request)) || deadline.async_wait(net::as_tuple(net::use_awaitable)));
    // The exchange may have stopped half way here, so the socket is no longer usable for a tunnel.
    if (outcome.index() == 1)
        co_return fail(std::string("proxy: timed out"));
    co_return std::get<0>(std::move(outcome));
}

}
