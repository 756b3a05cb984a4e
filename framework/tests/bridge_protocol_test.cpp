// The wire format's native half without a view: reading calls, writing
// answers, and the responder's exactly-once rule across threads.

#include "framework/bridge_protocol.h"
#include "framework/invocation.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace tovix;
using namespace tovix::framework;

TEST(CallMessage, ReadsCallsAndRefusesWhatIsNotOne)
{
    // Put in front of the rows that carry a proper key, so that a row without it, or with a number
    // as its key, fails for that reason alone.
    std::string const key = "\"key\":\"k\"";
    // Separates two kinds of failure. With call false the text is no call at all and there is
    // nothing to answer. With a body_error it is a call with an id, so the page can be told what
    // was wrong with its arguments. Ids run from 1 to 9007199254740991, which is 2^53 - 1, the
    // largest integer a JavaScript number holds without ambiguity; one more is refused.
    struct Case {
        std::string text;
        bool call;
        Json body;
        std::optional<std::string> body_error;
    } const cases[] = {
        { "{" + key + ",\"id\":7,\"cmd\":\"login\",\"args\":{\"email\":\"a@b.c\"}}", true, { { "email", "a@b.c" } }, {} },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\"}", true, Json::object(), {} },
        { "{" + key + ",\"id\":9007199254740991,\"cmd\":\"x\"}", true, Json::object(), {} },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\",\"args\":[1]}", true, Json::object(), "invalid args for command x: expected an object" },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\",\"args\":null}", true, Json::object(), "invalid args for command x: expected an object" },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\",\"bytes\":\"AAH/\"}", true, Json(), {} },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\",\"bytes\":\"AAH\"}", true, Json::object(), "invalid args for command x: expected base64 bytes" },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\",\"bytes\":\"AA==\",\"args\":{}}", true, Json::object(), "invalid args for command x: expected base64 bytes" },
        { "{" + key + ",\"id\":0,\"cmd\":\"x\"}", false, {}, {} },
        { "{" + key + ",\"id\":-3,\"cmd\":\"x\"}", false, {}, {} },
        { "{" + key + ",\"id\":1.5,\"cmd\":\"x\"}", false, {}, {} },
        { "{" + key + ",\"id\":\"1\",\"cmd\":\"x\"}", false, {}, {} },
        { "{" + key + ",\"id\":9007199254740992,\"cmd\":\"x\"}", false, {}, {} },
        { "{" + key + ",\"id\":1}", false, {}, {} },
        { "{" + key + ",\"id\":1,\"cmd\":5}", false, {}, {} },
        { "{\"id\":1,\"cmd\":\"x\"}", false, {}, {} },
        { "{\"key\":7,\"id\":1,\"cmd\":\"x\"}", false, {}, {} },
        { "[1]", false, {}, {} },
        { "abc", false, {}, {} },
        { "", false, {}, {} },
        { "{" + key + ",\"id\":1,\"cmd\":\"x\"", false, {}, {} },
    };
    for (auto const& c : cases) {
        auto call = parse_call_message(c.text);
        // Stops the test on a mismatch, because the checks below dereference call.
        ASSERT_EQ(call.has_value(), c.call) << c.text;
        if (!call)
            continue;
        EXPECT_EQ(call->key, "k");
        EXPECT_EQ(call->body_error, c.body_error) << c.text;
        // A null body in the table marks a raw byte call. "AAH/" is four base64 characters of six
        // bits, giving the three bytes 0, 1 and 255. Dropping the last character leaves an
        // incomplete group, which is why "AAH" is an error row.
        if (c.body.is_null()) {
            EXPECT_EQ(std::get<Bytes>(call->body), (Bytes { 0, 1, 255 })) << c.text;
        } else if (!c.body_error) {
            // The body is left unchecked when there is a body_error, as that row is about the
            // error text only.
            EXPECT_EQ(std::get<Json>(call->body), c.body) << c.text;
        }
    }
}

// Plugins and answers write JSON recursively: a message deeper than the
// limit is answered with an error instead of reaching them.
TEST(CallMessage, DeepMessagesAreAnsweredWithAnError)
{
    // nested(2) gives "[[]]", so the argument is exactly the number of levels added.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // objects(2) gives {"a":{"a":1}}; the innermost 1 is a plain value and adds no level.
    auto objects = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(levels, '}');
    };
    auto message = [](std::string const& rest) { return "{\"key\":\"k\",\"id\":3,\"cmd\":\"plugin:event|emit\"," + rest + "}"; };
    std::string const too_deep = "invalid args for command plugin:event|emit: nested deeper than 128 levels";
    // The last row mixes both kinds of nesting: the message, args and values take levels 1 to 3,
    // 64 arrays reach 67, and 62 objects reach 129, one too many. With objects(64) directly inside
    // values the depth is only 67. The "ignored" row shows that depth counts anywhere in the
    // message, not just under args.
    struct Case {
        std::string text;
        std::optional<std::string> body_error;
    } const cases[] = {
        // The message is level 1 and args level 2: 126 arrays reach level 128.
        { message("\"args\":{\"payload\":" + nested(126) + "}"), {} },
        { message("\"args\":{\"payload\":" + nested(127) + "}"), too_deep },
        { message("\"args\":{\"payload\":" + nested(70000) + "}"), too_deep },
        { message("\"ignored\":" + nested(100000) + ",\"args\":{}"), too_deep },
        { message("\"args\":{\"values\":[" + objects(64) + "]}"), {} },
        { message("\"args\":{\"values\":[" + std::string(64, '[') + objects(62) + std::string(64, ']') + "]}"), too_deep },
    };
    for (auto const& c : cases) {
        auto call = parse_call_message(c.text);
        // A message that is too deep must still parse as a call. Output on failure is cut to 80
        // characters, since some rows are well over 100000 long.
        ASSERT_TRUE(call.has_value()) << c.text.substr(0, 80);
        // The id has to survive the depth check, because the error answer is matched to the page's
        // promise by it.
        EXPECT_EQ(call->id, 3u);
        EXPECT_EQ(call->body_error, c.body_error) << c.text.substr(0, 80);
    }
}

// A page that cuts text by UTF-16 length can leave half an emoji, which
// JSON.stringify writes as a lone surrogate escape; the call still arrives.
TEST(CallMessage, LoneSurrogatesArriveAsReplacementCharacters)
{
    // The three UTF-8 bytes of U+FFFD.
    std::string const replacement = "\xEF\xBF\xBD";
    // The column escaped is JSON source and text is the UTF-8 expected from it. In the row with
    // two high surrogates before a low one, the first is replaced and the second still pairs up.
    // In the row with a doubled backslash the escape is of the backslash itself, so what follows
    // is ordinary text and must stay untouched.
    struct Case {
        std::string escaped;
        std::string text;
    } const cases[] = {
        { R"(cut \ud83d)", "cut " + replacement },
        { R"(\ud83d\ude00 whole)", "\xF0\x9F\x98\x80 whole" },
        { R"(\ude00 low first)", replacement + " low first" },
        { R"(\ud83d\ud83d\ude00)", replacement + "\xF0\x9F\x98\x80" },
        { R"(\uD83D\u0041)", replacement + "A" },
        { R"(\\ud83d)", R"(\ud83d)" },
        { R"(\"\ud83d)", "\"" + replacement },
        { R"(\u00e4)", "\xC3\xA4" },
    };
    for (auto const& c : cases) {
        auto call = parse_call_message(R"({"key":"k","id":1,"cmd":"ws_log_event","args":{"message":")" + c.escaped + R"("}})");
        ASSERT_TRUE(call.has_value()) << c.escaped;
        EXPECT_EQ(std::get<Json>(call->body)["message"], c.text) << c.escaped;
    }
    // In a key and in the command name as well.
    auto call = parse_call_message(R"({"key":"k","id":2,"cmd":"x\udc00","args":{"\ud83d":1}})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->cmd, "x" + replacement);
    // The replacement happens in object keys too, so the argument is found under the replaced
    // name.
    EXPECT_EQ(std::get<Json>(call->body), (Json { { replacement, 1 } }));
}

TEST(BridgeNames, ChannelReferencesAndPluginCommands)
{
    EXPECT_EQ(parse_channel_reference("__CHANNEL__:3"), 3u);
    // The largest 64-bit value still fits. The list below holds the number one above it, which
    // must be refused and not wrap round to 0.
    EXPECT_EQ(parse_channel_reference("__CHANNEL__:18446744073709551615"), UINT64_MAX);
    // Only the exact prefix followed by a plain decimal number from 1 up is a reference. Zero, a
    // leading zero, a sign, a space or trailing text make it an ordinary string.
    for (char const* bad : { "__CHANNEL__:", "__CHANNEL__:0", "__CHANNEL__:07", "__CHANNEL__:-1", "__CHANNEL__:+1", "__CHANNEL__:1x", "__CHANNEL__: 1", "__CHANNEL__:18446744073709551616", "__channel__:1", "3" })
        EXPECT_FALSE(parse_channel_reference(bad)) << bad;

    auto split = split_plugin_command("plugin:hotswap|hotswap_check");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->plugin, "hotswap");
    EXPECT_EQ(split->command, "hotswap_check");
    // The split is at the first bar, and later bars stay in the command.
    auto odd = split_plugin_command("plugin:a|b|c");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->plugin, "a");
    EXPECT_EQ(odd->command, "b|c");
    // Both the prefix and the bar are needed: one of these lacks the bar, the other the prefix.
    EXPECT_FALSE(split_plugin_command("plugin:nobar"));
    EXPECT_FALSE(split_plugin_command("login"));
}

TEST(NativeToPage, ScriptsCarryOneMessageAndSurviveBadText)
{
    // The generated script offers the message to __TOVIX_INTERNALS__ first, and passes it to
    // __TOVIX_BRIDGE__ only when the first is absent or its receive returns something false. With
    // neither object present it does nothing.
    std::string const receive = "(function (m) { var i = window.__TOVIX_INTERNALS__, b = window.__TOVIX_BRIDGE__; if (!(i && i.receive(m)) && b) b.receive(m); })(";
    // The comparison is on exact text, so it also fixes the alphabetical order in which the keys
    // are written.
    EXPECT_EQ(receive_script(ok_message(7, { { "a", 1 } })), receive + "{\"id\":7,\"kind\":\"ok\",\"value\":{\"a\":1}})");
    // Invalid UTF-8 in an answer becomes U+FFFD rather than losing the answer.
    EXPECT_EQ(receive_script(error_message(2, std::string("bad \xff"))), receive + "{\"error\":\"bad \xef\xbf\xbd\",\"id\":2,\"kind\":\"error\"})");
    // The bytes 0, 1, 2 fill one base64 group, "AAEC". The single byte 255 left over needs two
    // padding characters, "/w==".
    EXPECT_EQ(inline_bytes_message(3, { 0, 1, 2, 255 }), (Json { { "kind", "bytes" }, { "id", 3 }, { "base64", "AAEC/w==" } }));
    EXPECT_EQ(channel_message(3, 0, "m"), (Json { { "kind", "channel" }, { "channel", 3 }, { "index", 0 }, { "message", "m" } }));

    std::string const key = random_key();
    // 32 lowercase hex digits, which hold 128 bits. Hex also needs no escaping when the key is
    // placed between quotes in the script.
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random_key(), key);
    EXPECT_NE(transport_script(key).find("var key = \"" + key + "\""), std::string::npos);
}

namespace {

// Writes down as text which of the sink's methods was called and with what, so the order and
// number of answers can be compared in one go. The vector is read without the lock, which is sound
// only after the threads that answer have been joined.
struct RecordingSink final : framework::detail::AnswerSink {
    std::mutex mutex;
    std::vector<std::string> answers;
    void note(std::string what)
    {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(what));
    }
    void resolve(Json value) override { note("ok " + value.dump()); }
    void resolve_bytes(Bytes bytes) override { note("bytes " + std::to_string(bytes.size())); }
    void reject(Json error) override { note("error " + error.dump()); }
    void dropped() override { note("dropped"); }
};

}

TEST(Responder, AnswersOnceFromAnyThreadAndReportsADrop)
{
    auto sink = std::make_shared<RecordingSink>();
    {
        Responder first(sink);
        // A moved-from responder counts as answered. Otherwise its destructor would report a drop
        // although the duty to answer has passed to the new owner.
        Responder moved = std::move(first);
        EXPECT_TRUE(first.answered());
        EXPECT_FALSE(moved.answered());
        // The lambda is mutable because resolve consumes the responder. Joining here puts "ok 1"
        // first in the list before any drop can be noted.
        std::thread([r = std::move(moved)]() mutable { std::move(r).resolve(1); }).join();
        // Never answered: dropped, once.
        Responder unanswered(sink);
        // This one has a duty of its own. Assigning over it drops that duty at once, and the one
        // moved in is dropped when the scope ends, which gives the two "dropped" entries. The
        // moved-from responder adds none.
        Responder replaced(sink);
        replaced = std::move(unanswered);
    }
    EXPECT_EQ(sink->answers, (std::vector<std::string> { "ok 1", "dropped", "dropped" }));

    Invocation call { .command = "c", .full_command = "plugin:p|c", .body = Bytes { 1 }, .webview_label = "main", .origin = CallOrigin::Local, .responder = Responder(sink), .call_text = {}, .open_channel = {} };
    EXPECT_TRUE(call.has_raw_body());
    // For a raw byte body args() gives an empty object instead of failing, so a handler may ask
    // for named arguments without first checking the kind of body.
    EXPECT_EQ(call.args(), Json::object());
    // There is no argument called onProgress in a byte body, so no channel is found.
    EXPECT_FALSE(call.channel("onProgress"));
    // Consumes the whole invocation, since answering uses up its responder.
    std::move(call).reject_not_found();
    // The text names the short command "c", not the full "plugin:p|c".
    EXPECT_EQ(sink->answers.back(), "error \"Command c not found\"");
}
