/*
 * Runs NotificationPlugin against a real session bus, with FakeNotificationServer in the place of
 * the desktop. Each test builds the message text of a page's call, passes it to invoke and checks
 * the answer, and where it matters also what the server recorded. The bus must have no other
 * notification service, because a server in these tests has to own the name and one case needs the
 * name to be free. Servers live in narrow scopes so that the name is given up before the next one
 * asks for it.
 */
#include <gtest/gtest.h>

#include "fake_notification_server.h"
#include "notifications/notification_plugin.h"

using namespace tovix::notifications;
using Call = FakeNotificationServer::NotifyCall;

namespace {

// The test binary is the running program whose name the desktop sees.
constexpr char const* s_program = "notifications_tests";

// Passing std::nullopt as the product leaves an untitled notification with an empty summary, which
// one case below relies on. The options set the time-out and the bus address for the failure
// cases.
NotificationPlugin make_plugin(std::optional<std::string> product = "Tovix", DesktopNotifier::Options options = {})
{
    return NotificationPlugin({ program_file_name(), std::move(product) }, std::make_shared<DesktopNotifier>(std::move(options)));
}

// Calls `command` as the bridge hands a page's call over: the message text
// with the arguments as the page wrote them (none when `args` is empty).
std::string call_text(std::string_view command, std::string_view args)
{
    // The raw string stops after the bar, so the command and its closing quote are added by hand:
    // "notify" with "{}" gives "cmd":"plugin:notification|notify","args":{} at the end. Neither
    // value is escaped, so both must already be fit for JSON.
    std::string text = R"({"key":"k","id":1,"cmd":"plugin:notification|)" + std::string(command) + "\"";
    if (!args.empty())
        text += R"(,"args":)" + std::string(args);
    return text + "}";
}

// There are two layers to an answer: an empty optional means the command isn't served, while an
// error inside it means it was served and failed. This unwraps the first and leaves the second to
// the test.
NotificationPlugin::Answer must_invoke(NotificationPlugin const& plugin, std::string_view command, std::string_view args)
{
    auto answer = plugin.invoke(command, call_text(command, args));
    // ASSERT macros need a void function, so the failure is only recorded here and a null answer
    // lets the test go on.
    if (!answer)
        ADD_FAILURE() << command << " was not served";
    return answer.value_or(NotificationPlugin::Answer(nullptr));
}

}

TEST(NotificationPlugin, NotifySendsTheDesktopCall)
{
    // The rows below expect this name as the app name and, where no icon is given, as the icon.
    // Checking it first makes a renamed test binary show up as one clear failure.
    ASSERT_EQ(program_file_name(), s_program);
    struct Case {
        char const* options;
        std::optional<std::string> product;
        Call expected;
    };
    // The expected calls follow the member order of NotifyCall, ending in hints and time-out. The
    // sound is written with inner quotes because the server stores hints as GVariant text. The
    // last row is the positional form, with the title third and the body fourth.
    Case const cases[] = {
        { R"({"title":"Hi","body":"x"})", "Tovix", { s_program, 0, s_program, "Hi", "x", {}, {}, -1 } },
        // No title: the product name; an empty title stays empty.
        { R"({"body":"x"})", "Tovix", { s_program, 0, s_program, "Tovix", "x", {}, {}, -1 } },
        { R"({"title":""})", "Tovix", { s_program, 0, s_program, "", "", {}, {}, -1 } },
        { R"({})", std::nullopt, { s_program, 0, s_program, "", "", {}, {}, -1 } },
        // Icon and sound reach the desktop; the page's id and the other fields do not.
        { R"({"id":42,"title":"Hi","icon":"chat","sound":"message","silent":true,"group":"g","extra":{"a":1}})", "Tovix",
            { s_program, 0, "chat", "Hi", "", {}, { { "sound-name", "'message'" } }, -1 } },
        { R"([1,null,"Hi","x",null,null,null,null,null,false,null,[],null,null,null])", "Tovix",
            { s_program, 0, s_program, "Hi", "x", {}, {}, -1 } },
    };
    for (auto const& c : cases) {
        // A new server for each row, so calls[0] belongs to that row. It offers "body" without
        // markup, so the text is expected to arrive unchanged.
        FakeNotificationServer server({ "body" });
        auto plugin = make_plugin(c.product);
        auto answer = must_invoke(plugin, "notify", std::string(R"({"options":)") + c.options + "}");
        ASSERT_TRUE(answer.has_value()) << c.options << ": " << answer.error();
        EXPECT_EQ(*answer, nullptr);
        auto calls = server.notify_calls();
        ASSERT_EQ(calls.size(), 1u) << c.options;
        auto const& call = calls[0];
        EXPECT_EQ(call.app_name, c.expected.app_name) << c.options;
        // Zero even for the row whose page id is 42: the page's id must not make the desktop
        // replace another notification.
        EXPECT_EQ(call.replaces_id, 0u) << c.options;
        EXPECT_EQ(call.app_icon, c.expected.app_icon) << c.options;
        EXPECT_EQ(call.summary, c.expected.summary) << c.options;
        EXPECT_EQ(call.body, c.expected.body) << c.options;
        EXPECT_TRUE(call.actions.empty()) << c.options;
        EXPECT_EQ(call.hints, c.expected.hints) << c.options;
        EXPECT_EQ(call.expire_timeout, -1) << c.options;
    }
}

TEST(NotificationPlugin, BodyIsEscapedOnlyForMarkupServices)
{
    // The same arguments go to two services that differ only in their capabilities, so a
    // difference in the body comes from "body-markup" alone.
    std::string args = R"({"options":{"title":"<b>Sam</b>","body":"<a href=\"https://x.test\">tap</a> & <img src=x>"}})";
    {
        FakeNotificationServer server({ "body", "body-markup" });
        // Each block uses a new plugin, so nothing learnt from one server can carry over to the
        // other.
        ASSERT_TRUE(must_invoke(make_plugin(), "notify", args).has_value());
        auto calls = server.notify_calls();
        ASSERT_EQ(calls.size(), 1u);
        // <, > and & are replaced while the double quotes stay. The summary keeps its tags even
        // here, as escaping is for the body.
        EXPECT_EQ(calls[0].body, "&lt;a href=\"https://x.test\"&gt;tap&lt;/a&gt; &amp; &lt;img src=x&gt;");
        EXPECT_EQ(calls[0].summary, "<b>Sam</b>");
    }
    {
        FakeNotificationServer server({ "body" });
        ASSERT_TRUE(must_invoke(make_plugin(), "notify", args).has_value());
        auto calls = server.notify_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].body, "<a href=\"https://x.test\">tap</a> & <img src=x>");
    }
}

TEST(NotificationPlugin, UnreadableOptionsShowNothing)
{
    // One server serves the whole table; the check after the loop then covers each row at once.
    FakeNotificationServer server;
    auto plugin = make_plugin();
    struct Case {
        char const* args;
        char const* error;
    };
    // The first three rows have an `options` value that can't be read, and the last two have none.
    // An array of arguments has no keys, so it gets the same message as an object without
    // `options`.
    Case const cases[] = {
        { R"({"options":{"title":5}})", "invalid args `options` for command `notify`: invalid type: integer `5`, expected a string" },
        { R"({"options":{"title":"a","title":"b"}})", "invalid args `options` for command `notify`: duplicate field `title`" },
        { R"({"options":null})", "invalid args `options` for command `notify`: invalid type: null, expected struct NotificationData" },
        { R"({"title":"Hi"})", "invalid args `options` for command `notify`: command notify missing required key options" },
        { R"([])", "invalid args `options` for command `notify`: command notify missing required key options" },
    };
    for (auto const& c : cases) {
        auto answer = must_invoke(plugin, "notify", c.args);
        ASSERT_FALSE(answer.has_value()) << c.args;
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(server.notify_calls().empty());
}

TEST(NotificationPlugin, DisplayFailures)
{
    std::string args = R"({"options":{"title":"Hi"}})";
    {
        // Nobody owns the service name on this bus.
        auto answer = must_invoke(make_plugin(), "notify", args);
        // This block comes before the first server is made. A service on the bus that owns the
        // name, or could be started for it, would make the call succeed and fail the test.
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("failed to show notification: org.freedesktop.DBus.Error.ServiceUnknown")) << answer.error();
    }
    {
        FakeNotificationServer server({}, FakeNotificationServer::Reply::Error);
        auto answer = must_invoke(make_plugin(), "notify", args);
        ASSERT_FALSE(answer.has_value());
        // The text is made of the D-Bus error name and message exactly as method_call_cb sends
        // them, so the two have to change together.
        EXPECT_EQ(answer.error(), "failed to show notification: org.freedesktop.Notifications.Error.Refused: too many notifications");
    }
    {
        // A service that never answers holds the caller only until the time-out.
        FakeNotificationServer server({}, FakeNotificationServer::Reply::Silence);
        // 200 ms keeps the test short, as the whole time-out is spent waiting.
        auto answer = must_invoke(make_plugin("Tovix", { std::chrono::milliseconds(200), "" }), "notify", args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "failed to show notification: Timeout was reached");
        // Shows that the call did go out and that only the answer was missing.
        EXPECT_EQ(server.notify_calls().size(), 1u);
    }
    {
        // Here the bus itself can't be reached. Only the prefix is compared, since the rest is
        // worded by the library and the system.
        auto answer = must_invoke(make_plugin("Tovix", { std::chrono::seconds(5), "unix:path=/nonexistent/tovix-bus" }), "notify", args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("failed to show notification: ")) << answer.error();
    }
    {
        // D-Bus strings cannot carry NUL: refused rather than cut short.
        FakeNotificationServer server;
        auto answer = must_invoke(make_plugin(), "notify", R"({"options":{"title":"a\u0000b"}})");
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().starts_with("failed to show notification: ")) << answer.error();
        EXPECT_TRUE(server.notify_calls().empty());
    }
}

TEST(NotificationPlugin, FixedAnswersAndUnservedCommands)
{
    FakeNotificationServer server;
    auto plugin = make_plugin();
    // One notification is shown first, so the empty get_active lists below are given although
    // something was sent. It is also the single call counted at the end.
    ASSERT_TRUE(must_invoke(plugin, "notify", R"({"options":{}})").has_value());
    EXPECT_EQ(must_invoke(plugin, "get_active", "{}"), nlohmann::json::array());
    // With an empty string call_text leaves out "args" altogether, and the command must accept
    // that too.
    EXPECT_EQ(must_invoke(plugin, "get_active", ""), nlohmann::json::array());
    EXPECT_EQ(must_invoke(plugin, "remove_active", R"({"notifications":[]})"), nullptr);
    // A null tag and an unknown key next to the list are both accepted. The calls below show that
    // each entry needs an `id`, while `tag` can be left out.
    EXPECT_EQ(must_invoke(plugin, "remove_active", R"({"notifications":[{"id":3,"tag":null}],"other":1})"), nullptr);
    EXPECT_EQ(must_invoke(plugin, "remove_active", "{}").error(),
        "invalid args `notifications` for command `remove_active`: command remove_active missing required key notifications");
    EXPECT_EQ(must_invoke(plugin, "remove_active", R"({"notifications":[{"tag":"t"}]})").error(),
        "invalid args `notifications` for command `remove_active`: missing field `id`");
    EXPECT_EQ(must_invoke(plugin, "remove_active", R"({"notifications":[{"id":1}]})"), NotificationPlugin::Answer(nullptr));
    EXPECT_EQ(must_invoke(plugin, "remove_active", "[]").error(),
        "invalid args `notifications` for command `remove_active`: command remove_active missing required key notifications");
    EXPECT_EQ(must_invoke(plugin, "request_permission", "{}"), "granted");
    EXPECT_EQ(must_invoke(plugin, "is_permission_granted", "{}"), true);
    // has_value here asks the outer layer, so these must be unserved and not merely failing.
    // "Notify" and "notify " show that the name is matched exactly, with case and spaces counting.
    for (auto command : { "show", "cancel", "batch", "register_listener", "permission_state", "Notify", "notify ", "" })
        EXPECT_FALSE(plugin.invoke(command, call_text(command, "{}")).has_value()) << command;
    // Still one: none of the other commands reached the desktop's Notify.
    EXPECT_EQ(server.notify_calls().size(), 1u);
}

TEST(NotificationPlugin, PageScriptIsFilledInForThisPlatform)
{
    auto script = NotificationPlugin::page_script();
    // The placeholder must be gone and its value filled in. As false is expected, this test holds
    // only for builds that don't target Windows.
    EXPECT_EQ(script.find("__TEMPLATE_windows__"), std::string::npos);
    EXPECT_NE(script.find("var onWindows = false;"), std::string::npos);
    // Ties the script to the command name that call_text also uses; if they drifted apart, the
    // page's notifications would go unserved.
    EXPECT_NE(script.find("plugin:notification|notify"), std::string::npos);
}
