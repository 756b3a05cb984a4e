#pragma once

#include "webview/downloads.h"
#include "webview/drag_drop.h"
#include "webview/gobject_ptr.h"
#include "webview/ipc_bridge.h"
#include "webview/navigation.h"
#include "webview/pending_scripts.h"
#include "webview/scheme_types.h"
#include "webview/web_context.h"
#include "webview/webview_error.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovix::webview {

struct InitScript {
    std::string script;
    bool main_frame_only { true };
    // When not empty, the script is injected only into pages whose URL
    // matches one of these WebKit URL patterns ("tovix://localhost/*").
    std::vector<std::string> allow_list;
};

struct PhysicalPosition { std::int32_t x, y; };
struct LogicalPosition { double x, y; };
struct PhysicalSize { std::uint32_t width, height; };
struct LogicalSize { double width, height; };
struct ViewRect {
    std::variant<PhysicalPosition, LogicalPosition> position { LogicalPosition { 0, 0 } };
    std::variant<PhysicalSize, LogicalSize> size { LogicalSize { 200, 200 } };
};

struct ProxySetting {
    enum class Kind { Http, Socks5 } kind;
    std::string host;
    std::string port;
};

struct ViewAttributes {
    std::optional<std::string> url;
    std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> headers;
    std::optional<std::string> html;
    std::optional<std::string> user_agent;
    std::vector<InitScript> initialization_scripts;
    std::vector<std::pair<std::string, SchemeHandler>> custom_protocols;
    std::optional<std::string> id;
    std::shared_ptr<WebContext> context;
    std::optional<ProxySetting> proxy;
    std::optional<ViewRect> bounds;
    IpcHandler ipc_handler;
    DragDropHandler drag_drop_handler;
    NavigationHandler navigation_handler;
    DownloadStartedHandler download_started_handler { accept_every_download };
    DownloadCompletedHandler download_completed_handler;
    NewWindowHandler new_window_handler;
    TitleChangedHandler title_changed_handler;
    PageLoadHandler page_load_handler;
    PermissionHandler permission_handler;
    bool visible { true };
    bool transparent { false };
    std::optional<std::array<std::uint8_t, 4>> background_color;
    bool clipboard { false };
    bool devtools { false };
    bool back_forward_navigation_gestures { false };
    bool incognito { false };
    bool autoplay { true };
    bool focused { true };
    bool javascript_disabled { false };
};

struct PlatformAttributes {
    std::optional<std::filesystem::path> extension_directory;
    GObjectPtr<WebKitWebView> related_view;
};

// One built view; dropping it destroys the view widget.
class ViewHandle {
public:
    ViewHandle(std::string id, GObjectPtr<WebKitWebView> view, bool in_fixed_parent);
    ~ViewHandle();
    ViewHandle(ViewHandle const&) = delete;
    ViewHandle& operator=(ViewHandle const&) = delete;

    std::string const& id() const { return m_id; }
    WebKitWebView* webview() const { return m_view.get(); }
    bool in_fixed_parent() const { return m_in_fixed_parent; }
    std::shared_ptr<std::atomic<bool>> const& inspector_open() const { return m_inspector_open; }
    std::shared_ptr<PendingScripts> const& pending_scripts() const { return m_pending_scripts; }

    // Runs the script now, or after the first committed load.
    void evaluate_script(std::string const& script, ScriptResultCallback callback = {});
    WebviewResult<> add_user_script(InitScript const& script);

private:
    std::string m_id;
    GObjectPtr<WebKitWebView> m_view;
    bool m_in_fixed_parent;
    std::shared_ptr<std::atomic<bool>> m_inspector_open;
    std::shared_ptr<PendingScripts> m_pending_scripts;
};

// The construction record of one view. The first error recorded (a duplicate
// scheme) sticks, and building then answers it.
class WebViewBuilder {
public:
    explicit WebViewBuilder(std::shared_ptr<WebContext> context = {});

    ViewAttributes& attributes() { return m_attributes; }
    PlatformAttributes& platform() { return m_platform; }
    void add_custom_protocol(std::string name, SchemeHandler handler);

    WebviewResult<std::unique_ptr<ViewHandle>> build(GtkWidget* container) &&;

private:
    ViewAttributes m_attributes;
    PlatformAttributes m_platform;
    std::optional<WebviewError> m_error;
};

WebviewResult<std::unique_ptr<ViewHandle>> build_webview(GtkWidget* container, ViewAttributes attributes, PlatformAttributes platform);

// Placement in a GtkFixed: logical values as given, physical ones divided by
// the scale factor; rounded half away from zero, saturated to 32 bits.
struct FixedPlacement {
    std::int32_t x, y, width, height;
};
FixedPlacement fixed_placement(std::optional<ViewRect> const& bounds, int scale_factor);
// Puts a view into a GtkFixed at (x, y), fills a GtkBox with it, or adds it
// to any other container.
void put_view_into(GtkWidget* container, GtkWidget* view, std::int32_t x, std::int32_t y);
std::int32_t saturating_round(double value);

}
