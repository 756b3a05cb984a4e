// The notification plugin registered with the real framework: the page's
// replaced `Notification` in a real WebKit view reaches a fake notification
// service on the test's private session bus.

#include "fake_notification_server.h"
#include "framework/app_core.h"
#include "framework/tests/test_app.h"
#include "notifications/notification_registration.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

using namespace tovix;
using tovix::framework::Json;
using tovix::framework::testing::TestApp;
using tovix::framework::testing::harness_page;

TEST(NotificationInView, PageNotificationsReachTheDesktopService)
{
    FakeNotificationServer server({ "body" });
    auto runtime = std::move(*Runtime::create({ .workers = 2 }));
    TestApp t;
    // No page bundle: the permission question at document start is answered
    // through the framework's own caller.
    t.pages["/index.html"] = harness_page();
    framework::AppBuilder builder(t.settings(), runtime->handle());
    // As the program registers it.
    ASSERT_TRUE(builder.add_plugin(notifications::notification_plugin_registration()));
    auto& app = t.build(std::move(builder));

    EXPECT_TRUE(t.spin_until([&] { return t.js("return Notification.permission") == "granted"; }));
    EXPECT_EQ(t.js("try { Notification.permission = 'denied'; return 'set'; } catch (e) { return e.message; }"), "Readonly property");

    t.js("new Notification('Hi', { body: 'x' }); new Notification(undefined, { body: 'untitled' }); return null");
    EXPECT_TRUE(t.spin_until([&] { return server.notify_calls().size() == 2; }));
    auto calls = server.notify_calls();
    ASSERT_EQ(calls.size(), 2u);
    // Calls from the page may arrive in either order: they run on the blocking pool.
    std::map<std::string, std::string> shown;
    for (auto const& call : calls)
        shown[call.body] = call.summary;
    EXPECT_EQ(shown["x"], "Hi");
    // No title: the application's product name.
    EXPECT_EQ(shown["untitled"], "Tovix test");

    struct Case {
        char const* call;
        Json expected;
    } const cases[] = {
        { "invoke('plugin:notification|get_active')", { { "ok", Json::array() } } },
        { "invoke('plugin:notification|request_permission')", { { "ok", "granted" } } },
        { "invoke('plugin:notification|remove_active', { notifications: [{ id: 1, tag: 't' }] })", { { "ok", nullptr } } },
        { "invoke('plugin:notification|cancel')", { { "err", "Command cancel not found" } } },
        { "invoke('plugin:notification|notify', {})",
            { { "err", "invalid args `options` for command `notify`: command notify missing required key options" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(t.js(std::string("return await settle(") + c.call + ")"), c.expected) << c.call;

    // JSON.stringify never repeats a key, so the call is posted as text with
    // the document's key: the records see the page's own text.
    std::string const key = app.handle().core()->find_window("main")->current_key;
    std::string const text = R"({"key":")" + key
        + R"(","id":900,"cmd":"plugin:notification|notify","args":{"options":{"title":"a","title":"b"}}})";
    EXPECT_EQ(t.js("return await settle(new Promise((resolve, reject) => { pending.set(900, { resolve, reject });"
                   " window.ipc.postMessage(" + Json(text).dump() + "); }))"),
        (Json { { "err", "invalid args `options` for command `notify`: duplicate field `title`" } }));
    EXPECT_EQ(server.notify_calls().size(), 2u);
}
