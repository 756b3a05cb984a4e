// The shell's wiring through a real window and web view: page calls reach
// the dispatcher and its handlers, plugin calls meet the access table, the
// page sees the media flag before its own scripts, the main view's
// permission handler answers capture requests, and the updater's answers and
// events reach the page as sent.

#include "framework/tests/test_app.h"
#include "src/app/access_check.h"
#include "src/app/app_context.h"
#include "src/app/invoke_handler.h"
#include "src/app/permission_policy.h"
#include "src/app/program_plugins.h"
#include "src/lib/shell_registration.h"
#include "tests/fake-service/native/fake_service.h"
#include "tests/native/eventually.h"
#include "updater/tests/test_signing.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

namespace {

using tovix::framework::Json;
using tovix::framework::testing::TestApp;
using tovix::framework::testing::harness_page;
using tovix::test_support::eventually;

// Each test calls build() once, with the page body and updater state it needs, and then drives the
// page through script. Calls take the program's own path: invoke handler, access check, then
// dispatcher or plugin.
class ProgramView : public testing::Test {
protected:
    // The page must be in place before the application is built. The updater plugin is added only
    // when a state is passed, and the setup step configures the web view named "main" as the
    // program's main view.
    void build(std::string const& body = "", std::shared_ptr<tovix::updater::HotswapState> hotswap = nullptr)
    {
        m_app.pages["/index.html"] = harness_page(body);
        tovix::framework::AppBuilder builder(m_app.settings(), m_runtime->handle());
        ASSERT_TRUE(builder.add_plugin(tovix::app::media_proxy_page_plugin()));
        if (hotswap) {
            ASSERT_TRUE(builder.add_plugin(tovix::app::hotswap_plugin(hotswap, m_runtime->handle())));
        }
        auto registry = std::make_shared<tovix::CommandRegistry>();
        tovix::add_shell_commands(*registry, { .state = std::make_shared<tovix::AppState>(), .webview_version = [] { return std::optional<std::string>("2.50.6"); }, .log = nullptr });
        // An upload stand-in: progress on its channel, then the answer.
        registry->add_async("upload_staged_chat_video", [](tovix::CommandCall call) -> tovix::Task<tovix::CommandReply> {
            // The channel is looked up from the call's onProgress argument; without it the call is
            // rejected, not answered silently.
            auto progress = call.channel("onProgress");
            if (!progress)
                co_return tovix::fail(tovix::CommandJson("no channel"));
            // All three messages are sent before the answer, which lets the test expect the full
            // list as soon as its await returns.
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
                // WebKit's mock devices stand in for a microphone, so the capture test works on a
                // machine without one. Media streams must be enabled too, or the page could not
                // ask for capture.
                webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
                webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
                tovix::app::configure_main_view(view, "tovix://localhost");
            });
            return {};
        });
        m_app.build(std::move(builder));
    }

    // Wraps the outcome in an object, { ok: value } for a resolved call and { err: value } for a
    // rejected one, so a rejection is compared as a value and does not end the script.
    Json settle(std::string const& call) { return m_app.js("return await settle(" + call + ")"); }
    // The settled call as the page's JSON text, so key order shows.
    std::string settled_text(std::string const& call) { return m_app.js("return JSON.stringify(await settle(" + call + "))").get<std::string>(); }
    // The events the page received since the last look, as "<name> <payload JSON>".
    Json page_events()
    {
        return m_app.js("const seen = window.events.map(e => e.event + ' ' + JSON.stringify(e.payload)); window.events.length = 0; return seen;");
    }

    // Declared before the application so that it outlives it: members are destroyed in reverse
    // order, and the application is built with this runtime's handle.
    std::unique_ptr<tovix::Runtime> m_runtime { tovix::Runtime::create({ .workers = 2 }).value() };
    TestApp m_app;
};

// The table follows a call to each place where it can end: a handler's answer, an argument error,
// a handler's error, an unknown name, and the access table. The two messages for plugin calls
// differ on purpose: "not allowed by ACL" means the call never got past the check, while "Command
// new not found" means it passed and no plugin took it.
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
        { "invoke('plugin:fs')", { { "err", "Command plugin:fs not allowed by ACL" } } },
        // Granted to the page, but the program builds no menus.
        { "invoke('plugin:menu|new')", { { "err", "Command new not found" } } },
    };
    // Comparison is by JSON value here, so key order doesn't count; tests that care about order
    // use settled_text instead.
    for (auto const& c : cases)
        EXPECT_EQ(settle(c.call), c.expected) << c.call;

    // The values depend on the build, so only the presence of the keys is checked.
    auto server = settle("invoke('get_server_config')");
    ASSERT_TRUE(server.contains("ok")) << server.dump();
    EXPECT_TRUE(server["ok"].contains("apiBase"));
    EXPECT_TRUE(server["ok"].contains("fcm"));

    // The page registers channel 4 and passes it as the text '__CHANNEL__:4', which the native
    // side turns back into a channel. The list must hold 1, 2 and 3 in that order.
    EXPECT_EQ(m_app.js("const seen = channel(4); const answer = await invoke('upload_staged_chat_video', { onProgress: '__CHANNEL__:4' });"
                       "return { answer, seen };"),
        (Json { { "answer", "done" }, { "seen", { { { "sent", 1 } }, { { "sent", 2 } }, { { "sent", 3 } } } } }));
}

TEST_F(ProgramView, ThePageSeesTheMediaFlagBeforeItsOwnScripts)
{
    // The inline script stores what it sees while the page is being parsed. A flag set only after
    // loading would leave false here, even if a later look found it true.
    build("<script>window.flagAtParse = window.__QV_MEDIA_PROXY__ === true;</script>");
    EXPECT_EQ(m_app.js("return window.flagAtParse"), Json(true));
}

TEST_F(ProgramView, TheOwnPageGetsTheMicrophoneButNotTheScreen)
{
    build();
    EXPECT_EQ(m_app.js("const s = await navigator.mediaDevices.getUserMedia({ audio: true }); return s.getAudioTracks().length > 0"), Json(true));
    // The refusal's name is returned but not pinned down; the test only insists that the screen
    // was not granted.
    auto screen = m_app.js("try { await navigator.mediaDevices.getDisplayMedia({ video: true }); return 'granted'; } catch (e) { return e.name; }");
    EXPECT_NE(screen, Json("granted"));
}

TEST_F(ProgramView, TheOwnPageHasTheCodecAndRecorderInterfaces)
{
    build();
    // typeof gives "function" for a constructor that exists and "undefined" for one that doesn't,
    // so a missing interface shows by its position in the list.
    EXPECT_EQ(m_app.js("return [typeof VideoDecoder, typeof VideoEncoder, typeof AudioEncoder, typeof EncodedVideoChunk, typeof MediaRecorder].join(',')"),
        Json("function,function,function,function,function"));
}

}

namespace {

// Takes the updater plugin through configure, download and check without a reachable host. The
// calls build on each other: settings made by the early ones are read back from the state further
// down, so their order matters.
TEST_F(ProgramView, UpdaterCommandsAnswerAndEmitInTheirKeyOrder)
{
    tovix::updater::HotswapStateInit init;
    init.binary_version = "1.0.6";
    // Nothing listens there: the check fails after its first event.
    init.resolver.endpoint = "https://127.0.0.1:1/ota/{{channel}}/latest.json";
    init.live_dir = std::make_shared<tovix::updater::LiveDir>();
    // The test keeps its own reference to the state to inspect it and, at the end, to remove the
    // event sink.
    auto state = std::make_shared<tovix::updater::HotswapState>(std::move(init));
    build("", state);
    auto text = [&](std::string const& call) { return settled_text(call); };

    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_configure', {})"), R"x({"ok":null})x");
    // An explicit null is accepted just like a missing key.
    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_configure', { channel: null, endpoint: null })"), R"x({"ok":null})x");
    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_configure', { channel: 5 })"),
        R"x({"err":"invalid args `channel` for command `hotswap_configure`: invalid type: integer `5`, expected a string"})x");
    // The endpoint is refused but the channel of the same call stays: the state holds "beta"
    // afterwards.
    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_configure', { channel: 'beta', endpoint: 'http://u.test/x' })"),
        R"x({"err":"insecure URL rejected: http://u.test/x (set require_https = false to allow)"})x");
    // Two header calls in a row: the first sets A, the second passes null for A and sets B, and
    // only B is left in the state.
    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_configure', { headers: { A: '1' } })"), R"x({"ok":null})x");
    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_configure', { headers: { A: null, B: '2' } })"), R"x({"ok":null})x");

    // A download needs the result of an earlier check, and none has run yet.
    EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_download')"), R"x({"err":"no pending update — call check first"})x");
    // Commands run on the blocking pool hold the state only while they run
    // (the download's may still be letting go as the count is read, so the
    // count must not grow, not stay equal).
    auto holders = state.use_count();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(text("invoke('plugin:hotswap|hotswap_current_version')"),
            R"x({"ok":{"version":null,"sequence":0,"binary_version":"1.0.6","active":false}})x");
    // Waits, because a command may release its reference slightly after the page has its answer. A
    // count that stayed above the starting one would mean that commands keep the state alive.
    EXPECT_TRUE(eventually([&] { return state.use_count() <= holders; }));
    EXPECT_EQ(state->channel.get().value(), std::optional<std::string>("beta"));
    EXPECT_EQ(state->headers.get().value(), (tovix::updater::HeaderMap { { "B", "2" } }));

    auto failed = m_app.js("return await settle(invoke('plugin:hotswap|hotswap_check'))");
    // Only the prefix is fixed; the rest of the text comes from the failed connection and may
    // vary.
    EXPECT_TRUE(failed["err"].get<std::string>().starts_with("network error: ")) << failed.dump();
    auto events = page_events();
    // The failed check emits exactly two events, start and error. The second carries the same
    // network error as the rejection, and fields without a value are sent as null, not left out.
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[0], R"x(hotswap://lifecycle {"event":"check-start","version":null,"sequence":null,"error":null})x");
    EXPECT_TRUE(events[1].get<std::string>().starts_with(R"x(hotswap://lifecycle {"event":"check-error","version":null,"sequence":null,"error":"network error: )x")) << events.dump();
    // The sink holds the application, which holds the plugin and so the state.
    state->set_event_sink({});
}

// A download as the page sees it, from the fake update host: the lifecycle
// events around the progress payload, byte for byte, with and without an
// announced length, and the error event once every attempt failed.
TEST_F(ProgramView, DownloadEventsReachThePageAsSent)
{
    using namespace tovix::updater;
    namespace fixtures = tovix::updater::testing;
    // The service starts from a reset so that nothing seeded or scripted earlier can answer these
    // requests.
    auto service = tovix::testing::FakeService::from_fixture();
    ASSERT_TRUE(service) << service.error().message();
    ASSERT_TRUE(service->reset());
    // Before any client exists: the bundle client trusts the service's CA through it.
    setenv("SSL_CERT_FILE", service->ca_file().c_str(), 1);
    // sodium_init returns 0 the first time and 1 if the library was ready already; only a negative
    // value is a failure. It has to run before the test key is made and used for signing.
    ASSERT_GE(sodium_init(), 0);
    fixtures::TempDir temp;
    fixtures::TestKey key("KEYID-01");
    auto bundle = fixtures::make_bundle(temp, "f('index.html', b'<p>new</p>')");
    // The archive is binary and the seed is JSON, so it travels as base64.
    ASSERT_TRUE(service->seed({ { "ota", { { "bundles", { { "b.tar.gz", fixtures::base64(bundle) } } } } } }));

    HotswapStateInit init;
    init.binary_version = "1.0.6";
    // The matching half of the key that signs the bundle below; with another key the download
    // could not be verified.
    init.pubkey = key.public_text();
    init.base_dir = temp.path() / "store";
    init.live_dir = std::make_shared<LiveDir>();
    // No retries, so the 503 near the end is the download's final result at once.
    init.max_retries = 0;
    auto state = std::make_shared<HotswapState>(std::move(init));
    build("", state);
    // Puts a signed manifest straight into the state as the pending update, so a download can run
    // without a check before it. ASSERT_TRUE inside the lambda leaves only the lambda, not the
    // test.
    auto publish = [&](std::uint64_t sequence, std::string const& query) {
        ASSERT_TRUE(state->pending.set(fixtures::published_manifest(sequence, service->url("/ota/bundles/b.tar.gz" + query), key.sign(bundle))));
    };

    auto size = std::to_string(bundle.size());
    std::uint64_t sequence = 3;
    for (auto const& transfer : fixtures::s_bundle_transfers) {
        SCOPED_TRACE(transfer.query);
        publish(sequence, transfer.query);
        // The answer is the new version, made of the binary version and the sequence: the first
        // round, with sequence 3, gives "1.0.6-ota.3".
        EXPECT_EQ(settled_text("invoke('plugin:hotswap|hotswap_download')"), "{\"ok\":\"1.0.6-ota." + std::to_string(sequence) + "\"}");
        // One progress event covers the whole bundle: the received size is always known, the total
        // is null when the transfer announces no length. Since each look empties the page's list,
        // events of an earlier round can't satisfy this one.
        EXPECT_EQ(page_events(), (Json { fixtures::lifecycle_line("download-start", sequence),
                                     fixtures::progress_line(size, transfer.announces_length ? size : "null"),
                                     fixtures::lifecycle_line("download-complete", sequence) }));
        // Each round publishes a higher sequence than the one before.
        ++sequence;
    }

    publish(5, "");
    ASSERT_TRUE(service->script("GET /ota/bundles/b.tar.gz", Json { { "status", 503 } }));
    EXPECT_EQ(settled_text("invoke('plugin:hotswap|hotswap_download')"), R"x({"err":"HTTP 503: bundle download failed"})x");
    // The server's refusal leaves no progress event, just start and error, and the event's error
    // text equals the rejection.
    EXPECT_EQ(page_events(),
        (Json { fixtures::lifecycle_line("download-start", 5), fixtures::lifecycle_line("download-error", 5, "\"HTTP 503: bundle download failed\"") }));
    // The sink holds the application, which holds the plugin and so the state.
    state->set_event_sink({});
}

}
