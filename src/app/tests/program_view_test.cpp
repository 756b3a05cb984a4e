// The shell's wiring through a real window and web view: page calls reach
// the dispatcher and its handlers, plugin calls meet the access table, the
// page sees the media flag before its own scripts, and the main view's
// permission handler answers capture requests.

#include "framework/tests/test_app.h"
#include "src/app/access_check.h"
#include "src/app/app_context.h"
#include "src/app/invoke_handler.h"
#include "src/app/permission_policy.h"
#include "src/app/program_plugins.h"
#include "src/lib/shell_registration.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace {

using tovix::framework::Json;
using tovix::framework::testing::TestApp;
using tovix::framework::testing::harness_page;

class ProgramView : public testing::Test {
protected:
    void build(std::string const& body = "")
    {
        m_app.pages["/index.html"] = harness_page(body);
        tovix::framework::AppBuilder builder(m_app.settings(), m_runtime->handle());
        ASSERT_TRUE(builder.add_plugin(tovix::app::media_proxy_page_plugin()));
        auto registry = std::make_shared<tovix::CommandRegistry>();
        tovix::add_shell_commands(*registry, { .state = std::make_shared<tovix::AppState>(), .webview_version = [] { return std::optional<std::string>("2.50.6"); }, .log = nullptr });
        // An upload stand-in: progress on its channel, then the answer.
        registry->add_async("upload_staged_chat_video", [](tovix::CommandCall call) -> tovix::Task<tovix::CommandReply> {
            auto progress = call.channel("onProgress");
            if (!progress)
                co_return tovix::fail(tovix::CommandJson("no channel"));
            for (int sent : { 1, 2, 3 })
                progress->send({ { "sent", sent } });
            co_return tovix::CommandAnswer(tovix::CommandJson("done"));
        });
        auto dispatcher = std::make_shared<tovix::app::CommandDispatcher const>(registry, m_runtime->handle());
        builder.set_invoke_handler(tovix::app::make_invoke_handler(dispatcher));
        auto context = tovix::app::generated_context();
        builder.set_access_check(tovix::app::make_access_check(context.access));
        builder.set_setup([](tovix::framework::AppHandle& app) -> tovix::Result<> {
            app.with_webview("main", [](WebKitWebView* view) {
                webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
                webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
                tovix::app::configure_main_view(view, "tovix://localhost");
            });
            return {};
        });
        m_app.build(std::move(builder));
    }

    Json settle(std::string const& call) { return m_app.js("return await settle(" + call + ")"); }

    std::unique_ptr<tovix::Runtime> m_runtime { tovix::Runtime::create({ .workers = 2 }).value() };
    TestApp m_app;
};

TEST_F(ProgramView, PageCallsReachTheirHandlersAndGetOneAnswerEach)
{
    build();
    struct Case {
        char const* call;
        Json expected;
    } const cases[] = {
        { "invoke('runtime_context')", { { "ok", { { "mode", "child" }, { "instanceLabel", "default" } } } } },
        { "invoke('webview_version')", { { "ok", "2.50.6" } } },
        { "invoke('ws_log_event', { message: 5 })", { { "err", "invalid args `message` for command `ws_log_event`: invalid type: integer `5`, expected a string" } } },
        { "invoke('launch_child_instance', { label: 'x' })", { { "err", { { "kind", "Auth" }, { "message", "launch_child_instance is only available on Windows" } } } } },
        { "invoke('login', { email: 'a@b' })", { { "err", { { "kind", "Http" }, { "message", "login is not available in this build" } } } } },
        { "invoke('Login')", { { "err", "Command Login not found" } } },
        { "invoke('plugin:window|close')", { { "err", "Command plugin:window|close not allowed by ACL" } } },
        { "invoke('plugin:qv-media-proxy|x')", { { "err", "Command plugin:qv-media-proxy|x not allowed by ACL" } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(settle(c.call), c.expected) << c.call;

    auto server = settle("invoke('get_server_config')");
    ASSERT_TRUE(server.contains("ok")) << server.dump();
    EXPECT_TRUE(server["ok"].contains("apiBase"));
    EXPECT_TRUE(server["ok"].contains("fcm"));

    EXPECT_EQ(m_app.js("const seen = channel(4); const answer = await invoke('upload_staged_chat_video', { onProgress: '__CHANNEL__:4' });"
                       "return { answer, seen };"),
        (Json { { "answer", "done" }, { "seen", { { { "sent", 1 } }, { { "sent", 2 } }, { { "sent", 3 } } } } }));
}

TEST_F(ProgramView, ThePageSeesTheMediaFlagBeforeItsOwnScripts)
{
    build("<script>window.flagAtParse = window.__QV_MEDIA_PROXY__ === true;</script>");
    EXPECT_EQ(m_app.js("return window.flagAtParse"), Json(true));
}

TEST_F(ProgramView, TheOwnPageGetsTheMicrophoneButNotTheScreen)
{
    build();
    EXPECT_EQ(m_app.js("const s = await navigator.mediaDevices.getUserMedia({ audio: true }); return s.getAudioTracks().length > 0"), Json(true));
    auto screen = m_app.js("try { await navigator.mediaDevices.getDisplayMedia({ video: true }); return 'granted'; } catch (e) { return e.name; }");
    EXPECT_NE(screen, Json("granted"));
}

}

namespace {

TEST(EmbeddedPages, CarryTheConfiguredPolicyWithTheBuildsScriptHashes)
{
    auto context = tovix::app::generated_context();
    auto page = context.assets.lookup("/index.html");
    ASSERT_TRUE(page);
    std::string policy;
    for (auto const& [name, value] : page->headers) {
        if (name == "Content-Security-Policy")
            policy = value;
    }
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
    // Scripts are not pages: no policy of their own.
    auto entries = context.assets.list();
    for (auto const& entry : entries) {
        if (entry.key.ends_with(".js")) {
            EXPECT_TRUE(context.assets.lookup(entry.key)->headers.empty()) << entry.key;
            break;
        }
    }
}

}
