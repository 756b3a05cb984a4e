// The page's fetch of outside resources, against the fake service as the
// allowed media host.

#include "src/api/tests/rest_response_bytes.h"
#include "src/api/tests/service_fixture.h"

#include <gtest/gtest.h>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;

namespace {

// The fake's blob byte at `offset`.
uint8_t blob_byte(size_t offset) { return static_cast<uint8_t>((offset * 31 + 7) & 0xff); }

class ExternalFetch : public ServiceTest {
protected:
    // The fake stands in for the media origin (a test build reads it from
    // the environment).
    void SetUp() override
    {
        ServiceTest::SetUp();
        setenv("TOVIX_SERVICE_ORIGIN", service().origin().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("TOVIX_SERVICE_ORIGIN");
        ServiceTest::TearDown();
    }

    struct Fetched {
        std::vector<uint8_t> bytes;
        json error;
    };

    Fetched fetch(json args)
    {
        auto outcome = invoke("fetch_external", std::move(args));
        if (!outcome)
            return { {}, json::parse(outcome.error().dump()) };
        return { std::get<std::vector<uint8_t>>(*outcome), nullptr };
    }

    std::string url(std::string_view path) const { return service().origin() + std::string(path); }

    static bool is_blob(std::string const& body, size_t from = 0)
    {
        for (size_t i = 0; i < body.size(); ++i) {
            if (static_cast<uint8_t>(body[i]) != blob_byte(from + i))
                return false;
        }
        return true;
    }
};

}

TEST_F(ExternalFetch, NeedsAClient)
{
    auto fetched = fetch({ { "url", url("/media/blob/3") } });
    EXPECT_EQ(fetched.error["kind"], "NotInitialized");
    EXPECT_TRUE(journal("/media/blob/3").empty());
}

TEST_F(ExternalFetch, BodiesUpToTheCapAnswerStatusAndBytes)
{
    start_client();
    struct Case {
        std::string path;
        size_t size;
        uint8_t marker;
    };
    for (auto const& [path, size, marker] : std::vector<Case> {
             { "/media/blob/0", 0, 0xc4 },
             { "/media/blob/255", 255, 0xc4 },
             { "/media/blob/256", 256, 0xc5 },
             { "/media/blob/4194304", 4194304, 0xc6 },
             { "/media/blob/4194304?chunked=1", 4194304, 0xc6 },
         }) {
        SCOPED_TRACE(path);
        auto fetched = fetch({ { "url", url(path) } });
        ASSERT_TRUE(fetched.error.is_null()) << fetched.error;
        auto decoded = decode_rest_response(fetched.bytes);
        EXPECT_EQ(decoded.status, 200u);
        EXPECT_EQ(decoded.bin_marker, marker);
        EXPECT_EQ(decoded.body.size(), size);
        EXPECT_TRUE(is_blob(decoded.body));
    }
    auto empty = fetch({ { "url", url("/media/blob/0") } }).bytes;
    EXPECT_EQ(std::vector<uint8_t>(empty.end() - 2, empty.end()), (std::vector<uint8_t> { 0xc4, 0x00 }));
}

TEST_F(ExternalFetch, OneByteOverTheCapFails)
{
    start_client();
    for (auto const* path : { "/media/blob/4194305", "/media/blob/4194305?chunked=1" }) {
        SCOPED_TRACE(path);
        auto fetched = fetch({ { "url", url(path) } });
        EXPECT_EQ(fetched.error, (json { { "kind", "Http" }, { "message", "media body exceeds 4194304 bytes" } }));
    }
}

TEST_F(ExternalFetch, AnyStatusIsAnAnswerAndTheRangeIsSent)
{
    start_client();
    auto missing = decode_rest_response(fetch({ { "url", url("/media/nowhere") } }).bytes);
    EXPECT_EQ(missing.status, 404u);

    auto ranged = decode_rest_response(fetch({ { "url", url("/media/blob/100") }, { "range", "bytes=10-19" } }).bytes);
    EXPECT_EQ(ranged.status, 206u);
    EXPECT_EQ(ranged.body.size(), 10u);
    EXPECT_TRUE(is_blob(ranged.body, 10));

    // A null range is no range.
    auto whole = decode_rest_response(fetch({ { "url", url("/media/blob/100") }, { "range", nullptr } }).bytes);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body.size(), 100u);
    for (auto const& entry : journal("/media/blob/100")) {
        if (!header(entry, "range"))
            continue;
        EXPECT_EQ(*header(entry, "range"), "bytes=10-19");
    }
}

TEST_F(ExternalFetch, OnlyAllowedHostsAreAsked)
{
    start_client();
    auto port = service().origin().substr(service().origin().rfind(':'));
    auto other = "https://localhost" + port + "/media/blob/5";
    auto refused = fetch({ { "url", other } });
    EXPECT_EQ(refused.error, (json { { "kind", "Http" }, { "message", "invalid request: media url is not on an allowed host: " + other } }));
    auto plain = "http://127.0.0.1" + port + "/media/blob/5";
    EXPECT_EQ(fetch({ { "url", plain } }).error["message"], "invalid request: media url is not on an allowed host: " + plain);
    EXPECT_TRUE(journal("/media/blob/5").empty());

    auto garbled = fetch({ { "url", "not a url" } });
    EXPECT_EQ(garbled.error["kind"], "Http");
    EXPECT_TRUE(garbled.error["message"].get<std::string>().starts_with("invalid request: media url not a url: ")) << garbled.error;
    EXPECT_TRUE(fetch({ { "range", "bytes=0-1" } }).error.is_string());
}
