#pragma once

// The narrow command interface every page-side plugin serves.
//
// A plugin receives one call at a time from the command bridge: the command
// name (the part after "plugin:<name>|"), the JSON argument object and, when
// the page sent raw bytes, those bytes. It answers exactly once, with a JSON
// value, raw bytes or an error whose message is the text the page sees. The
// answer may come on any thread; the bridge hands it to the main thread.
//
// Wiring into the application framework is a thin adapter: register each
// plugin under name(), forward "plugin:<name>|<command>" calls that passed the
// access table to invoke(), and turn the Answer into the bridge's JSON or
// bytes answer (JSON serialised with to_json_text(), which never throws).

#include "config/access/access_table.h"
#include "runtime/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovix::plugins {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Answer = std::variant<Json, Bytes>;
using CommandResult = Result<Answer>;
using Responder = std::move_only_function<void(CommandResult)>;

struct Call {
    std::string command;
    Json args = Json::object();
    Bytes body;
    // What the access table let this call touch: the plugin's global scope
    // and the command scopes of the grants that let it through. Only fs,
    // http and opener read it.
    access::CallScopes scopes;
    // The view whose page made the call: what the call opens for the page
    // is closed when that page is replaced.
    std::string webview_label;
};

// The scopes of "plugin:<plugin>|<command>" called from window `window_label`
// by a page of `origin`; empty when the table refuses the call.
access::CallScopes granted_scopes(access::AccessTable const& table, std::string_view plugin, std::string_view command,
    std::string_view window_label, access::CallOrigin const& origin = access::CallOrigin::local());

// Another plugin's command whose file scopes a call carries as well, for
// plugins that touch files by other means: sql opens databases by name, the
// opener shows files in the file manager.
struct FileScopes {
    std::string plugin;
    std::string command;
};

// Adds to `into` the scopes the table grants `from` for the same caller. The
// plugin's global deny list is added even when that command is not granted:
// it names what no call may touch.
void add_file_scopes(access::AccessTable const& table, FileScopes const& from, std::string_view window_label,
    access::CallOrigin const& origin, access::CallScopes& into);

// A scope refusal as the plugin's error: the refusal text as it is.
Error scope_refusal(std::string text);

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Answers through `respond` exactly once, possibly later and on another thread.
    virtual void invoke(Call call, Responder respond) = 0;
    // The page of view `webview_label` was reloaded, replaced or closed: what
    // it left half done will not be finished. Called on the main thread.
    virtual void page_replaced(std::string_view webview_label) { (void)webview_label; }
};

// A plugin whose commands answer at once on the calling thread.
class SyncPlugin : public Plugin {
public:
    void invoke(Call call, Responder respond) final { respond(handle(call)); }

protected:
    virtual CommandResult handle(Call const& call) = 0;
};

// The answer to a command the plugin does not serve.
Error command_not_found(std::string_view command);

// JSON text of a value; text that is not valid UTF-8 is replaced, never thrown on.
std::string to_json_text(Json const& value);

}
