#include "tovix-api/src/ws/ws_protocol.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using namespace tovix::api;

TEST(WsEnvelope, MembersSortedAndCompactWithNestedObjectsSortedToo)
{
    OutgoingFrame frame {
        .type = "chat:send",
        .ref = "r-1",
        .data = nlohmann::json::parse(R"({"b": 1, "a": {"z": [1, 2], "y": "é"}})"),
    };
    EXPECT_EQ(ws_envelope(frame, "jwt.a.b"),
        R"({"data":{"a":{"y":"é","z":[1,2]},"b":1},"ref":"r-1","token":"jwt.a.b","type":"chat:send"})");
}

TEST(WsEnvelope, NonObjectDataIsCopiedUnchanged)
{
    EXPECT_EQ(ws_envelope({ .type = "t", .ref = "", .data = nullptr }, "k"), R"({"data":null,"ref":"","token":"k","type":"t"})");
    EXPECT_EQ(ws_envelope({ .type = "t", .ref = "x", .data = "a\"b" }, "k"), R"({"data":"a\"b","ref":"x","token":"k","type":"t"})");
}

TEST(WsIncoming, OnlyJsonObjectsWithAStringTypeReachSubscribers)
{
    for (std::string_view dropped : { "not json", "{}", R"({"type":7})", R"({"type":null})", R"(["type"])", R"("type")", "" })
        EXPECT_FALSE(parse_ws_message(dropped)) << dropped;

    auto message = parse_ws_message(R"({"type":"notify","z":1,"a":2})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message_type, "notify");
    // Subscribers that write it back get compact JSON in name order.
    EXPECT_EQ(message->value.dump(), R"({"a":2,"type":"notify","z":1})");
}

TEST(WsRetryDelay, DoublesAfterEachWaitUpToThirtySecondsAndResets)
{
    RetryDelay delay;
    std::vector<std::string> waits;
    for (int i = 0; i < 8; ++i) {
        waits.push_back(whole_seconds_text(delay.current()));
        delay.after_wait();
    }
    EXPECT_EQ(waits, (std::vector<std::string> { "1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s" }));
    delay.reset();
    EXPECT_EQ(delay.current(), 1s);
}

TEST(WsSilence, MoreThanThirtyFiveSecondsEndsTheConnection)
{
    steady_clock::time_point seen {};
    EXPECT_FALSE(ws_silence_check(seen, seen + 35s));
    auto error = ws_silence_check(seen, seen + 36s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "HTTP error: WS silent for 36s, reconnecting");
    EXPECT_EQ(ws_silence_check(seen, seen + 35s + 250ms)->text(), "WS silent for 35.25s, reconnecting");
}

TEST(WsTexts, DurationsAndTheRetryWarning)
{
    EXPECT_EQ(duration_text(40s + 1ns), "40.000000001s");
    EXPECT_EQ(duration_text(0s), "0s");
    EXPECT_EQ(ws_retry_warning(ApiError::http("WS connection closed by server"), 16s),
        "[ws] connection error: HTTP error: WS connection closed by server; retrying in 16s");
}
