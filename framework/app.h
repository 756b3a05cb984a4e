#pragma once

// The desktop application: a GTK main loop, windows that each hold one web
// view, plugins, state objects, custom schemes and the command bridge that
// carries the page's calls to native handlers and their answers back.
//
//   AppBuilder builder(settings, runtime);
//   builder.add_plugin(...); builder.manage(state); builder.register_async_scheme(...);
//   builder.set_setup(...); builder.set_invoke_handler(...); builder.set_access_check(...);
//   auto app = TRY(std::move(builder).build());
//   return app.run();   // returns when the main window closed

#include "framework/app_paths.h"
#include "framework/invocation.h"
#include "framework/state_registry.h"
#include "runtime/result.h"
#include "runtime/runtime.h"
#include "webview/scheme_responder.h"
#include "webview/scheme_types.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tovix::framework {

struct WindowSettings {
    std::string label { "main" };
    std::string title;
    int width { 800 };
    int height { 600 };
    bool resizable { true };
    bool decorated { true };
    bool visible { true };
    bool focus { true };
    // Loaded from the app scheme: "<scheme>://localhost/" + url.
    std::string url { "index.html" };
    std::optional<std::string> user_agent;
    // A 32×32 RGBA icon, row by row.
    std::optional<std::vector<std::uint8_t>> icon_rgba;
    // False: the window is made by the setup hook, not by the build.
    bool create { true };
    bool devtools { false };
};

struct AppSettings {
    std::string identifier;
    std::string product_name;
    std::string version;
    // The scheme the program's own pages are served from ("tovix"); its
    // origin "<scheme>://localhost" is the only one whose pages may call
    // commands.
    std::string app_scheme { "app" };
    // Answers the app scheme's requests (the front end's files).
    webview::SchemeHandler app_scheme_handler;
    std::vector<WindowSettings> windows;
    // Where the web process extensions are; set before the first view.
    std::optional<std::string> web_extensions_directory;
    // Web data (local storage, cookies); the AppLocalData folder when unset.
    std::optional<std::string> web_data_directory;
    // Test builds only: let WebDriver drive the first view.
    bool allow_automation { false };
    // Test builds only: a server certificate (PEM file) the web engine accepts
    // for 127.0.0.1, where the fake service runs under a CA of its own.
    std::optional<std::string> trusted_local_certificate;
    // The configuration's "plugins" object, handed to plugins as it is.
    Json plugins = Json::object();
    // The command that hands an address outside the program's own origin to
    // the desktop, called as the window's own page would call it, with
    // {url}. A window's top frame never leaves the program's pages: a
    // navigation or a new window to such an address goes there instead and
    // the view stays where it was. Empty: windows go wherever their pages
    // lead, as the web engine does.
    std::string outside_address_command { "plugin:opener|open_url" };
};

class AppHandle;

// What a plugin brings: its command handler (for "plugin:NAME|cmd"), a page
// script put into every page of the program's own origin at document start,
// and a set-up step run during the build.
struct PluginRegistration {
    std::string name;
    std::function<void(Invocation)> handler;
    std::string page_script;
    std::function<Result<>(AppHandle&)> setup;
    // On the main thread, when the top-frame document of a view was replaced
    // (reload, navigation) or its window closed.
    std::function<void(std::string const& webview_label)> page_replaced;
};

// Names no plugin may take; add_plugin answers "valid plugin: <reason>".
bool is_reserved_plugin_name(std::string_view name);

// What the access check sees of a plugin call.
struct AccessRequest {
    std::string_view webview_label;
    CallOrigin origin;
    std::string_view plugin;
    std::string_view command;
};
// True when the call may go ahead; a refused call is answered
// "Command plugin:NAME|cmd not allowed by ACL".
using AccessCheck = std::function<bool(AccessRequest const&)>;

// Context of one request of a scheme registered with register_async_scheme.
struct SchemeContext {
    std::string webview_label;
};
using AsyncSchemeHandler = std::function<void(AppHandle const&, SchemeContext, webview::SchemeRequest, webview::SchemeResponder)>;

namespace detail {
class AppCore;
}

// Cheap to copy; valid from any thread for the life of the process.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    StateRegistry& states() const;
    template<typename T>
    std::shared_ptr<T> state() const { return states().get<T>(); }

    RuntimeHandle runtime() const;
    AppSettings const& settings() const;
    AppPaths const& paths() const;

    // Delivers the event to every web view's listeners; any thread.
    void emit(std::string const& event, Json payload) const;
    // The same, keeping the payload's members in the order written.
    void emit_ordered(std::string const& event, OrderedJson payload) const;
    // Runs `work` on the main thread (at once when already there).
    void run_on_main(std::function<void()> work) const;
    // Runs `work` with the view of window `label` on the main thread; false
    // when there is no such window.
    bool with_webview(std::string const& label, std::function<void(WebKitWebView*)> work) const;
    // Evaluates `script` in the view of window `label` (after its first
    // committed load when none happened yet); any thread.
    void evaluate_script(std::string const& label, std::string script) const;
    // Builds window `settings` (for windows with create false); main thread.
    Result<> create_window(WindowSettings const& settings) const;
    GtkWindow* gtk_window(std::string const& label) const;
    // Points WebKit at the web-process extensions; main thread, before the
    // first window is created.
    void set_web_extensions_directory(std::filesystem::path const& directory) const;

    // The framework's own state; not for callers.
    std::shared_ptr<detail::AppCore> const& core() const { return m_core; }

private:
    std::shared_ptr<detail::AppCore> m_core;
};

class App {
public:
    explicit App(AppHandle handle);
    AppHandle const& handle() const { return m_handle; }
    // Runs the GTK main loop until the main window closes; the exit status.
    int run();

private:
    AppHandle m_handle;
};

class AppBuilder {
public:
    AppBuilder(AppSettings settings, RuntimeHandle runtime);
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;

    // Fails for reserved or already used names.
    [[nodiscard]] Result<> add_plugin(PluginRegistration plugin);
    template<typename T>
    void manage(std::shared_ptr<T> state) { states().manage<T>(std::move(state)); }
    StateRegistry& states();
    // A page script for every page of the program's own origin, after the
    // plugins' scripts.
    void add_page_script(std::string script);
    // Fails for a name registered twice.
    [[nodiscard]] Result<> register_async_scheme(std::string name, AsyncSchemeHandler handler);
    // Runs on the main thread once the plugins are set up and the windows
    // exist; a failure stops the build.
    void set_setup(std::function<Result<>(AppHandle&)> setup);
    // Application commands (everything without the "plugin:" prefix) from
    // the program's own pages.
    void set_invoke_handler(std::function<void(Invocation)> handler);
    void set_access_check(AccessCheck check);

    // gtk_init must have run. Builds the web context, schemes, plugins and
    // windows, then runs the setup hook.
    [[nodiscard]] Result<App> build() &&;

private:
    std::shared_ptr<detail::AppCore> m_core;
};

}
