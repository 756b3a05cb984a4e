// The command bridge through a real WebKit view: calls, answers, channels,
// events and refusals, with the page half written from docs/bridge.md.

#include "framework/app_core.h"
#include "framework/tests/test_app.h"

#include <atomic>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

using namespace tovix;
using namespace tovix::framework;
using tovix::framework::testing::TestApp;
using tovix::framework::testing::harness_page;

namespace {

// Fills a buffer with a repeatable pattern. Multiplying by 7 alone would repeat after 256 bytes;
// adding i / 251 shifts later blocks, so a lost or swapped block changes the contents. For i = 251
// the value is 1757 + 1 = 1758, which masks to 222.
Bytes pattern_bytes(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// The page's summary() of a byte answer.
Json summary(Bytes const& bytes)
{
    // Up to 16 bytes are listed in full so a failure is readable; longer answers shrink to a
    // length and a checksum.
    if (bytes.size() <= 16)
        return { { "bytes", bytes } };
    // Unsigned 32-bit arithmetic wraps on overflow, and the page has to compute the same wrapped
    // sum for the two to match. The bytes 1, 2, 3 give 1, then 33, then 1026.
    std::uint32_t sum = 0;
    // Multiplying before adding makes the sum depend on the order of the bytes and not just on
    // which bytes are there.
    for (auto b : bytes)
        sum = sum * 31 + b;
    return { { "length", bytes.size() }, { "sum", sum } };
}

}

TEST(BridgeInView, CallsSettleThePagePromiseWithValuesBytesAndErrors)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    // A joinable std::thread must not be destroyed, so workers started in the handler are handed
    // to the test app and not kept as locals.
    std::vector<std::thread>& threads = t.threads;
    // Picks the way of answering by command name. The responder is moved out of the call for an
    // answer, so once one branch has used it the call must not be answered again.
    builder.set_invoke_handler([&threads](Invocation call) {
        if (call.command == "echo")
            return std::move(call.responder).resolve({ { "args", call.args() }, { "label", call.webview_label } });
        if (call.command == "ordered") {
            // The insertion order, zeta before alpha, must survive to the page, where Object.keys
            // reports it. A JSON type that sorts its keys would turn it round.
            OrderedJson record = OrderedJson::object();
            record["zeta"] = 1;
            record["alpha"] = 2;
            return std::move(call.responder).resolve_ordered(std::move(record));
        }
        if (call.command == "small_bytes")
            return std::move(call.responder).resolve_bytes({ 0, 1, 2, 255 });
        // A missing size counts as 0, which gives an empty buffer.
        if (call.command == "big_bytes")
            return std::move(call.responder).resolve_bytes(pattern_bytes(std::size_t(call.args().value("size", 0))));
        // An error may be any JSON value, so the page's promise is rejected with this object and
        // not just with a string.
        if (call.command == "fail")
            return std::move(call.responder).reject({ { "kind", "Http" }, { "message", "down" } });
        // The bytes come back as an array of numbers, which shows what the page's Uint8Array
        // became on the way in. An empty one must still count as a raw body.
        if (call.command == "raw")
            return std::move(call.responder).resolve(call.has_raw_body() ? Json(std::get<Bytes>(call.body)) : Json("not raw"));
        if (call.command == "later") {
            // Answered from another thread.
            threads.emplace_back([responder = std::move(call.responder)]() mutable { std::move(responder).resolve("from a worker"); });
            return;
        }
        // Returning without touching the responder destroys it together with the call, and that is
        // what sends the "dropped without an answer" error.
        if (call.command == "drop")
            return;
        // Unwinding destroys the call as well, so a handler that throws looks to the page just
        // like one that forgot to answer. The exception text does not reach the page.
        if (call.command == "throw")
            throw std::runtime_error("handler bug");
        // Reached for names no branch above knows, including plugin commands when no plugin takes
        // them.
        std::move(call).reject_not_found();
    });
    t.build(std::move(builder));

    // In expected, "ok" holds the value the promise was fulfilled with and "err" the one it was
    // rejected with. The byte sizes include 65536 and 65537 so that the page sees no difference on
    // either side of 64 KiB. In the cut text, slice(0, 6) keeps five letters and spaces plus the
    // first half of the emoji, hence the single U+FFFD at the end.
    struct Case {
        char const* call;
        Json expected;
    } const cases[] = {
        { "invoke('echo', { a: [1, 'x'], n: null })", { { "ok", { { "args", { { "a", { 1, "x" } }, { "n", nullptr } } }, { "label", "main" } } } } },
        { "invoke('echo')", { { "ok", { { "args", Json::object() }, { "label", "main" } } } } },
        { "invoke('ordered').then(Object.keys)", { { "ok", { "zeta", "alpha" } } } },
        { "invoke('small_bytes')", { { "ok", { { "bytes", { 0, 1, 2, 255 } } } } } },
        { "invoke('big_bytes', { size: 65536 })", { { "ok", summary(pattern_bytes(65536)) } } },
        { "invoke('big_bytes', { size: 65537 })", { { "ok", summary(pattern_bytes(65537)) } } },
        { "invoke('big_bytes', { size: 3000000 })", { { "ok", summary(pattern_bytes(3000000)) } } },
        { "invoke('big_bytes', { size: 0 })", { { "ok", Json { { "bytes", Json::array() } } } } },
        { "invoke('fail')", { { "err", { { "kind", "Http" }, { "message", "down" } } } } },
        { "invoke('raw', new Uint8Array([9, 0, 200]))", { { "ok", { 9, 0, 200 } } } },
        { "invoke('raw', new Uint8Array([]))", { { "ok", Json::array() } } },
        { "invoke('later')", { { "ok", "from a worker" } } },
        { "invoke('nope')", { { "err", "Command nope not found" } } },
        { "invoke('drop')", { { "err", "Command drop was dropped without an answer" } } },
        { "invoke('throw')", { { "err", "Command throw was dropped without an answer" } } },
        { "invoke('echo', [1, 2])", { { "err", "invalid args for command echo: expected an object" } } },
        // Text cut inside an emoji still arrives; too deep a value is answered.
        { "invoke('echo', { text: 'chat \\u{1F600}'.slice(0, 6) }).then(r => r.args.text)", { { "ok", "chat \xEF\xBF\xBD" } } },
        { "invoke('echo', { deep: JSON.parse('['.repeat(200) + ']'.repeat(200)) })", { { "err", "invalid args for command echo: nested deeper than 128 levels" } } },
        // With no access check nothing refuses them; no plugin serves them.
        { "invoke('plugin:nobody|x')", { { "err", "Command x not found" } } },
        { "invoke('plugin:broken')", { { "err", "Command plugin:broken not found" } } },
    };
    // The script text is the body of an async function, so it can await the call before returning
    // the settled result.
    for (auto const& c : cases)
        EXPECT_EQ(t.js(std::string("return await settle(") + c.call + ")"), c.expected) << c.call;
}

TEST(BridgeInView, PageScriptsComeInOrderInTheTopFrameOnly)
{
    TestApp t;
    // What each frame saw at document start, before any page script.
    t.pages["/index.html"] = harness_page("<iframe id=\"same\" src=\"/frame.html\"></iframe>");
    // The frame runs its script while it loads and leaves the findings on its parent. It can reach
    // the parent because both pages come from the same origin.
    t.pages["/frame.html"] = "<!doctype html><script>parent.frameSaw = { ipc: typeof window.ipc, transport: typeof window.__TOVIX_IPC__, plugin: window.pluginSaw === undefined ? 'none' : 'ran' };</script>";
    AppBuilder builder(t.settings(), {});
    // By reading ipc and the transport, the plugin's script records whether both were already
    // there when it ran.
    ASSERT_TRUE(builder.add_plugin({ .name = "probe", .handler = {}, .page_script = "window.pluginSaw = { ipc: typeof window.ipc, transport: typeof window.__TOVIX_IPC__ };", .setup = {} }));
    // Records "object" only if the plugin's script ran before this one; the other way round it
    // would be "undefined".
    builder.add_page_script("window.pageScriptSaw = typeof window.pluginSaw;");
    t.build(std::move(builder));
    // The frame loads on its own schedule, so its findings are awaited before anything is
    // compared.
    ASSERT_TRUE(t.spin_until([&] { return t.js("return window.frameSaw !== undefined") == true; }));

    // Two objects here mean that the transport was installed before the plugin's script.
    EXPECT_EQ(t.js("return window.pluginSaw"), (Json { { "ipc", "object" }, { "transport", "object" } }));
    EXPECT_EQ(t.js("return window.pageScriptSaw"), "object");
    // Neither the transport nor the plugin's script ran in the frame, even though it has the same
    // origin as the page.
    EXPECT_EQ(t.js("return window.frameSaw"), (Json { { "ipc", "undefined" }, { "transport", "undefined" }, { "plugin", "none" } }));
    // The ipc object is the fixed script's: frozen, not replaceable, posting to "ipc".
    EXPECT_EQ(t.js(R"(
        const d = Object.getOwnPropertyDescriptor(window, 'ipc');
        window.ipc = 1; delete window.ipc;
        const t = Object.getOwnPropertyDescriptor(window, '__TOVIX_IPC__');
        return [d.writable, d.configurable, Object.isFrozen(window.ipc), String(window.ipc.postMessage), t.writable, Object.isFrozen(window.__TOVIX_IPC__)];)"),
        (Json { false, false, true, "function(x) { window.webkit.messageHandlers['ipc'].postMessage(x) }", false, true }));
}

TEST(BridgeInView, ChannelMessagesFromAWorkerArriveInOrderAndEventsReachThePage)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    std::vector<std::thread>& threads = t.threads;
    builder.set_invoke_handler([&threads](Invocation call) {
        // The argument holds the string '__CHANNEL__:5', and the lookup by argument name turns it
        // into a channel with id 5.
        auto channel = call.channel("onProgress");
        if (!channel)
            return std::move(call.responder).reject("no channel");
        // The channel is copied and the responder moved, so the worker owns what it uses and does
        // not depend on the call, which ends when the handler returns.
        threads.emplace_back([channel = *channel, responder = std::move(call.responder)]() mutable {
            for (int i = 0; i < 1000; ++i)
                channel.send({ { "n", i } });
            // Sent after the last message, and used by the page only to check the id.
            std::move(responder).resolve(channel.id());
        });
    });
    auto& app = t.build(std::move(builder));

    // The receiver for channel 5 is set up before the command is invoked, so no early message can
    // arrive without one. The page then polls until it has 1000 messages, so it does not rely on
    // the answer coming after the last of them.
    Json const got = t.js(R"(
        const seen = channel(5);
        const answer = await invoke('stream', { onProgress: '__CHANNEL__:5' });
        while (seen.length < 1000) await new Promise(r => setTimeout(r, 10));
        return { answer, seen: seen.map(m => m.n) };)");
    Json expected = Json::array();
    for (int i = 0; i < 1000; ++i)
        expected.push_back(i);
    EXPECT_EQ(got["answer"], 5);
    // Comparing the whole list catches lost, doubled and reordered messages alike.
    EXPECT_EQ(got["seen"], expected);

    // The handle is copied into the thread. Joining only means that emit has returned, not that
    // the page has the event, so the check below polls for it.
    std::thread([handle = app.handle()] { handle.emit("auth:banned", { { "reason", "profile" } }); }).join();
    EXPECT_EQ(t.js("while (!events.length) await new Promise(r => setTimeout(r, 10)); return events;"),
        (Json::array({ { { "event", "auth:banned" }, { "payload", { { "reason", "profile" } } } } })));
}

TEST(BridgeInView, PluginCommandsPassTheAccessCheckToTheirPlugin)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    // Filled by the plugin's setup and the application's setup, to show which runs first.
    std::vector<std::string> order;
    // A list of what the access check was asked, which also shows the requests that never got as
    // far as the check.
    std::vector<std::string> checked;
    ASSERT_TRUE(builder.add_plugin({
        .name = "hotswap",
        .handler = [](Invocation call) {
            if (call.command == "missing")
                return std::move(call).reject_not_found();
            // Sends back what the plugin sees: the command without its prefix, the full name and
            // the label of the calling view.
            std::move(call.responder).resolve({ call.command, call.full_command, call.webview_label });
        },
        .page_script = {},
        .setup = [&order](AppHandle&) -> Result<> { order.push_back("plugin"); return {}; },
    }));
    builder.set_access_check([&checked](AccessRequest const& request) {
        // The parts are copied into a string of their own, since the list is read long after the
        // request is gone.
        checked.push_back(std::string(request.webview_label) + " " + std::string(request.plugin) + " " + std::string(request.command));
        return request.command != "secret";
    });
    builder.set_setup([&order](AppHandle& app) -> Result<> {
        // Asking for the window inside setup shows whether it exists by then, and setup code may
        // depend on that.
        order.push_back(app.gtk_window("main") ? "setup with window" : "setup without window");
        return {};
    });
    t.build(std::move(builder));

    // Plugins are set up first and the application's setup follows with its window in place. Both
    // have run by the time build returns.
    EXPECT_EQ(order, (std::vector<std::string> { "plugin", "setup with window" }));
    EXPECT_EQ(t.js("return await settle(invoke('plugin:hotswap|hotswap_check', { a: 1 }))"), (Json { { "ok", { "hotswap_check", "plugin:hotswap|hotswap_check", "main" } } }));
    // A refusal names the full command, while "not found" below names only the short one.
    EXPECT_EQ(t.js("return await settle(invoke('plugin:hotswap|secret'))"), (Json { { "err", "Command plugin:hotswap|secret not allowed by ACL" } }));
    EXPECT_EQ(t.js("return await settle(invoke('plugin:hotswap|missing'))"), (Json { { "err", "Command missing not found" } }));
    // No table names a plugin command without its command part.
    EXPECT_EQ(t.js("return await settle(invoke('plugin:hotswap'))"), (Json { { "err", "Command plugin:hotswap not allowed by ACL" } }));
    // Granted, but no plugin of that name is registered.
    EXPECT_EQ(t.js("return await settle(invoke('plugin:menu|new'))"), (Json { { "err", "Command new not found" } }));
    // The bare 'plugin:hotswap' is missing here: it was refused without asking the check. The
    // "menu" entry is present, so the check comes before the search for a plugin of that name.
    EXPECT_EQ(checked, (std::vector<std::string> { "main hotswap hotswap_check", "main hotswap secret", "main hotswap missing", "main menu new" }));
}

namespace {

// Serves the "outside" scheme: a page and a frame of another origin.
void serve_outside(AppHandle const&, SchemeContext, webview::SchemeRequest request, webview::SchemeResponder responder)
{
    webview::SchemeResponse response;
    response.headers.add("content-type", "text/html");
    std::string body;
    // The frame posts three messages of the right shape with no key, a made-up key and an empty
    // key. Its 'posted' message goes out last, so by the time the parent hears it the posts have
    // been made.
    if (request.path == "/frame.html") {
        // Posts straight to the handler every frame can reach, without a key
        // and with a made-up one, then tells the parent.
        body = "<script>"
               "const h = window.webkit.messageHandlers.ipc;"
               "h.postMessage(JSON.stringify({ id: 1, cmd: 'count' }));"
               "h.postMessage(JSON.stringify({ key: '0123456789abcdef0123456789abcdef', id: 2, cmd: 'count' }));"
               "h.postMessage(JSON.stringify({ key: '', id: 3, cmd: 'count' }));"
               "parent.postMessage('posted', '*');"
               "</script>";
    } else {
        body = "<script>window.ready = true;</script>";
    }
    // The response owns a copy of the text, because body ends with this function.
    response.owned_body.assign(body.begin(), body.end());
    std::move(responder).respond(std::move(response));
}

}

TEST(BridgeInView, FramesOutsidePagesAndOldKeysGetNoCommands)
{
    TestApp t;
    // The listener is placed before the frame in the page, so the frame's 'posted' message cannot
    // arrive before somebody listens.
    t.pages["/index.html"] = harness_page(
        "<script>window.addEventListener('message', e => { if (e.data === 'posted') window.framePosted = true; });</script>"
        "<iframe src=\"outside://elsewhere/frame.html\"></iframe>");
    AppBuilder builder(t.settings(), {});
    ASSERT_TRUE(builder.register_async_scheme("outside", serve_outside));
    // The evidence for the whole test. Whenever a command reaches the handler the count goes up
    // and is sent back, so the number a real call receives tells whether any of the forged ones
    // got through before it.
    std::atomic<int> count { 0 };
    builder.set_invoke_handler([&count](Invocation call) { std::move(call.responder).resolve(++count); });
    auto& app = t.build(std::move(builder));
    // Reads the key afresh on each use, because it changes when the view moves to another
    // document.
    auto key = [&] { return app.handle().core()->find_window("main")->current_key; };

    // Waits until the frame has posted its messages. The real call that follows must then be
    // answered with 1, which leaves no room for one of those having counted.
    ASSERT_TRUE(t.spin_until([&] { return t.js("return window.framePosted === true") == true; }));
    // Forged in the top frame too; then a real call, answered after them.
    EXPECT_EQ(t.js("window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ key: 'ffffffffffffffffffffffffffffffff', id: 9, cmd: 'count' }));"
                   "return await invoke('count');"),
        1);

    // An outside page in the top frame has no transport, and even the view's
    // own key does not make its messages count.
    std::string const app_key = key();
    // Guards the checks below: with an empty key the later refusals would prove nothing about a
    // real one.
    EXPECT_EQ(app_key.size(), 32u);
    // Any path but /frame.html gets the plain page, which posts nothing by itself.
    t.navigate("outside://elsewhere/page.html");
    EXPECT_EQ(t.js("return typeof window.__TOVIX_IPC__"), "undefined");
    // Sends two calls: one with the key the view holds now and one with the key of the page
    // before. Neither may raise the count, which shows when the next real call gets 2.
    t.js("const h = window.webkit.messageHandlers.ipc;"
         "h.postMessage(JSON.stringify({ key: '" + key() + "', id: 1, cmd: 'count' }));"
         "h.postMessage(JSON.stringify({ key: '" + app_key + "', id: 2, cmd: 'count' }));");
    // Nor does it hear events, even with a receiver of its own.
    t.js("window.__TOVIX_BRIDGE__ = { receive(m) { window.heard = m; } }; return null;");
    app.handle().emit("auth:session-ok", "secret");
    // Runs the main loop until nothing is pending. Without this the check for silence could pass
    // merely because the event had not been delivered yet.
    while (g_main_context_iteration(nullptr, FALSE)) { }
    EXPECT_EQ(t.js("return window.heard === undefined"), true);

    // Back on an own page: a new key, the old one refused.
    t.navigate("tovix://localhost/index.html");
    EXPECT_NE(key(), app_key);
    // The old key is posted first and the real call second. An answer of 2 means that this post
    // and the two from the outside page were all refused.
    EXPECT_EQ(t.js("window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ key: '" + app_key + "', id: 1, cmd: 'count' }));"
                   "return await invoke('count');"),
        2);

    // Page script that patches what a post could go through sees no key: the
    // transport took its own references before any page script ran.
    auto seen = t.js(R"(
        const handler = window.webkit.messageHandlers.ipc;
        const proto = Object.getPrototypeOf(handler);
        const saved = [proto.postMessage, Reflect.apply, String.prototype.slice, JSON.stringify, Function.prototype.call];
        const seen = [];
        const note = (x) => { try { seen.push(String(x)); } catch (e) {} };
        proto.postMessage = function (x) { note(x); return saved[0].call(this, x); };
        Reflect.apply = function (f, self, args) { note(self); for (const a of args) note(a); return saved[1](f, self, args); };
        String.prototype.slice = function (...args) { note(this); return saved[2].apply(this, args); };
        JSON.stringify = function (...args) { const text = saved[3](...args); note(text); return text; };
        Object.defineProperty(Object.prototype, 'key', { set(v) { note(v); }, configurable: true });
        let answer;
        try {
            answer = await invoke('count');
        } finally {
            [proto.postMessage, Reflect.apply, String.prototype.slice, JSON.stringify] = saved;
            delete Object.prototype.key;
        }
        return { answer, seen: seen.join('|') };)");
    // The call has to work while the page's replacements are in place; 3 is the next count after
    // the 2 above.
    EXPECT_EQ(seen["answer"], 3) << seen;
    // The list holds what passed through the patched functions, plus values assigned to a property
    // named key, which the setter on Object.prototype catches. The current key must appear nowhere
    // in it.
    EXPECT_EQ(seen["seen"].get<std::string>().find(key()), std::string::npos) << seen;
}

TEST(BridgeInView, AnswersForAnEarlierDocumentNeverReachTheNextOne)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    // Keeps the responders so the test decides when, and in which order, the two calls are
    // answered.
    std::vector<Responder> held;
    builder.set_invoke_handler([&held](Invocation call) { held.push_back(std::move(call.responder)); });
    t.build(std::move(builder));

    // The promise is not awaited, since nothing answers it until later and the script would never
    // return.
    t.js("invoke('hold'); return null;");
    // The call must have reached the handler before the view moves on, or there would be no old
    // responder to answer.
    ASSERT_TRUE(t.spin_until([&] { return held.size() == 1; }));
    t.navigate("");
    // Call 1 of the new document, while call 1 of the old one is answered first.
    t.js("window.answer = settle(invoke('hold')); return null;");
    ASSERT_TRUE(t.spin_until([&] { return held.size() == 2; }));
    // The stale answer goes first on purpose. A promise settles once, so if this one were
    // delivered to the new document by its id, "stale" would win and the comparison below would
    // fail.
    std::move(held[0]).resolve("stale");
    std::move(held[1]).resolve("fresh");
    EXPECT_EQ(t.js("return await window.answer"), (Json { { "ok", "fresh" } }));
}

TEST(BridgeInView, AsyncSchemeAnswerFinishedOnAWorkerArrivesWithHeadersAndBody)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    std::vector<std::thread>& threads = t.threads;
    // Written in the scheme handler and not in the worker it starts, so the workers do not touch
    // it.
    std::vector<std::string> labels;
    ASSERT_TRUE(builder.register_async_scheme("asset", [&threads, &labels](AppHandle const&, SchemeContext context, webview::SchemeRequest request, webview::SchemeResponder responder) {
        labels.push_back(context.webview_label + " " + request.path);
        // The path is copied and the responder moved into the worker, as the handler returns
        // before the response is built.
        threads.emplace_back([path = request.path, responder = std::move(responder)]() mutable {
            webview::SchemeResponse response;
            std::string body;
            if (path == "/page.html") {
                response.headers.add("content-type", "text/html");
                body = "<script>window.ready = true;</script>";
            } else {
                // A status other than the usual 200, so the check below shows that the given one
                // is carried over.
                response.status = 201;
                response.headers.add("content-type", "text/plain");
                // Adding a name twice keeps both values and does not replace the first; fetch
                // shows them joined as "one, two".
                response.headers.add("x-part", "one");
                response.headers.add("x-part", "two");
                body = "made on a worker";
            }
            response.owned_body.assign(body.begin(), body.end());
            std::move(responder).respond(std::move(response));
        });
    }));
    // A second registration of the name is refused, and so is the app's own scheme. Both refusals
    // leave the first handler in use, as the requests below show.
    EXPECT_FALSE(builder.register_async_scheme("asset", {}));
    EXPECT_FALSE(builder.register_async_scheme("tovix", {}));
    t.build(std::move(builder));

    // The page itself comes from the asset scheme, so the fetch that follows stays within one
    // origin and cross-origin rules play no part.
    t.navigate("asset://media/page.html");
    EXPECT_EQ(t.js("const r = await fetch('asset://media/data');"
                   "return [r.status, r.headers.get('content-type'), r.headers.get('x-part'), await r.text()];"),
        (Json { 201, "text/plain", "one, two", "made on a worker" }));
    // The loading of the page and the fetch both reach the handler, and both carry the label of
    // the view that asked.
    EXPECT_EQ(labels, (std::vector<std::string> { "main /page.html", "main /data" }));
}

TEST(BridgeInView, ScriptsEvaluatedBeforeTheFirstCommitRunInOrderAfterIt)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppBuilder builder(t.settings(), {});
    builder.set_setup([](AppHandle& app) -> Result<> {
        // No page has committed yet: both wait, in this order.
        app.evaluate_script("main", "window.order = (window.order || []).concat('first')");
        // Waiting for the thread fixes the order: 'second' is handed over only after 'first',
        // although it comes from another thread.
        std::thread([app] { app.evaluate_script("main", "window.order = (window.order || []).concat('second')"); }).join();
        return {};
    });
    auto& app = t.build(std::move(builder));
    // Uses window.order without a fallback, so it would fail on an undefined value if it ran
    // before the two scripts from setup.
    app.handle().evaluate_script("main", "window.order = window.order.concat('after')");
    // Waits for three entries because evaluate_script does not report back when its script has
    // run.
    EXPECT_EQ(t.js("while (window.order.length < 3) await new Promise(r => setTimeout(r, 10)); return window.order;"), (Json { "first", "second", "after" }));
}

TEST(AppInView, WorkHopsToTheMainThreadAndRunEndsWhenTheMainWindowCloses)
{
    TestApp t;
    t.pages["/index.html"] = harness_page();
    AppSettings settings = t.settings();
    WindowSettings second;
    second.label = "second";
    // Hidden, as the test only needs the window to exist and to be closed.
    second.visible = false;
    settings.windows.push_back(second);
    auto& app = t.build(AppBuilder(std::move(settings), {}));
    AppHandle handle = app.handle();
    // Reuses the settings of a window that already exists, so the label is the reason for the
    // refusal.
    auto again = handle.create_window(second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "a window labelled second already exists");
    // A label without a window gives false, so the caller learns that no view was found.
    EXPECT_FALSE(handle.with_webview("nobody", [](WebKitWebView*) { }));

    std::thread::id const main = std::this_thread::get_id();
    // Appended to only by work that runs on the main thread, so it needs no lock.
    std::vector<std::string> seen;
    std::thread([&] {
        // The main thread is blocked in join while this runs. Neither call may therefore wait for
        // its work to be done, or both threads would stand still; true from with_webview cannot
        // mean that the callback has finished.
        handle.run_on_main([&] { seen.push_back(std::this_thread::get_id() == main ? "main" : "worker"); });
        EXPECT_TRUE(handle.with_webview("second", [&](WebKitWebView* view) { seen.push_back(view ? "view" : "no view"); }));
    }).join();
    // Turning the main loop here is what lets the queued work run.
    ASSERT_TRUE(t.spin_until([&] { return seen.size() == 2; }));
    // The order of the entries also shows that work handed over from one thread runs in the order
    // it was given.
    EXPECT_EQ(seen, (std::vector<std::string> { "main", "view" }));

    // Closing another window leaves the loop running; closing the main one ends it.
    g_idle_add([](gpointer data) -> gboolean {
        // A plain pointer to the local handle is passed, which holds because run returns before
        // the handle goes out of scope.
        auto* h = static_cast<AppHandle*>(data);
        gtk_widget_destroy(GTK_WIDGET(h->gtk_window("second")));
        // The second closing is queued from inside the first callback, so the loop has to go on
        // after the other window is gone. Had that closing ended the loop, the main window would
        // still be there and the lookup after run would find it.
        g_idle_add([](gpointer data) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(static_cast<AppHandle*>(data)->gtk_window("main")));
            return G_SOURCE_REMOVE;
        }, data);
        return G_SOURCE_REMOVE;
    }, &handle);
    // Blocks until the main window is closed and returns 0 for an ordinary end.
    EXPECT_EQ(app.run(), 0);
    // Closed windows are no longer found by their label, so the handle gives null and not a
    // pointer to a destroyed widget.
    EXPECT_EQ(handle.gtk_window("main"), nullptr);
    EXPECT_EQ(handle.gtk_window("second"), nullptr);
}

TEST(WindowInView, TheTopFrameStaysOnTheProgramsPagesAndOutsideAddressesGoToTheOpener)
{
    TestApp t;
    t.pages["/index.html"] = harness_page("<a id=\"out\" href=\"https://elsewhere.invalid/link\">out</a>");
    t.pages["/second.html"] = harness_page();
    auto settings = t.settings();
    // Addresses outside the program are turned into a call of this plugin command, with the
    // address in its url argument.
    settings.outside_address_command = "plugin:opener|open_url";
    AppBuilder builder(std::move(settings), {});
    std::vector<std::string> opened;
    PluginRegistration opener;
    opener.name = "opener";
    opener.handler = [&opened](Invocation call) {
        // Keeps the short command name next to the address, so the check below covers which
        // command was called as well as what it was given.
        opened.push_back(call.command + " " + call.args().value("url", ""));
        std::move(call.responder).resolve(nullptr);
    };
    ASSERT_TRUE(builder.add_plugin(std::move(opener)));
    builder.set_invoke_handler([](Invocation call) {
        // Only 'ping' gets a real text, which proves that the page can still call commands after a
        // refused navigation.
        std::move(call.responder).resolve(call.command == "ping" ? Json("answered") : Json(nullptr));
    });
    ASSERT_TRUE(builder.register_async_scheme("outside", serve_outside));
    t.build(std::move(builder));
    auto uri = [&] { return std::string(webkit_web_view_get_uri(t.view())); };
    // A property on window is lost when a new document is loaded, so finding it later proves that
    // the page was never replaced.
    t.js("window.marker = 1; return null;");

    struct Case {
        char const* what;
        char const* script;
        char const* url;
    };
    // The four ways out are a click, a script that sets the location, window.open and an address
    // that is not a web page. The web hosts end in .invalid, a name reserved so that it never
    // resolves, so the test needs no network.
    Case const cases[] = {
        { "a link clicked", "document.getElementById('out').click()", "https://elsewhere.invalid/link" },
        { "the top frame sent by script", "location.href = 'http://elsewhere.invalid:8089/top?q=1'", "http://elsewhere.invalid:8089/top?q=1" },
        { "a window opened", "window.windowOpened = window.open('https://elsewhere.invalid/window')", "https://elsewhere.invalid/window" },
        { "a mail address", "location.href = 'mailto:pat@example.test'", "mailto:pat@example.test" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row, so a leftover from the row before cannot satisfy the wait.
        opened.clear();
        t.js(std::string(c.script) + "; return null;");
        // Waits for two things: the opener has been called, and the view is no longer loading, so
        // that its address is not read in the middle of a navigation.
        ASSERT_TRUE(t.spin_until([&] { return !opened.empty() && !webkit_web_view_is_loading(t.view()); }));
        // Compares the whole list, so an address that was opened twice fails as well.
        EXPECT_EQ(opened, (std::vector<std::string> { std::string("open_url ") + c.url }));
        // The same document, still answering commands.
        EXPECT_EQ(uri(), "tovix://localhost/index.html");
        EXPECT_EQ(t.js("return [window.marker, await invoke('ping')]"), (Json { 1, "answered" }));
    }
    // window.open gave the page null, so the script holds no window object for the address that
    // went to the opener.
    EXPECT_EQ(t.js("return window.windowOpened"), nullptr);

    // A frame of the page shows another origin where it is; nothing is opened.
    opened.clear();
    // The listener is added before the frame, so its message cannot be missed. The address has the
    // same foreign scheme a top frame would not be allowed to move to here.
    t.js("window.addEventListener('message', e => { if (e.data === 'posted') window.framePosted = true; });"
         "const frame = document.createElement('iframe');"
         "frame.src = 'outside://elsewhere/frame.html';"
         "document.body.appendChild(frame); return null;");
    ASSERT_TRUE(t.spin_until([&] { return t.js("return window.framePosted === true") == true; }));
    // By now the frame's own script has run, so an empty list means its address was loaded in
    // place and not passed to the opener.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(uri(), "tovix://localhost/index.html");

    // The program's own pages load as before.
    t.wait_for_load([&] { t.js("location.href = '/second.html'; return null;"); });
    // A relative address on the program's own scheme does move the top frame, so the rule holds
    // back only addresses from outside.
    EXPECT_EQ(uri(), "tovix://localhost/second.html");
    EXPECT_TRUE(opened.empty());
}
