// The page's generic request command against the fake service.

#include "src/api/rest_request.h"
#include "src/api/tests/rest_response_bytes.h"
#include "src/api/tests/service_fixture.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;

namespace {

class RestRequest : public ServiceTest {
protected:
    // The answer's bytes, or the error's JSON text.
    std::variant<std::vector<uint8_t>, json> request(json args, std::shared_ptr<std::vector<json>> progress = nullptr)
    {
        std::function<std::optional<framework::ChannelSender>(std::string_view)> channel;
        if (progress) {
            channel = [progress](std::string_view key) -> std::optional<framework::ChannelSender> {
                if (key != "onProgress")
                    return std::nullopt;
                return recording_channel(progress);
            };
        }
        auto outcome = invoke("request", std::move(args), channel);
        if (!outcome)
            return json::parse(outcome.error().dump());
        return std::get<std::vector<uint8_t>>(*outcome);
    }

    static json error_of(std::variant<std::vector<uint8_t>, json> const& result)
    {
        auto const* error = std::get_if<json>(&result);
        return error ? *error : json("bytes");
    }

    static json byte_array(std::string_view text)
    {
        json array = json::array();
        for (unsigned char c : text)
            array.push_back(c);
        return array;
    }
};

}

TEST_F(RestRequest, RestResponseBytes)
{
    auto encoded = serialize_rest_response(200, "abc");
    std::vector<uint8_t> expected { 0x82, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xcc, 0xc8, 0xa4, 'b', 'o', 'd', 'y', 0xc4, 0x03, 'a', 'b', 'c' };
    EXPECT_EQ(encoded, expected);
    auto large = serialize_rest_response(404, std::string(256, 'x'));
    EXPECT_EQ(std::vector<uint8_t>(large.begin() + 8, large.begin() + 19),
        (std::vector<uint8_t> { 0xcd, 0x01, 0x94, 0xa4, 'b', 'o', 'd', 'y', 0xc5, 0x01, 0x00 }));
    EXPECT_EQ(serialize_rest_response(7, "")[8], 0x07);
}

TEST_F(RestRequest, MethodsMustBeTokens)
{
    for (auto method : { "", "GE T", "G\"ET", "GET\n" }) {
        auto error = error_of(request({ { "method", method }, { "path", "/api/v1/me" } }));
        EXPECT_EQ(error, (json { { "kind", "Api" }, { "message", { { "code", "bad_request" }, { "message", std::string("Invalid method: ") + method }, { "status", 400 } } } }))
            << method;
    }
    for (auto method : { "GET", "get", "PATCH", "X-Custom!#$%&'*+-.^_`|~" })
        EXPECT_TRUE(is_http_token(method)) << method;
}

TEST_F(RestRequest, ServicePaths)
{
    EXPECT_EQ(error_of(request({ { "method", "GET" }, { "path", "/api/v1/me" } }))["kind"], "NotInitialized");
    start_client();
    for (auto path : { "api/v1/me", "HTTP://127.0.0.1/", "http:/x", "@x", ".x", ":x" }) {
        auto error = error_of(request({ { "method", "GET" }, { "path", path } }));
        EXPECT_EQ(error, (json { { "kind", "Http" }, { "message", std::string("invalid request: request path must begin with '/', got \"") + path + "\"" } })) << path;
    }
    EXPECT_EQ(MUST(service().journal()).size(), 0u);

    // Signed out, a request on the session's behalf cannot go.
    EXPECT_EQ(error_of(request({ { "method", "GET" }, { "path", "/api/v1/me" } })), (json { { "kind", "NotSignedIn" } }));
    // Without the session it goes, and the service's answer reaches the page, status and all.
    auto answer = request({ { "method", "GET" }, { "path", "/api/v1/me" }, { "unauthenticated", true } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer)) << error_of(answer).dump();
    auto [status, marker, body] = decode_rest_response(std::get<std::vector<uint8_t>>(answer));
    EXPECT_EQ(status, 401u);
    EXPECT_EQ(json::parse(body)["code"], "unauthorized");
    auto entries = journal("/api/v1/me");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(header(entries[0], "authorization"), std::nullopt);
}

TEST_F(RestRequest, JsonBodies)
{
    ASSERT_TRUE(storage::write_session(minted_session("55")));
    start_client();
    auto echoed = request({ { "method", "POST" }, { "path", "/api/v1/me/signed-echo" }, { "body", byte_array("{}") }, { "signed", true } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(echoed));
    auto entry = journal("/api/v1/me/signed-echo").back();
    // A JSON body is never signed, so the echo refuses it; it went as JSON.
    EXPECT_EQ(entry["body"], "{}");
    EXPECT_EQ(header(entry, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(header(entry, "x-sig"), std::nullopt);

    auto not_json = error_of(request({ { "method", "POST" }, { "path", "/api/v1/me" }, { "body", json { 1, 2 } } }));
    EXPECT_EQ(not_json["kind"], "Http");
    EXPECT_EQ(not_json["message"].get<std::string>().rfind("Request body is not JSON: ", 0), 0u) << not_json.dump();
    EXPECT_EQ(error_of(request({ { "method", "POST" }, { "path", "/x" }, { "body", json { 1, 256 } } })),
        "invalid args `body` for command `request`: invalid value: integer `256`, expected u8");
}

TEST_F(RestRequest, SignedRawBodyWithProgress)
{
    ASSERT_TRUE(storage::write_session(minted_session("56")));
    start_client();
    std::string payload(600000, 'z');
    auto progress = std::make_shared<std::vector<json>>();
    auto answer = request({ { "method", "POST" }, { "path", "/api/v1/me/signed-echo" }, { "body", byte_array(payload) }, { "contentType", "application/octet-stream" },
                              { "signed", true } },
        progress);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer)) << error_of(answer).dump();
    auto [status, marker, body] = decode_rest_response(std::get<std::vector<uint8_t>>(answer));
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(json::parse(body), (json { { "bytes", 600000 }, { "profileId", "56" } }));
    std::vector<json> expected;
    for (uint64_t sent : { 262144u, 524288u, 600000u })
        expected.push_back({ { "phase", "uploading" }, { "sent", sent }, { "total", 600000 } });
    EXPECT_EQ(*progress, expected);

    // A short body reports once, at its end; so does an empty one.
    for (uint64_t total : { 10u, 0u }) {
        std::vector<json> seen;
        UploadProgress counter(total, [&](json record) { seen.push_back(std::move(record)); });
        if (total)
            counter.on_read(total);
        counter.on_read(0);
        EXPECT_EQ(seen, (std::vector<json> { { { "phase", "uploading" }, { "sent", total }, { "total", total } } }));
    }
    auto empty = request({ { "method", "PUT" }, { "path", "/api/v1/me/unknown" }, { "body", json::array() }, { "contentType", "text/plain" } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(empty));
    auto entry = journal("/api/v1/me/unknown").back();
    EXPECT_EQ(entry["body"], "");
    EXPECT_EQ(header(entry, "content-type"), "text/plain");
}

TEST_F(RestRequest, AbsoluteUrlsGoWithoutServiceHeaders)
{
    // No client is needed for an outside URL.
    auto answer = request({ { "method", "POST" }, { "path", service().url("/nowhere") }, { "body", byte_array("not json") }, { "contentType", nullptr } });
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer)) << error_of(answer).dump();
    EXPECT_EQ(decode_rest_response(std::get<std::vector<uint8_t>>(answer)).status, 404u);
    auto entry = journal("/nowhere").back();
    EXPECT_EQ(entry["body"], "not json");
    EXPECT_EQ(header(entry, "content-type"), "application/json");
    for (auto name : { "authorization", "l-device-info", "requirerealdeviceinfo" })
        EXPECT_EQ(header(entry, name), std::nullopt) << name;

    // Without a body the content type is not sent.
    ASSERT_EQ(request({ { "method", "GET" }, { "path", service().url("/status") }, { "contentType", "text/plain" } }).index(), 0u);
    EXPECT_EQ(header(journal("/status").back(), "content-type"), std::nullopt);
}
