/*
 * Runs a real application on the default main context so that a test can script its WebKit view
 * and wait for the outcome. The constructor readies GTK, takes the main context and makes a
 * temporary directory. settings() describes an app that serves `pages`, and build() creates it and
 * waits for its first page. Waiting goes through spin_until(), which turns the main loop on the
 * test's own thread until a condition holds. build() has to come before handle(), view(), js() or
 * navigate(), because they dereference m_app.
 */
#include "framework/tests/test_app.h"

#include "framework/app_core.h"
#include "webview/scheme_responder.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovix::framework::testing {

// Replies find their call through `pending` by id, and a reply with an unknown id is dropped.
// Channel messages may arrive out of order: with `next` at 0, index 1 waits in `early`, then index
// 0 delivers both and leaves `next` at 2. An index below `next` is a repeat and is ignored, as is
// a channel not yet registered through window.channel. encode() works in pieces of 0x8000 bytes
// because apply() passes each byte as an argument and engines limit how many fit. `ready` is set
// last, so seeing it true means the functions above exist.
char const* const s_harness_script = R"JS(
const pending = new Map();
let nextId = 1;
const channels = new Map();
window.events = [];
function decode(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
function encode(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
window.__TOVIX_BRIDGE__ = Object.freeze({ receive(m) {
  if (m.kind === 'ok' || m.kind === 'bytes' || m.kind === 'error') {
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.kind === 'ok') call.resolve(m.value);
    else if (m.kind === 'error') call.reject(m.error);
    else if (typeof m.base64 === 'string') call.resolve(decode(m.base64));
    else fetch(m.url).then(r => { if (!r.ok) throw 'pick-up answered ' + r.status; return r.arrayBuffer(); })
      .then(b => call.resolve(new Uint8Array(b)), call.reject);
  } else if (m.kind === 'channel') {
    const c = channels.get(m.channel);
    if (!c || m.index < c.next) return;
    c.early.set(m.index, m.message);
    while (c.early.has(c.next)) { c.delivered.push(c.early.get(c.next)); c.early.delete(c.next); c.next++; }
  } else if (m.kind === 'event') {
    window.events.push({ event: m.event, payload: m.payload });
  }
} });
window.channel = function (id) { channels.set(id, { next: 0, early: new Map(), delivered: [] }); return channels.get(id).delivered; };
window.invoke = function (cmd, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.__TOVIX_IPC__.post(args instanceof Uint8Array ? { id, cmd, bytes: encode(args) } : { id, cmd, args: args === undefined ? {} : args });
  });
};
window.summary = function (v) {
  if (!(v instanceof Uint8Array)) return v;
  let sum = 0;
  for (let i = 0; i < v.length; i++) sum = (Math.imul(sum, 31) + v[i]) >>> 0;
  return v.length <= 16 ? { bytes: Array.from(v) } : { length: v.length, sum };
};
window.settle = p => p.then(v => ({ ok: summary(v) }), e => ({ err: e }));
window.ready = true;
)JS";

std::string harness_page(std::string const& body)
{
    // The script stands in the head so that scripts in `body` can already call invoke(). `body` is
    // inserted as markup, unescaped.
    return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><script>") + s_harness_script + "</script></head><body>" + body + "</body></html>";
}

namespace {

void ensure_gtk()
{
    // No accessibility bus: its registration can stall a test for 25 s.
    setenv("NO_AT_BRIDGE", "1", 1);
    // Initialised once per process; later tests reuse the result. The variable above must be set
    // before this, since GTK reads it while starting.
    static bool const ready = gtk_init_check(nullptr, nullptr);
    ASSERT_TRUE(ready) << "no display";
}

// Lives on the stack of js() while the script runs; `done` tells the loop there that `value` is
// filled in.
struct JsCall {
    bool done { false };
    Json value;
};

void js_done_cb(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* call = static_cast<JsCall*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) {
        call->value = Json { { "thrown", error->message } };
        g_error_free(error);
    } else {
        // The text can be null, which becomes a null Json. Parsing runs without exceptions, so
        // malformed text gives a discarded value and nothing is thrown through the C callback.
        char* text = jsc_value_to_json(value, 0);
        call->value = text ? Json::parse(text, nullptr, false) : Json();
        g_free(text);
        g_object_unref(value);
    }
    call->done = true;
}

}

TestApp::TestApp()
{
    ensure_gtk();
    // Held for the whole test as gtk_main holds it: no other thread may
    // take the main context between two iterations.
    g_main_context_acquire(g_main_context_default());
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tovix-framework-XXXXXX";
    m_directory = mkdtemp(pattern);
}

TestApp::~TestApp()
{
    // The main loop does not turn during these joins, so a test's thread must be able to finish
    // without it.
    for (auto& thread : threads) {
        if (thread.joinable())
            thread.join();
    }
    if (m_app) {
        auto const& core = m_app->handle().core();
        core->quit_on_main_close = false;
        for (auto const& label : { std::string("main"), std::string("second") }) {
            // A label without a window is skipped, so a test need not have opened "second".
            if (GtkWindow* window = m_app->handle().gtk_window(label))
                gtk_widget_destroy(GTK_WIDGET(window));
        }
        // Dispatches what destroying the windows left queued, without blocking, while m_app still
        // exists.
        while (g_main_context_iteration(nullptr, FALSE)) { }
    }
    g_main_context_release(g_main_context_default());
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(m_directory, ignored);
}

AppSettings TestApp::settings()
{
    AppSettings settings;
    settings.identifier = "social.tovix.test";
    settings.product_name = "Tovix test";
    settings.app_scheme = "tovix";
    settings.web_data_directory = (m_directory / "web").string();
    // Test pages go to other schemes' pages in the top frame; a test of
    // outside addresses names its own command.
    settings.outside_address_command.clear();
    WindowSettings window;
    window.title = "test";
    settings.windows.push_back(window);
    // `pages` is looked up on each request, so a test can change it after build() and see the
    // change on the next load. The handler keeps `this`; m_app is declared after `pages` and is
    // therefore destroyed before it.
    settings.app_scheme_handler = [this](std::string const&, webview::SchemeRequest request, webview::SchemeResponder responder) {
        webview::SchemeResponse response;
        auto found = pages.find(request.path);
        if (found == pages.end()) {
            response.status = 404;
        } else {
            // Only the suffix decides: "/a.js" is served as a script, while "/a.json" or "/" is
            // served as HTML.
            response.headers.add("content-type", found->first.ends_with(".js") ? "text/javascript" : "text/html");
            response.owned_body.assign(found->second.begin(), found->second.end());
        }
        std::move(responder).respond(std::move(response));
    };
    return settings;
}

App& TestApp::build(AppBuilder builder)
{
    auto built = std::move(builder).build();
    if (!built) {
        ADD_FAILURE() << "build failed: " << built.error().message();
        // There is no App to return a reference to, so the run cannot go on.
        std::abort();
    }
    // Stored before waiting, because wait_for_load() reaches the view through m_app.
    m_app.emplace(std::move(*built));
    wait_for_load({});
    return *m_app;
}

bool TestApp::spin_until(std::function<bool()> done)
{
    // A safety limit against a hang, not a timing goal.
    bool expired = false;
    guint const timer = g_timeout_add_seconds(120, [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &expired);
    // The condition is tested first, so one that already holds returns without turning the loop.
    // Each turn blocks until some source is ready; the timer is such a source, so it also wakes a
    // loop in which nothing else happens.
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    // An expired timer has already removed itself by returning G_SOURCE_REMOVE, so its id must not
    // be removed again.
    if (!expired)
        g_source_remove(timer);
    EXPECT_FALSE(expired) << "gave up waiting";
    return !expired;
}

WebKitWebView* TestApp::view(std::string const& label)
{
    auto* window = m_app->handle().core()->find_window(label);
    return window ? window->view->webview() : nullptr;
}

Json TestApp::js(std::string const& body, std::string const& label)
{
    JsCall call;
    WebKitWebView* target = view(label);
    if (!target)
        return Json { { "thrown", "no such window" } };
    // The null world name selects the page's own script world, which is why `body` can use
    // invoke() and the other harness functions. `call` is passed by address, so this frame must
    // stay alive until js_done_cb has run.
    webkit_web_view_call_async_javascript_function(target, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr, js_done_cb, &call);
    if (!spin_until([&] { return call.done; })) {
        // The call still points at this frame; nothing sane can follow.
        std::fprintf(stderr, "script never finished: %s\n", body.c_str());
        std::abort();
    }
    return call.value;
}

void TestApp::wait_for_ready(std::string const& label)
{
    spin_until([&] {
        // Each probe is a complete js() call that spins the loop itself. A page without the flag
        // gives false and a failed script gives an object; neither equals true, so both lead to
        // another try.
        Json ready = js("return window.ready === true", label);
        return ready == true;
    });
}

}

namespace tovix::framework::testing {

namespace {

void load_finished_cb(WebKitWebView*, WebKitLoadEvent event, gpointer finished)
{
    // The signal also fires for earlier stages of a load, such as its start and commit, which must
    // not end the wait.
    if (event == WEBKIT_LOAD_FINISHED)
        *static_cast<bool*>(finished) = true;
}

}

void TestApp::wait_for_load(std::function<void()> start)
{
    // Scripts sent while the top frame changes process can be lost, so the
    // page is only asked once its load has finished.
    bool finished = false;
    // Connected before `start` runs, so the load it sets off cannot finish unseen.
    gulong const handler = g_signal_connect(view(), "load-changed", G_CALLBACK(load_finished_cb), &finished);
    if (start)
        start();
    spin_until([&] { return finished; });
    // The handler holds the address of `finished` and must be gone before this function returns.
    g_signal_handler_disconnect(view(), handler);
    wait_for_ready();
}

void TestApp::navigate(std::string const& uri)
{
    wait_for_load([&] {
        if (uri.empty())
            webkit_web_view_reload(view());
        else
            webkit_web_view_load_uri(view(), uri.c_str());
    });
}

}
