#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tovix::webview {

// Scripts evaluated before the view's first committed load wait here and run,
// in order, once that load commits; afterwards scripts run at once.
struct PendingScripts {
    std::mutex mutex;
    std::optional<std::vector<std::string>> scripts { std::vector<std::string> {} };
};

// The JSON text of the script's value; "" for errors and values without JSON.
using ScriptResultCallback = std::function<void(std::string)>;

void evaluate_script_queued(WebKitWebView* view, PendingScripts& pending, std::string const& script, ScriptResultCallback callback = {});
void run_script(WebKitWebView* view, std::string const& script, ScriptResultCallback callback = {});

// Connects the view's "load-changed" to the flush of `pending`.
void connect_pending_script_flush(WebKitWebView* view, std::shared_ptr<PendingScripts> pending);

}
