/*
 * Tests the HTTP plugin against a local TLS server, from the scope check on an address to the
 * release of what a page left behind. A request takes up to three commands: fetch registers it and
 * answers a resource id, fetch_send carries it out and answers the response record, and
 * fetch_read_body hands over the body for that record's id. The ids live in the fixture's resource
 * table, and the access table built from the server's origin decides which addresses are allowed.
 * The server's list of requests shows what really went out.
 */
#include "plugins/http/http_plugin.h"
#include "plugins/tests/test_support.h"
#include "plugins/tests/tls_test_server.h"
#include "tests/native/eventually.h"

#include <gmock/gmock.h>

using namespace tovix::plugins;
using namespace tovix::plugins::testing;
using ::testing::HasSubstr;

namespace {

class HttpPluginTest : public ::testing::Test {
protected:
    HttpPluginTest()
    {
        // Makes the client accept the test server's certificate. It runs after the members are
        // built, when the CA file is known, and before the first request.
        setenv("SSL_CERT_FILE", m_server.ca_file().c_str(), 1);
    }

    // Declared first because m_table is built from its origin; m_resources likewise precedes the
    // plugin that is given it.
    TlsTestServer m_server { [this](TestRequest const& request) { return route(request); } };
    ResourceTable m_resources;
    // The test server stands in for the media host.
    tovix::access::AccessTable m_table = tovix::access::desktop_access_table(test_hosts(m_server.origin()));
    HttpPlugin m_http { m_resources };

    CommandResult call(Plugin& plugin, std::string command, Json args = Json::object())
    {
        return call_in(m_table, plugin, std::move(command), std::move(args));
    }

    std::string route(TestRequest const& request)
    {
        // The length is spelled out because the body starts with a zero byte, at which a plain
        // string literal would end.
        if (request.path == "/media/a.bin")
            return http_response(200, "OK", std::string("\x00\x01\xff", 3), "Content-Type: application/octet-stream\r\n");
        if (request.path == "/moved")
            return http_response(302, "Found", "", "Location: /media/a.bin\r\n");
        if (request.path == "/away")
            return http_response(302, "Found", "", "Location: https://elsewhere.example/steal\r\n");
        if (request.path == "/slow") {
            // Accepts the request and answers long after any sane deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return http_response(200, "OK", "late");
        }
        if (request.path == "/stalled") {
            // Long enough for a cancelled transfer to notice (curl looks at
            // least once a second) well before the answer would come.
            std::this_thread::sleep_for(std::chrono::seconds(4));
            return http_response(200, "OK", "late");
        }
        if (request.path == "/echo")
            return http_response(201, "Created", request.method + " " + request.body);
        return http_response(404, "Not Found", "");
    }

    // fetch + fetch_send; answers the response record.
    CommandResult fetch(Json args)
    {
        auto rid = call(m_http, "fetch", std::move(args));
        // A refusal in the first step is passed on unchanged, so the tests can read scope and
        // argument errors from fetch() directly.
        if (!rid)
            return rid;
        return call(m_http, "fetch_send", { { "rid", std::get<Json>(*rid) } });
    }
    Bytes body_of(Json const& response)
    {
        auto bytes = call(m_http, "fetch_read_body", { { "rid", response["rid"] } });
        EXPECT_TRUE(bytes && std::holds_alternative<Bytes>(*bytes));
        // Falls back to an empty body, so a failed read shows up as a failed comparison and not as
        // an exception from std::get.
        return bytes && std::holds_alternative<Bytes>(*bytes) ? std::get<Bytes>(*bytes) : Bytes {};
    }
};

TEST_F(HttpPluginTest, FetchesFromAnAllowedHostAndFollowsRedirectsThere)
{
    auto response = json_of(fetch({ { "url", m_server.origin() + "/moved" } }));
    EXPECT_EQ(response["status"], 200);
    EXPECT_EQ(response["statusText"], "OK");
    EXPECT_EQ(response["url"], m_server.origin() + "/media/a.bin");
    EXPECT_THAT(response["headers"].dump(), HasSubstr(R"(["Content-Type","application/octet-stream"])"));
    EXPECT_EQ(body_of(response), (Bytes { 0x00, 0x01, 0xff }));
    // A body can be read once; reading it releases the id.
    EXPECT_THAT(error_of(call(m_http, "fetch_read_body", { { "rid", response["rid"] } })), HasSubstr("bad resource id"));

    response = json_of(fetch({ { "url", m_server.origin() + "/echo" }, { "method", "POST" }, { "body", "aGVsbG8=" }, { "headers", { { "X-Test", "1" } } } }));
    EXPECT_EQ(response["status"], 201);
    auto echoed = body_of(response);
    EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "POST hello");
    EXPECT_THAT(m_server.requests().back().head, HasSubstr("X-Test: 1"));

    // An HTTP error status is still a normal response and not a failed command.
    EXPECT_EQ(json_of(fetch({ { "url", m_server.origin() + "/nothing" } }))["status"], 404);
}

TEST_F(HttpPluginTest, RefusesAddressesOutsideItsScopes)
{
    auto before = m_server.requests().size();
    auto plain = "http://127.0.0.1:" + m_server.origin().substr(std::string("https://127.0.0.1:").size()) + "/media/a.bin";
    auto with_user = "https://user@" + m_server.origin().substr(std::string("https://").size()) + "/media/a.bin";
    // In order: another host, plain http, the right host without its port, a user part, the
    // allowed origin buried in another host's path, and then a line break, a space and a control
    // byte in an otherwise allowed address.
    for (auto const& url : { std::string("https://elsewhere.example/x"), plain, std::string("https://127.0.0.1/media/a.bin"), with_user,
             std::string("https://evil.example/") + m_server.origin() + "/media/a.bin",
             // Text curl would not fetch as it was judged.
             m_server.origin() + "/media/a.bin\r\nX-Injected: 1", m_server.origin() + "/media/a b.bin", m_server.origin() + "/media/\x01" })
        EXPECT_EQ(error_of(fetch({ { "url", url } })), "url not allowed on the configured scope: " + url);
    // The refusal comes before any connection: the server saw none of these.
    EXPECT_EQ(m_server.requests().size(), before);

    // A redirect out of scope is not followed.
    EXPECT_EQ(error_of(fetch({ { "url", m_server.origin() + "/away" } })), "url not allowed on the configured scope: https://elsewhere.example/steal");
    // With no redirects allowed, the 302 itself is the answer, and its forbidden target does not
    // matter.
    EXPECT_EQ(json_of(fetch({ { "url", m_server.origin() + "/away" }, { "maxRedirections", 0 } }))["status"], 302);

    EXPECT_THAT(error_of(fetch({ { "url", m_server.origin() + "/echo" }, { "headers", { { "X-Test", "1\r\nX-Injected: 1" } } } })), HasSubstr("invalid argument headers"));
    EXPECT_THAT(error_of(fetch({ { "url", m_server.origin() + "/echo" }, { "method", "GET /x HTTP/1.1\r\n" } })), HasSubstr("invalid argument method"));
}

TEST_F(HttpPluginTest, AHostThatNeverAnswersEndsWithATimeOut)
{
    HttpPlugin http(m_resources, HttpLimits { .overall = std::chrono::milliseconds(300) });
    // Registering sends nothing yet, so the 300 ms limit first bites in fetch_send, well before
    // the 1500 ms that /slow takes.
    auto rid = json_of(call(http, "fetch", { { "url", m_server.origin() + "/slow" } }));
    // Without the limit the answer would come, late but successful.
    EXPECT_THAT(error_of(call(http, "fetch_send", { { "rid", rid } })), HasSubstr("Timeout was reached"));
}

// What a page fetched is its own: when it is replaced, requests and bodies it
// left are released and a transfer still running for it stops.
TEST_F(HttpPluginTest, AReplacedPageLeavesNoRequestsOrBodiesBehind)
{
    auto unsent = json_of(call(m_http, "fetch", { { "url", m_server.origin() + "/media/a.bin" } }));
    auto unread = json_of(fetch({ { "url", m_server.origin() + "/media/a.bin" } }))["rid"];
    auto running = json_of(call(m_http, "fetch", { { "url", m_server.origin() + "/stalled" } }));
    // fetch_send blocks until its transfer ends, so it runs on another thread while this one
    // replaces the page.
    auto answer = std::async(std::launch::async, [&] { return call(m_http, "fetch_send", { { "rid", running } }); });
    // Two requests: the one whose body is unread and the stalled one, since the unsent one has not
    // gone out. Waiting for both makes sure the transfer is under way when the page is replaced.
    ASSERT_TRUE(tovix::test_support::eventually([&] { return m_server.requests().size() == 2; }));

    m_http.page_replaced("main");
    EXPECT_EQ(error_of(answer.get()), "Request cancelled");
    EXPECT_THAT(error_of(call(m_http, "fetch_send", { { "rid", unsent } })), HasSubstr("bad resource id"));
    EXPECT_THAT(error_of(call(m_http, "fetch_read_body", { { "rid", unread } })), HasSubstr("bad resource id"));
}

TEST_F(HttpPluginTest, CancelledRequestsAreNotSent)
{
    auto rid = json_of(call(m_http, "fetch", { { "url", m_server.origin() + "/media/a.bin" } }));
    json_of(call(m_http, "fetch_cancel", { { "rid", rid } }));
    // The cancelled id lives on for one fetch_send, which reports the cancellation and uses it up;
    // the next finds no such id.
    EXPECT_EQ(error_of(call(m_http, "fetch_send", { { "rid", rid } })), "Request cancelled");
    EXPECT_THAT(error_of(call(m_http, "fetch_send", { { "rid", rid } })), HasSubstr("bad resource id"));
    EXPECT_TRUE(m_server.requests().empty());
}

}
