// How the WebSocket chooses its proxy from the proxy variables.

#include "tovix-api/src/ws/ws_proxy.h"

#include <gtest/gtest.h>

#include <map>

using namespace tovix::api;

namespace {

EnvironmentLookup environment(std::map<std::string, std::string> values)
{
    return [values = std::move(values)](char const* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    };
}

// "host:port", or "direct", or "error: ...".
std::string chosen(std::string_view scheme, std::string_view host, std::map<std::string, std::string> values)
{
    auto proxy = proxy_for(scheme, host, environment(std::move(values)));
    if (!proxy)
        return "error: " + proxy.error();
    if (!*proxy)
        return "direct";
    return (*proxy)->host + ":" + (*proxy)->port;
}

}

TEST(WsProxy, NoProxyListsMatchAsLibcurlMatchesThem)
{
    struct Case {
        std::string_view list;
        std::string_view host;
        bool exempt;
    } const cases[] = {
        { "*", "api.example.com", true },
        { "example.com", "example.com", true },
        { "example.com", "api.example.com", true },
        { ".example.com", "api.example.com", true },
        { ".example.com", "example.com", true },
        { "example.com", "badexample.com", false },
        { "api.example.com", "example.com", false },
        { "EXAMPLE.com", "Api.Example.COM.", true },
        { "other.org, example.com", "api.example.com", true },
        { "other.org\texample.com", "api.example.com", true },
        { ",, ,other.org", "api.example.com", false },
        { "", "api.example.com", false },
        { "127.0.0.1", "127.0.0.1", true },
        { "127.0.0.1", "127.0.0.2", false },
        { "10.0.0.0/8", "10.20.30.40", true },
        { "10.0.0.0/8", "11.0.0.1", false },
        { "::1", "::1", true },
        { "fd00::/8", "fd12::1", true },
        { "fd00::/8", "fe80::1", false },
        { "127.0.0.1", "localhost", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << '"' << c.list << "\" for " << c.host;
}

TEST(WsProxy, TheVariablesAreReadInLibcurlsOrder)
{
    struct Case {
        std::string_view scheme;
        std::map<std::string, std::string> values;
        std::string expected;
    } const cases[] = {
        { "wss", {}, "direct" },
        { "wss", { { "HTTPS_PROXY", "http://up:3128" } }, "up:3128" },
        { "wss", { { "https_proxy", "http://low:1" }, { "HTTPS_PROXY", "http://up:2" } }, "low:1" },
        { "wss", { { "ALL_PROXY", "all:3" } }, "all:3" },
        { "wss", { { "all_proxy", "low-all:4" }, { "ALL_PROXY", "all:3" } }, "low-all:4" },
        { "wss", { { "HTTPS_PROXY", "http://up:2" }, { "ALL_PROXY", "all:3" } }, "up:2" },
        // The proxy of plain http is not the one of https.
        { "wss", { { "http_proxy", "http://plain:5" } }, "direct" },
        { "ws", { { "http_proxy", "http://plain:5" } }, "plain:5" },
        // libcurl ignores the upper-case form for plain http.
        { "ws", { { "HTTP_PROXY", "http://plain:5" } }, "direct" },
        { "ws", { { "HTTP_PROXY", "http://plain:5" }, { "ALL_PROXY", "all:3" } }, "all:3" },
        // The exemption comes first, in either case.
        { "wss", { { "HTTPS_PROXY", "http://up:2" }, { "NO_PROXY", "example.com" } }, "direct" },
        { "wss", { { "HTTPS_PROXY", "http://up:2" }, { "no_proxy", "*" } }, "direct" },
        { "wss", { { "HTTPS_PROXY", "http://up:2" }, { "no_proxy", "other.org" }, { "NO_PROXY", "example.com" } }, "up:2" },
        // Forms of the proxy address.
        { "wss", { { "HTTPS_PROXY", "HTTP://user:pw@Proxy.Local:8080/" } }, "Proxy.Local:8080" },
        { "wss", { { "HTTPS_PROXY", "proxy.local" } }, "proxy.local:1080" },
        { "wss", { { "HTTPS_PROXY", "http://[::1]:3128" } }, "::1:3128" },
        { "wss", { { "HTTPS_PROXY", "socks5://proxy.local:1080" } }, "error: unsupported proxy scheme socks5" },
        { "wss", { { "HTTPS_PROXY", "https://proxy.local:443" } }, "error: unsupported proxy scheme https" },
        { "wss", { { "HTTPS_PROXY", "http://:3128" } }, "error: invalid proxy address" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(chosen(c.scheme, "api.example.com", c.values), c.expected) << c.scheme << " " << testing::PrintToString(c.values);
}

TEST(WsProxy, UserInformationBecomesBasicAuthorization)
{
    auto proxy = proxy_for("wss", "api.example.com", environment({ { "https_proxy", "http://us%40er:p%3Aw@proxy.local:3128" } }));
    ASSERT_TRUE(proxy && *proxy);
    // base64 of "us@er:p:w"
    EXPECT_EQ((*proxy)->authorization, "Basic dXNAZXI6cDp3");
    EXPECT_EQ(connect_authority("api.example.com", "443"), "api.example.com:443");
    EXPECT_EQ(connect_authority("::1", "8443"), "[::1]:8443");
}
