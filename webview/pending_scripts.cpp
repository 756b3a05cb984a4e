/*
 * Holds scripts back until a view has a committed page, then runs them. evaluate_script_queued
 * queues a script or runs it at once, depending on whether the optional list still exists;
 * load_changed_cb removes that list at the first commit and starts its scripts. Each run goes
 * through run_script, whose completion arrives on the same thread with the result as JSON text.
 */
#include "webview/pending_scripts.h"

#include "webview/main_context.h"

#include <utility>

namespace tovix::webview {

namespace {

struct ScriptCompletion {
    GThread* thread;
    ScriptResultCallback callback;
};

void script_done_cb(GObject* source, GAsyncResult* result, gpointer data)
{
    // Takes over the completion allocated by run_script and frees it when this function ends.
    std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
    g_assert(completion->thread == g_thread_self());
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string text;
    if (error) {
        g_error_free(error);
    } else if (value) {
        // Null for a value JSON cannot express, such as undefined, which leaves `text` empty.
        if (char* json = jsc_value_to_json(value, 0)) {
            text = json;
            g_free(json);
        }
        g_object_unref(value);
    }
    if (completion->callback)
        completion->callback(std::move(text));
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto& pending = **static_cast<std::shared_ptr<PendingScripts>*>(data);
    std::lock_guard lock(pending.mutex);
    // An absent list, unlike an empty one, means the first commit has passed, so later commits
    // return below. The lock is held until every queued script has started, which keeps a newer
    // script from overtaking them.
    auto scripts = std::exchange(pending.scripts, std::nullopt);
    if (!scripts)
        return;
    for (auto const& script : *scripts)
        run_script(view, script);
}

void release_pending_cb(gpointer data, GClosure*)
{
    delete static_cast<std::shared_ptr<PendingScripts>*>(data);
}

}

void run_script(WebKitWebView* view, std::string const& script, ScriptResultCallback callback)
{
    MainContextClaim claim;
    // A script runs up to an embedded NUL, as a C string would.
    std::string const text(script.c_str());
    auto* completion = new ScriptCompletion { g_thread_self(), std::move(callback) };
    webkit_web_view_evaluate_javascript(view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, script_done_cb, completion);
}

void evaluate_script_queued(WebKitWebView* view, PendingScripts& pending, std::string const& script, ScriptResultCallback callback)
{
    std::lock_guard lock(pending.mutex);
    if (!pending.scripts) {
        run_script(view, script, std::move(callback));
        return;
    }
    pending.scripts->push_back(script);
}

void connect_pending_script_flush(WebKitWebView* view, std::shared_ptr<PendingScripts> pending)
{
    g_signal_connect_data(view, "load-changed", G_CALLBACK(load_changed_cb),
        new std::shared_ptr<PendingScripts>(std::move(pending)), release_pending_cb, GConnectFlags(0));
}

}
