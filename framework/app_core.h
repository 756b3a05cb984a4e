#pragma once

// The shared state behind AppBuilder, App and AppHandle: settings, plugins,
// the web context, the windows and the command bridge. Internal to the
// framework.

#include "framework/app.h"
#include "framework/page_origin.h"
#include "webview/ipc_bridge.h"
#include "webview/web_context.h"
#include "webview/webview_builder.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tovix::framework::detail {

class BridgeChannel;

// One window and its view. Main thread only.
struct Window {
    std::string label;
    GtkWindow* window { nullptr };
    std::unique_ptr<webview::ViewHandle> view;
    // The key of the document the top frame shows now ("" before the first
    // commit) and the key the user scripts give the next document.
    std::string current_key;
    std::string next_key;
    // Counts committed top-frame documents; answers and channel messages for
    // an earlier document are dropped.
    std::uint64_t generation { 0 };
    // Whether that document is one of the program's own pages: only those
    // get events.
    bool own_origin { false };
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppSettings settings, RuntimeHandle runtime);
    ~AppCore();

    AppSettings settings;
    RuntimeHandle runtime;
    AppPaths paths;
    StateRegistry states;
    std::vector<PluginRegistration> plugins;
    std::vector<std::string> page_scripts;
    std::vector<std::pair<std::string, AsyncSchemeHandler>> async_schemes;
    std::function<Result<>(AppHandle&)> setup;
    std::function<void(Invocation)> invoke_handler;
    AccessCheck access_check;
    std::shared_ptr<webview::WebContext> context;
    std::optional<std::filesystem::path> extension_directory;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    std::string const& main_label() const;
    std::string app_origin() const;
    bool is_own_origin(char const* uri) const;
    AddressPlace place_of_address(std::string_view uri) const;

    // Main thread.
    Result<> build();
    Result<> create_window(WindowSettings const& settings);
    Window* find_window(std::string const& label);
    bool has_window(std::string const& label) const;
    void on_window_destroyed(std::string const& label);
    void on_top_frame_commit(std::string const& label);
    // Hands `url` to the desktop through the outside-address command.
    void open_outside(std::string const& label, std::string const& url);
    void handle_ipc(std::string const& label, webview::IpcRequest request);
    void serve_app_scheme(std::string const& view_id, webview::SchemeRequest request, webview::SchemeResponder responder);

    // Any thread. The main thread is the one that built the application.
    bool is_main_thread() const;
    void run_on_main(std::function<void()> work);
    // Evaluates `script` in window `label` if it still shows document
    // `generation` (0: whatever it shows).
    void deliver(std::string const& label, std::uint64_t generation, std::string script);
    void emit(std::string const& event, Json payload);
    void emit_ordered(std::string const& event, OrderedJson payload);
    void broadcast_to_own_pages(std::string script);
    ChannelSender open_channel(std::string const& label, std::uint64_t generation, std::uint64_t channel);
    // Keeps `bytes` for one fetch by window `label`; the URL to fetch.
    std::string stash_pickup(std::string const& label, std::uint64_t generation, Bytes bytes);

    bool quit_on_main_close { true };

private:
    void install_page_scripts(Window& window);
    std::vector<webview::InitScript> page_init_scripts(std::string const& key) const;
    void dispatch(Invocation invocation);
    void forget_document(std::string const& label, std::uint64_t older_than);
    void notify_page_replaced(std::string const& label);

    std::map<std::string, std::unique_ptr<Window>> m_windows;

    mutable std::mutex m_mutex;
    std::set<std::string> m_labels;
    std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, std::shared_ptr<BridgeChannel>> m_channels;
    struct Pickup {
        std::string label;
        std::uint64_t generation;
        Bytes bytes;
    };
    std::map<std::string, Pickup> m_pickups;
};

// Bytes answers up to this size travel inside the answer script; larger ones
// are fetched by the page from the app scheme.
inline constexpr std::size_t s_inline_bytes_limit = 64 * 1024;
inline constexpr char const* s_pickup_path = "/__bridge__/answer/";

}
