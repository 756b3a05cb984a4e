// The real-time channel commands and their page events, against the fake
// service's WebSocket endpoint, on a clock the test drives.

#include "src/api/tests/service_fixture.h"
#include "src/api/ws_commands.h"
#include "tests/native/eventually.h"
#include "tovix-api/src/ws/ws_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

class WsCommands : public ServiceTest {
protected:
    WsCommands() { m_virtual_clock = std::make_unique<VirtualClock>(std::chrono::system_clock::now()); }

    void TearDown() override
    {
        // The service is shared with the suites after this one: a connection
        // it stopped reading would stay open there.
        if (m_service) {
            EXPECT_TRUE(service().control("POST", "ws/behaviour", "{}"));
        }
        ServiceTest::TearDown();
    }

    void start_signed_in()
    {
        ASSERT_TRUE(storage::write_session(minted_session("41")));
        start_client();
    }

    // The channel's events, as the page got them (their JSON text).
    std::vector<std::string> ws_events()
    {
        std::vector<std::string> out;
        for (auto const& event : app.events()) {
            if (event.name == ws_event_name)
                out.push_back(event.payload.dump());
        }
        return out;
    }

    bool wait_for_ws_events(size_t count)
    {
        return app.wait_for_events([&](auto const& events) {
            return std::count_if(events.begin(), events.end(), [](auto const& e) { return e.name == ws_event_name; }) >= static_cast<long>(count);
        });
    }

    // The fake's open connections and the text frames each received.
    json connections() { return json::parse(MUST(service().control("GET", "ws/frames", "")).body)["connections"]; }

    void push(json message) { MUST(service().control("POST", "ws/send", json { { "text", message.dump() } }.dump())); }

    // Signs in and connects to a service that stops reading at the first
    // bytes the client sends, then sends a frame far larger than the socket
    // buffers: the client's task stays inside that send until the service
    // reads again ("ws/behaviour" with "{}").
    void hold_the_task_in_a_send()
    {
        MUST(service().control("POST", "ws/behaviour", json { { "stallReading", true } }.dump()));
        start_signed_in();
        EXPECT_EQ(answer_text("ws_connect"), "null");
        ASSERT_TRUE(wait_for_ws_events(1));
        std::string const big(16 << 20, 'x');
        EXPECT_EQ(answer_text("ws_send", { { "payload", json::array({ "chat", "big", big }).dump() } }), "null");
        ASSERT_TRUE(eventually([&] {
            auto open = connections();
            return open.size() == 1 && open[0]["stalled"] == true;
        }));
    }
};

}

TEST_F(WsCommands, EveryCommandNeedsAClientButABadFrameIsRefusedFirst)
{
    auto not_initialized = json { { "error", { { "kind", "NotInitialized" } } } };
    EXPECT_EQ(answer("ws_connect"), not_initialized);
    EXPECT_EQ(answer("ws_status"), not_initialized);
    EXPECT_EQ(answer("ws_reconnect"), not_initialized);
    EXPECT_EQ(answer("ws_send", { { "payload", R"({"type":"a","ref":"r","data":1})" } }), not_initialized);
    // The flag is stored before the client is looked for.
    EXPECT_EQ(answer("set_app_active", { { "active", false } }), not_initialized);
    EXPECT_FALSE(app.is_active());
    EXPECT_EQ(answer("set_app_active", { { "active", true } }), not_initialized);
    EXPECT_TRUE(app.is_active());

    auto bad = answer("ws_send", { { "payload", R"({"type":"a","ref":"r"})" } });
    EXPECT_EQ(bad["error"]["kind"], "Http");
    EXPECT_EQ(bad["error"]["message"], "invalid outgoing ws frame: missing field `data` at line 1 column 22");
    // The command layer refuses a payload that is not text.
    auto typed = answer("ws_send", { { "payload", json::object() } });
    EXPECT_TRUE(typed["error"].is_string());
}

TEST_F(WsCommands, ConnectSendAndStatus)
{
    start_signed_in();
    EXPECT_EQ(answer_text("ws_status"), "false");
    EXPECT_EQ(answer("ws_send", { { "payload", R"(["chat","r0",null])" } })["error"]["message"], "websocket not connected");

    EXPECT_EQ(answer_text("ws_connect"), "null");
    ASSERT_TRUE(wait_for_ws_events(1));
    EXPECT_EQ(ws_events()[0], R"({"kind":"open"})");
    EXPECT_EQ(answer_text("ws_status"), "true");
    // A second start on the same client changes nothing.
    EXPECT_EQ(answer_text("ws_connect"), "null");

    EXPECT_EQ(answer_text("ws_send", { { "payload", R"(["chat","r1",null])" } }), "null");
    EXPECT_EQ(answer_text("ws_send", { { "payload", R"( {"data":{"b":[1,2],"a":"x"},"extra":0,"ref":"r2","type":"chat"} )" } }), "null");
    std::vector<json> frames;
    ASSERT_TRUE(eventually([&] {
        auto open = connections();
        if (open.size() != 1 || open[0]["frames"].size() < 2)
            return false;
        frames.clear();
        for (auto const& frame : open[0]["frames"])
            frames.push_back(json::parse(frame["text"].get<std::string>()));
        return true;
    }));
    EXPECT_EQ(connections().size(), 1u);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["ref"], "r1");
    EXPECT_TRUE(frames[0]["data"].is_null());
    EXPECT_EQ(frames[1]["ref"], "r2");
    EXPECT_EQ(frames[1]["data"], (json { { "a", "x" }, { "b", { 1, 2 } } }));
    EXPECT_EQ(frames[1]["type"], "chat");
    EXPECT_TRUE(frames[1]["token"].is_string());
    EXPECT_FALSE(frames[1].contains("extra"));
}

// The page's JSON.stringify of text cut inside an emoji writes half a
// surrogate pair; the frame still goes out, with U+FFFD in its place.
TEST_F(WsCommands, LoneSurrogatesInAFrameReachTheServiceAsReplacementCharacters)
{
    start_signed_in();
    EXPECT_EQ(answer_text("ws_connect"), "null");
    ASSERT_TRUE(wait_for_ws_events(1));
    EXPECT_EQ(answer_text("ws_send", { { "payload", R"({"type":"chat","ref":"r\udc00","data":{"text":"cut \ud83d","whole":"\ud83d\ude00"}})" } }), "null");
    json frame;
    ASSERT_TRUE(eventually([&] {
        auto open = connections();
        if (open.size() != 1 || open[0]["frames"].empty())
            return false;
        frame = json::parse(open[0]["frames"][0]["text"].get<std::string>());
        return true;
    }));
    std::string const replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(frame["ref"], "r" + replacement);
    EXPECT_EQ(frame["data"], (json { { "text", "cut " + replacement }, { "whole", "\xF0\x9F\x98\x80" } }));
}

TEST_F(WsCommands, IncomingMessagesReachThePageAsCompactSortedText)
{
    start_signed_in();
    EXPECT_EQ(answer_text("ws_connect"), "null");
    ASSERT_TRUE(wait_for_ws_events(1));
    MUST(service().control("POST", "ws/send", json { { "text", R"({"z":1, "a":{"y":true,"b":null},"type":"t","z":2})" } }.dump()));
    // Not an object with a string type: not for the page.
    MUST(service().control("POST", "ws/send", json { { "text", R"({"type":3})" } }.dump()));
    push({ { "type", "last" } });
    ASSERT_TRUE(wait_for_ws_events(3));
    auto events = ws_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], R"({"kind":"message","data":"{\"a\":{\"b\":null,\"y\":true},\"type\":\"t\",\"z\":2}"})");
    EXPECT_EQ(events[2], R"({"kind":"message","data":"{\"type\":\"last\"}"})");
}

TEST_F(WsCommands, ReconnectTakesTheLinkDownAndUpAgain)
{
    start_signed_in();
    // With the link down there is nothing to wait for.
    EXPECT_EQ(answer_text("ws_reconnect"), "null");
    EXPECT_EQ(answer_text("ws_connect"), "null");
    ASSERT_TRUE(wait_for_ws_events(1));

    EXPECT_EQ(answer_text("ws_reconnect"), "null");
    ASSERT_TRUE(wait_for_ws_events(3));
    EXPECT_EQ(ws_events(), (std::vector<std::string> { R"({"kind":"open"})", R"({"kind":"close","code":1000,"reason":"disconnected"})", R"({"kind":"open"})" }));
    EXPECT_EQ(answer_text("ws_status"), "true");
    ASSERT_TRUE(eventually([&] { return connections().size() == 1; }));
    EXPECT_EQ(answer_text("ws_send", { { "payload", R"(["chat","again",1])" } }), "null");
    ASSERT_TRUE(eventually([&] {
        auto open = connections();
        return open.size() == 1 && open[0]["frames"].size() == 1;
    }));

    // The service closing the link is a close event; the task retries after
    // its first pause, on the test's clock.
    MUST(service().control("POST", "ws/close", "{}"));
    ASSERT_TRUE(wait_for_ws_events(4));
    EXPECT_EQ(ws_events()[3], R"({"kind":"close","code":1000,"reason":"disconnected"})");
    EXPECT_EQ(answer("ws_send", { { "payload", R"(["chat","r",1])" } })["error"]["message"], "websocket not connected");
    m_virtual_clock->wait_for_timers(1);
    bool reopened = false;
    for (int i = 0; i < 20 && !reopened; ++i) {
        m_virtual_clock->advance(std::chrono::seconds(1));
        reopened = eventually([&] { return ws_events().size() >= 5; }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(reopened);
    EXPECT_EQ(ws_events()[4], R"({"kind":"open"})");
}

TEST_F(WsCommands, ReconnectGivesUpAfterThreeSecondsWhenTheLinkStaysUpAndLeavesItServing)
{
    // Held inside its send, the client's task cannot take the link down.
    ASSERT_NO_FATAL_FAILURE(hold_the_task_in_a_send());

    auto const timers = m_virtual_clock->pending_timers();
    auto reconnecting = std::async(std::launch::async, [&] { return answer("ws_reconnect"); });
    ASSERT_TRUE(eventually([&] { return m_virtual_clock->pending_timers() > timers; }));
    m_virtual_clock->advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(reconnecting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    m_virtual_clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(reconnecting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reconnecting.get(), (json { { "error", { { "kind", "Http" }, { "message", "WS did not go down in time" } } } }));

    // Having given up, the command lets the link serve on: once the service
    // reads again the send ends, and what the service pushes then reaches
    // the page (a link left parked would close instead). The push waits for
    // the frame so that the task is back at its wait, with nothing else
    // ready at the same time.
    EXPECT_EQ(answer_text("ws_status"), "true");
    MUST(service().control("POST", "ws/behaviour", "{}"));
    ASSERT_TRUE(eventually([&] {
        auto open = connections();
        return open.size() == 1 && open[0]["frames"].size() == 1;
    }));
    push({ { "type", "after" } });
    ASSERT_TRUE(wait_for_ws_events(2));
    EXPECT_EQ(ws_events(), (std::vector<std::string> { R"({"kind":"open"})", R"({"kind":"message","data":"{\"type\":\"after\"}"})" }));
}

TEST_F(WsCommands, MessagesAndFramesThatAreReadyTogetherAreAllHandled)
{
    // While the client's task is held inside a large send, the service pushes
    // messages and the page queues frames; once the service reads again,
    // each turn of the task finds a message and a frame ready at once.
    ASSERT_NO_FATAL_FAILURE(hold_the_task_in_a_send());
    int const count = 6;
    for (int i = 0; i < count; ++i) {
        push({ { "type", "pushed" }, { "n", i } });
        auto ref = "small-" + std::to_string(i);
        EXPECT_EQ(answer_text("ws_send", { { "payload", json::array({ "chat", ref, "hi" }).dump() } }), "null");
    }

    MUST(service().control("POST", "ws/behaviour", "{}"));
    ASSERT_TRUE(wait_for_ws_events(1 + count));
    ASSERT_TRUE(eventually([&] {
        auto open = connections();
        return open.size() == 1 && open[0]["frames"].size() == 1 + count;
    }));
    auto events = ws_events();
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(events.at(1 + i), fmt::format(R"({{"kind":"message","data":"{{\"n\":{},\"type\":\"pushed\"}}"}})", i));
}

TEST_F(WsCommands, AnApplicationNotInUseParksTheLinkUntilItIsBack)
{
    start_signed_in();
    EXPECT_EQ(answer_text("ws_connect"), "null");
    ASSERT_TRUE(wait_for_ws_events(1));

    EXPECT_EQ(answer_text("set_app_active", { { "active", false } }), "null");
    ASSERT_TRUE(wait_for_ws_events(2));
    EXPECT_EQ(ws_events()[1], R"({"kind":"close","code":1000,"reason":"disconnected"})");
    EXPECT_EQ(answer_text("ws_status"), "false");
    // Parked, a reconnect leaves the link down.
    EXPECT_EQ(answer_text("ws_reconnect"), "null");
    EXPECT_EQ(answer_text("ws_status"), "false");

    EXPECT_EQ(answer_text("set_app_active", { { "active", true } }), "null");
    ASSERT_TRUE(wait_for_ws_events(3));
    EXPECT_EQ(ws_events()[2], R"({"kind":"open"})");
    EXPECT_EQ(answer_text("ws_status"), "true");
    EXPECT_EQ(answer("set_app_active", {})["error"].is_string(), true);
}

TEST_F(WsCommands, APageThatFallsBehindIsToldOnceHowManyItLost)
{
    // The page takes its first message only once the whole burst is in.
    std::mutex gate_lock;
    std::condition_variable gate_changed;
    bool held = false;
    bool released = false;
    app.before_emit = [&](std::string_view name, nlohmann::ordered_json const& payload) {
        if (name != ws_event_name || payload["kind"] != "message")
            return;
        std::unique_lock lock(gate_lock);
        held = true;
        gate_changed.notify_all();
        gate_changed.wait(lock, [&] { return released; });
    };
    start_signed_in();
    auto client = *app.client();
    auto watcher = client.ws().subscribe_messages();
    EXPECT_EQ(answer_text("ws_connect"), "null");
    ASSERT_TRUE(wait_for_ws_events(1));

    MUST(service().control("POST", "ws/burst", json { { "count", 300 }, { "type", "burst" } }.dump()));
    // Every message of the burst is in the client's channel.
    for (;;) {
        auto waited = m_runtime->handle().block_on(watcher.recv());
        ASSERT_TRUE(waited);
        auto& received = *waited;
        if (received && received->value["seq"] == 299)
            break;
        ASSERT_TRUE(received || received.error().kind == BroadcastError::Kind::Lagged);
    }
    {
        std::unique_lock lock(gate_lock);
        ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
        released = true;
        gate_changed.notify_all();
    }
    ASSERT_TRUE(app.wait_for_events([](auto const& events) {
        return !events.empty() && events.back().payload.dump().find(R"(\"seq\":299)") != std::string::npos;
    }));

    uint64_t skipped = 0;
    int lagged = 0;
    std::vector<int> seqs;
    for (auto const& text : ws_events()) {
        auto event = json::parse(text);
        if (event["kind"] == "lagged") {
            ++lagged;
            skipped = event["skipped"];
            EXPECT_EQ(text, R"({"kind":"lagged","skipped":)" + std::to_string(skipped) + "}");
        } else if (event["kind"] == "message") {
            seqs.push_back(json::parse(event["data"].get<std::string>())["seq"]);
        }
    }
    EXPECT_EQ(lagged, 1);
    EXPECT_EQ(seqs.size() + skipped, 300u);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    // The channel keeps the newest 256 behind the page's first message.
    EXPECT_EQ(skipped, 43u);
}
