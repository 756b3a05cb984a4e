// The WebSocket task against the fake endpoint over real TLS. Back-off,
// pings and silence run on a virtual clock the tests move; the network runs
// in real time.

#include "tovix-api/src/ws/ws_task.h"

#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/json/strict_json.h"
#include "tovix-api/tests/fake_service_fixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace tovix::api;
using nlohmann::json;

namespace {

// Session port whose token and profile a test swaps on its own thread while the task reads them on
// the runtime's, so a mutex guards both. It starts out signed in as "tok-1" with profile "p1".
class TestSession final : public WsSessionPort {
public:
    explicit TestSession(std::string ws_url)
        : m_ws_url(std::move(ws_url))
    {
    }
    void set(std::optional<std::string> token, std::optional<std::string> profile)
    {
        // Both values change under one lock, yet a reader fetches them in separate calls and can
        // still pair an old token with a new profile.
        std::lock_guard lock(m_mutex);
        m_token = std::move(token);
        m_profile = std::move(profile);
    }
    tovix::Task<ApiResult<std::string>> token_for_opening() override
    {
        // One copy serves both the check and the return, so a sign-out in between cannot empty it.
        auto token = current_access_token();
        if (!token)
            co_return std::unexpected(ApiError::auth("not signed in"));
        co_return *token;
    }
    bool has_session() const override { return current_access_token().has_value(); }
    std::optional<std::string> current_access_token() const override
    {
        std::lock_guard lock(m_mutex);
        return m_token;
    }
    std::optional<std::string> profile_id() const override
    {
        std::lock_guard lock(m_mutex);
        return m_profile;
    }
    ApiResult<WsOpenSettings> open_settings(std::string const& token) const override
    {
        DeviceInfo device = default_device_info([] { return std::optional<std::string>("UTC"); });
        auto headers = standard_headers(device, "tovix1/1.0.0;0;Free;Linux;PC;unknown", "Bearer " + token, "[FREE]");
        if (!headers)
            return std::unexpected(headers.error());
        // WsConnection measures both limits on the real clock, so moving m_clock does not bring
        // them closer.
        return WsOpenSettings { .url = m_ws_url, .headers = *headers, .handshake_timeout = 10s, .send_timeout = 10s };
    }

private:
    std::string m_ws_url;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_token { "tok-1" };
    std::optional<std::string> m_profile { "p1" };
};

// Runs one ws_task and keeps the opposite end of each of its channels. What the first attempt must
// meet, such as a behaviour or a queued frame, has to be set before start().
class WsTaskTest : public test_support::ClockedServiceTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns from that function alone, so it is checked
        // here before m_service is used.
        ClockedServiceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(behave({}));
        m_session = std::make_shared<TestSession>(m_service->ws_url());
    }

    void TearDown() override
    {
        // The task's warn callback writes into this fixture, so its handle is dropped before the
        // base class tears down the rest.
        m_task.reset();
        ClockedServiceTest::TearDown();
        EXPECT_TRUE(behave({}));
    }

    bool behave(json behaviour) const
    {
        auto reply = m_service->control("POST", "ws/behaviour", behaviour.dump());
        // No reply and a status other than 200 both count as failure.
        return reply && reply->status == 200;
    }

    // Can run once per test, because it moves the command receiver out of the fixture.
    void start()
    {
        auto [messages_tx, messages_rx] = tovix::make_broadcast<WsMessage>(ws_message_capacity);
        // Subscribed before the task is spawned, so even the first message of the first connection
        // reaches the test.
        m_messages.emplace(messages_tx.subscribe());
        auto [status_tx, status_rx] = tovix::make_watch<bool>(false);
        m_status.emplace(status_rx);
        WsTaskStart start {
            .clock = &m_clock,
            .session = m_session,
            .session_changes = m_session_changes.subscribe(),
            .activity = m_activity.subscribe(),
            .messages = std::move(messages_tx),
            .status = std::move(status_tx),
            .commands = std::move(m_commands_rx),
            .warn = [this](std::string_view text) {
                // The task calls this from the runtime while the test thread reads the list.
                std::lock_guard lock(m_warnings_mutex);
                m_warnings.emplace_back(text);
            },
        };
        m_task.emplace(m_runtime->handle().spawn(ws_task(std::move(start))));
    }

    // Returns a copy, so the caller can index it while the task goes on adding warnings.
    std::vector<std::string> warnings()
    {
        std::lock_guard lock(m_warnings_mutex);
        return m_warnings;
    }

    // Real-time polls for what travels over loopback; nothing here waits
    // out a time-out of the code under test.
    template<typename Condition>
    void await(Condition condition, char const* what)
    {
        // Gives up after 1000 sleeps of 5 ms, about five seconds. The condition is evaluated once
        // more for the verdict, so it must bear being called repeatedly.
        for (int i = 0; i < 1000 && !condition(); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(condition()) << what;
    }

    // Blocks the test thread until something arrives. An ended channel and a lag report both
    // become nullopt; a test that must tell them apart reads m_messages itself.
    std::optional<WsMessage> next_message()
    {
        auto received = m_runtime->handle().block_on(m_messages->recv());
        if (!received || !*received)
            return std::nullopt;
        return std::move(**received);
    }

    // Each call asks the service afresh, so two calls in a row can show different states.
    json server_connections() const { return json::parse(m_service->control("GET", "ws/frames", "")->body)["connections"]; }

    // The default profile matches TestSession's, so the frame is sent; another one makes the task
    // report it instead. The channel exists from construction, so frames can be queued before
    // start().
    void queue(std::string ref, json data, std::optional<std::string> profile = "p1")
    {
        ASSERT_TRUE(m_commands_tx.try_send(WsQueuedFrame { OutgoingFrame { "chat", std::move(ref), std::move(data) }, std::move(profile) }));
    }

    std::shared_ptr<TestSession> m_session;
    tovix::WatchSender<std::optional<StoredSession>> m_session_changes = tovix::make_watch<std::optional<StoredSession>>(std::nullopt).first;
    tovix::WatchSender<bool> m_activity = tovix::make_watch<bool>(true).first;
    // Must stay ahead of the next two members: they are initialised in declaration order, one
    // referring to this pair and the other moving from it.
    std::pair<tovix::ChannelSender<WsQueuedFrame>, tovix::ChannelReceiver<WsQueuedFrame>> m_commands = tovix::make_channel<WsQueuedFrame>(ws_command_capacity);
    tovix::ChannelSender<WsQueuedFrame>& m_commands_tx = m_commands.first;
    tovix::ChannelReceiver<WsQueuedFrame> m_commands_rx = std::move(m_commands.second);
    std::optional<tovix::BroadcastReceiver<WsMessage>> m_messages;
    std::optional<tovix::WatchReceiver<bool>> m_status;
    std::mutex m_warnings_mutex;
    std::vector<std::string> m_warnings;
    std::optional<tovix::TaskHandle<void>> m_task;
};

}

// The delay doubles from 1s to 16s and then stays at 30s, where doubling would give 32s. Each of
// these handshakes succeeds, so the test also shows that a handshake alone does not reset the
// back-off.
TEST_F(WsTaskTest, ConnectionsClosedByTheServiceAreRetriedWithDoublingDelays)
{
    ASSERT_TRUE(behave({ { "closeAfterHandshake", true } }));
    start();
    std::vector<std::string> const delays { "1s", "2s", "4s", "8s", "16s", "30s", "30s" };
    std::vector<std::chrono::seconds> const waits { 1s, 2s, 4s, 8s, 16s, 30s, 30s };
    for (size_t i = 0; i < delays.size(); ++i) {
        await([&] { return warnings().size() > i; }, "a warning for the attempt");
        EXPECT_EQ(warnings()[i], "[ws] connection error: HTTP error: WS connection closed by server; retrying in " + delays[i]);
        // The warning can appear before the back-off timer is armed. Advancing too early would
        // leave the timer a full delay away from the new time, and the next warning would not
        // come.
        m_clock.wait_for_timers(1);
        m_clock.advance(waits[i]);
    }
}

TEST_F(WsTaskTest, AnAcceptedDeflateOfferIsWithdrawnForTheNextAttempts)
{
    // Scripts a single answer, which takes up the offer; the second attempt meets the service's
    // normal handshake. The answer also lacks Sec-WebSocket-Accept, so the expected warning
    // depends on the extension being checked before the library's own error.
    ASSERT_TRUE(m_service->script("GET /api/v1/ws",
        { { "status", 101 }, { "headers", { { "upgrade", "websocket" }, { "connection", "Upgrade" }, { "sec-websocket-extensions", "permessage-deflate" } } } }));
    start();
    await([&] { return !warnings().empty(); }, "the refused attempt");
    // The first "retrying" belongs to the connection's error text, the second to the task's
    // back-off.
    EXPECT_EQ(warnings()[0], "[ws] connection error: HTTP error: server negotiated permessage-deflate; retrying without the offer; retrying in 1s");
    m_clock.wait_for_timers(1);
    m_clock.advance(1s);
    await([&] { return m_status->borrow(); }, "connected");
    auto upgrades = *m_service->journal("path=/api/v1/ws");
    // Exactly two upgrades: the refused one and the one that connected without the offer.
    ASSERT_EQ(upgrades.size(), 2u);
    for (auto const& pair : upgrades[1]["headers"])
        EXPECT_NE(pair[0], "sec-websocket-extensions");
}

TEST_F(WsTaskTest, FramesGoOutInTheSortedEnvelopeAndTypedMessagesComeIn)
{
    // Queued before there is a connection, so it waits in the channel. The keys are out of order
    // at both levels and one value is null, to show that sorting goes all the way down and nulls
    // are kept.
    queue("r1", json::parse(R"({"b":1,"a":{"d":true,"c":null}})"));
    start();
    await([&] { return m_status->borrow(); }, "connected");
    await([&] { auto c = server_connections(); return !c.empty() && !c[0]["frames"].empty(); }, "the queued frame");
    EXPECT_EQ(server_connections()[0]["frames"][0]["text"], R"({"data":{"a":{"c":null,"d":true},"b":1},"ref":"r1","token":"tok-1","type":"chat"})");

    // The first three lack a usable type: no JSON, a number as type, no type at all. They must
    // vanish silently, since the next message read has to be the fourth.
    for (auto text : { "not json", R"({"type":5})", R"({"kind":"x"})", R"({"z":1,"type":"hello"})" })
        ASSERT_TRUE(m_service->control("POST", "ws/send", json { { "text", text } }.dump()));
    auto message = next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message_type, "hello");
    EXPECT_EQ(message->value.dump(), R"({"type":"hello","z":1})");

    // The pong has to carry the ping's payload back unchanged.
    ASSERT_TRUE(m_service->control("POST", "ws/ping", json { { "text", "payload-7" } }.dump()));
    await([&] { auto c = server_connections(); return !c.empty() && !c[0]["pongs"].empty(); }, "the pong");
    EXPECT_EQ(server_connections()[0]["pongs"][0], "payload-7");

    // A frame queued for another profile is reported, not sent.
    queue("r2", 1, "p2");
    // The report comes through the same broadcast as the service's messages, with the frame's own
    // ref to identify it.
    auto report = next_message();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->value.dump(), R"({"error":"the signed-in profile changed","ref":"r2","type":"ws_send_failed"})");
    // Still just r1. Counting after the report means the task has already decided about r2.
    EXPECT_EQ(server_connections()[0]["frames"].size(), 1u);
    EXPECT_TRUE(warnings().empty());
}

// Ticks fall at 10, 20, 30 and 40 seconds. At 30 the silence is within the limit and at 40 it is
// past it, so the warning says 40s rather than 35s.
TEST_F(WsTaskTest, ASilentServiceIsGivenUpAtTheFirstPingTickPast35Seconds)
{
    ASSERT_TRUE(behave({ { "silent", true } }));
    start();
    await([&] { return m_status->borrow(); }, "connected");
    for (int tick = 0; tick < 4; ++tick) {
        // Waiting for the timer before each step makes every advance hit one armed tick.
        m_clock.wait_for_timers(1);
        m_clock.advance(10s);
    }
    await([&] { return !warnings().empty(); }, "the silence");
    EXPECT_EQ(warnings()[0], "[ws] connection error: HTTP error: WS silent for 40s, reconnecting; retrying in 1s");
    EXPECT_FALSE(m_status->borrow());
}

TEST_F(WsTaskTest, SigningOutEndsQuietlyAndSigningInConnectsAtOnce)
{
    start();
    await([&] { return m_status->borrow(); }, "connected");
    // The port changes before the watch fires; the other way round, the woken task could still
    // read the old token.
    m_session->set(std::nullopt, std::nullopt);
    m_session_changes.send(std::nullopt);
    await([&] { return !m_status->borrow(); }, "disconnected");
    m_session->set("tok-2", "p1");
    // The stored session is empty, yet the task connects: the watch is a wake-up, and the token
    // comes from the port.
    m_session_changes.send(StoredSession {});
    await([&] { return m_status->borrow(); }, "connected again without a delay");
    // The clock is not moved in this test, so a reconnect that waited for a back-off would not
    // have happened at all.
    EXPECT_TRUE(warnings().empty());

    m_activity.send(false);
    await([&] { return !m_status->borrow(); }, "inactive");
    m_activity.send(true);
    await([&] { return m_status->borrow(); }, "active again");
    EXPECT_TRUE(warnings().empty());
    // One upgrade at the start, one after signing in again and one after becoming active again.
    EXPECT_EQ(m_service->journal("path=/api/v1/ws")->size(), 3u);
}

TEST_F(WsTaskTest, ASubscriberThatFallsBehindABurstIsToldHowManyItMissed)
{
    start();
    // The copy keeps its own read position and is left unread until the end, so the whole burst
    // piles up against it.
    auto laggard = *m_messages;
    await([&] { return m_status->borrow(); }, "connected");
    ASSERT_TRUE(m_service->control("POST", "ws/burst", json { { "count", 300 }, { "type", "burst" } }.dump()));
    // A reading subscriber sees them in order up to the last one (on a busy
    // machine it may fall behind too; then it is told, never given a gap).
    int last_seen = -1;
    while (last_seen < 299) {
        auto received = m_runtime->handle().block_on(m_messages->recv());
        ASSERT_TRUE(received);
        if (!*received) {
            ASSERT_EQ(received->error().kind, tovix::BroadcastError::Kind::Lagged);
            // A lag report stands for that many sequence numbers. With last_seen at 10 and 5
            // missed, 11 to 15 are gone and the next message must be 16.
            last_seen += static_cast<int>(received->error().missed);
            continue;
        }
        ASSERT_EQ((**received).value["seq"], last_seen + 1);
        last_seen = (**received).value["seq"].get<int>();
    }
    // The loop above ended at seq 299, so the whole burst has been broadcast and the laggard's
    // count is final.
    auto first = laggard.try_recv();
    ASSERT_TRUE(first && !first->has_value());
    EXPECT_EQ(first->error().kind, tovix::BroadcastError::Kind::Lagged);
    // Of 300 messages the channel keeps the newest 256, so seq 0 to 43 are lost and 44 is the
    // oldest left.
    EXPECT_EQ(first->error().missed, 44u);
    auto oldest_kept = laggard.try_recv();
    ASSERT_TRUE(oldest_kept && oldest_kept->has_value());
    EXPECT_EQ((*oldest_kept)->value["seq"], 44);
}

TEST_F(WsTaskTest, AMessageNestedTooDeepIsDroppedWithAWarningAndTheConnectionGoesOn)
{
    start();
    await([&] { return m_status->borrow(); }, "connected");
    // About a MiB of brackets: copied or written back recursively, it would overflow the stack.
    std::string deep = R"({"type":"deep","a":)" + std::string(500000, '[') + std::string(500000, ']') + "}";
    // The object is one level and the arrays are 127, which makes exactly 128, the deepest that
    // still passes.
    std::string limit = R"({"type":"limit","a":)" + std::string(127, '[') + std::string(127, ']') + "}";
    // The deep text goes first, so receiving "limit" shows both that it was dropped and that the
    // same connection went on reading.
    for (auto const& text : { deep, limit })
        ASSERT_TRUE(m_service->control("POST", "ws/send", json { { "text", text } }.dump()));
    auto message = next_message();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message_type, "limit");
    EXPECT_EQ(warnings(), (std::vector<std::string> { "[ws] message nested more than 128 levels deep dropped" }));
    EXPECT_TRUE(m_status->borrow());
    // Brackets inside a text are not nesting.
    EXPECT_FALSE(json_nesting_exceeds(R"(["\")" + std::string(200, '[') + R"("])"));
}
