// The page's outgoing frames and the channel's event payloads.

#include "src/api/ws_commands.h"

#include <gtest/gtest.h>

using namespace tovix::session;
using nlohmann::json;

// An outcome that begins with a square bracket means the frame must be read; any other is the
// start of the expected error.
TEST(WsFrame, ReadsBothFormsAndRefusesWhatIsNotOneFrame)
{
    struct Case {
        std::string text;
        std::string outcome; // the frame as [type, ref, data], or the error's start
    };
    // The brackets are balanced, so nesting depth is the only reason to refuse the frame built
    // from them.
    std::string deep = std::string(130, '[') + std::string(130, ']');
    std::vector<Case> cases {
        { R"({"type":"chat","ref":"r1","data":{"b":[1,2.5],"a":"x"}})", R"(["chat","r1",{"a":"x","b":[1,2.5]}])" },
        { R"(["chat","r1",null])", R"(["chat","r1",null])" },
        { " {\"data\":true,\"other\":[{}],\"ref\":\"\",\"type\":\"t\"}\n", R"(["t","",true])" },
        { R"(["t","r",{"k":1,"k":2}])", R"(["t","r",{"k":2}])" },
        { R"({"type":"t","ref":"r"})", "missing field `data`" },
        { R"({"type":"t","type":"u","ref":"r","data":1})", "duplicate field `type`" },
        { R"(["t","r"])", "invalid length 2, expected struct OutgoingFrame with 3 elements" },
        { R"(["t","r",1,2])", "trailing characters" },
        { R"({"type":1,"ref":"r","data":1})", "invalid type: integer `1`, expected a string" },
        { R"("frame")", "invalid type: string \"frame\", expected struct OutgoingFrame" },
        { R"(["t","r",1] x)", "trailing characters" },
        { R"(["t","r",{"a":}])", "expected value" },
        { "[\"t\",\"r\"," + deep + "]", "recursion limit exceeded" },
        { "", "EOF while parsing a value" },
    };
    for (auto const& [text, outcome] : cases) {
        SCOPED_TRACE(text);
        auto frame = read_outgoing_frame(text);
        if (outcome.starts_with("[")) {
            ASSERT_TRUE(frame) << frame.error();
            // Rebuilding the frame as an array gives both input forms one text to compare. Object
            // keys come out sorted, so data sent as b, a is expected as a, b.
            EXPECT_EQ(json::array({ frame->type, frame->ref, frame->data }).dump(), outcome);
        } else {
            ASSERT_FALSE(frame);
            EXPECT_TRUE(frame.error().starts_with(outcome)) << frame.error();
        }
    }
}

TEST(WsFrame, EventPayloadsPutTheKindFirst)
{
    EXPECT_EQ(ws_open_event().dump(), R"({"kind":"open"})");
    EXPECT_EQ(ws_lagged_event(3).dump(), R"({"kind":"lagged","skipped":3})");
    EXPECT_EQ(ws_close_event().dump(), R"({"kind":"close","code":1000,"reason":"disconnected"})");
    // The message becomes text inside a string, so its newline is escaped twice and ends up as two
    // backslashes and an n, while é stays as it is. Its keys are sorted; the event's own keep the
    // order they were added in.
    auto message = json::parse(R"({"z":"\u00e9\n","a":[1,{"d":0,"c":-1.5}],"type":"t"})");
    EXPECT_EQ(ws_message_event(message).dump(), R"({"kind":"message","data":"{\"a\":[1,{\"c\":-1.5,\"d\":0}],\"type\":\"t\",\"z\":\"é\\n\"}"})");
}
