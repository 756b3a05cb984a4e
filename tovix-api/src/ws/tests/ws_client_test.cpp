// The real-time channel and the media path reached through an ApiClient,
// against the fake service: the handshake carries the session's token, a
// queued frame goes out in its envelope, signing out ends the connection.

#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/media/media_client.h"
#include "tovix-api/src/ws/ws_client.h"
#include "tovix-api/tests/service_fixture.h"

#include <thread>

using namespace std::chrono_literals;
using namespace tovix::api;
using nlohmann::json;

namespace {

class ClientPartsTest : public test_support::ServiceTest {
protected:
    template<typename Condition>
    void await(Condition condition, char const* what)
    {
        // Real-time polls for what travels over loopback.
        for (int i = 0; i < 1000 && !condition(); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(condition()) << what;
    }
};

}

TEST_F(ClientPartsTest, TheClientsChannelConnectsWithTheSessionsTokenAndSendsFrames)
{
    StoredSession session = signed_in("p-ws");
    std::string token = session.token->session_id;
    auto client = MUST(api_client_new(runtime(), default_device_info(), session, {}, service().origin()));
    auto status = client.ws().status();
    client.ws().start();
    client.ws().start();
    await([&] { return status.borrow(); }, "connected");
    ASSERT_TRUE(client.ws().send(OutgoingFrame { "typing", "ref-1", json { { "on", true } } }));
    auto frames = [&] { return json::parse(service().control("GET", "ws/frames", "")->body)["connections"]; };
    await([&] { auto c = frames(); return !c.empty() && !c[0]["frames"].empty(); }, "the frame");
    EXPECT_EQ(frames()[0]["frames"][0]["text"], R"({"data":{"on":true},"ref":"ref-1","token":")" + token + R"(","type":"typing"})");

    auto upgrades = MUST(service().journal("path=/api/v1/ws"));
    ASSERT_EQ(upgrades.size(), 1u) << "one task for every copy";
    bool bearer = false;
    for (auto const& pair : upgrades[0]["headers"])
        bearer = bearer || (pair[0] == "authorization" && pair[1] == "Bearer " + token);
    EXPECT_TRUE(bearer);

    run(client.sign_out());
    await([&] { return !status.borrow(); }, "disconnected after signing out");
}

TEST_F(ClientPartsTest, TheClientsMediaPathFetchesFromTheMediaOrigin)
{
    setenv("TOVIX_SERVICE_ORIGIN", service().origin().c_str(), 1);
    auto client = MUST(api_client_new(runtime(), default_device_info(), std::nullopt, {}, service().origin()));
    auto media = client.media();
    ASSERT_TRUE(media) << media.error().display();
    auto outcome = run([](std::shared_ptr<MediaClient> media, std::string url) -> tovix::Task<tovix::Result<ApiResult<MediaResponse>>> {
        co_return co_await media->fetch_media(url, "bytes=0-3", fetch_external_limit, MediaHeaderProfile::Image);
    }(*media, service().url("/media/blob/10")));
    ASSERT_TRUE(outcome);
    auto& fetched = *outcome;
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(fetched->status, 206);
    EXPECT_EQ(fetched->body.size(), 4u);
    EXPECT_EQ(client.media()->get(), media->get()) << "made once";
    auto const before = (*media)->config();
    EXPECT_EQ((*client.media())->config(), before) << "kept while nothing changes";

    // Resetting the HTTP clients reaches the media path too: the next media
    // fetch goes on a new HTTP client of the same media client.
    ASSERT_TRUE(client.reset_http_client());
    auto after = client.media();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get(), media->get());
    EXPECT_NE((*after)->config()->http, before->http);
    EXPECT_EQ((*client.media())->config(), (*after)->config()) << "rebuilt once per reset";
    auto again = run([](std::shared_ptr<MediaClient> media, std::string url) -> tovix::Task<tovix::Result<ApiResult<MediaResponse>>> {
        co_return co_await media->fetch_media(url, "bytes=0-3", fetch_external_limit, MediaHeaderProfile::Image);
    }(*after, service().url("/media/blob/10")));
    ASSERT_TRUE(again && *again) << (again ? again->error().display() : "not run");
    EXPECT_EQ((*again)->status, 206);
}
