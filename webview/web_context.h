#pragma once

#include "webview/custom_scheme.h"
#include "webview/gobject_ptr.h"
#include "webview/webview_error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <webkit2/webkit2.h>

namespace tovix::webview {

// One WebKit web context: where its views keep web data and cookies, whether
// WebDriver may drive it, which custom schemes it serves and where WebKit
// finds the web-process extensions. Main thread only.
class WebContext {
public:
    static std::shared_ptr<WebContext> create_ephemeral();
    static std::shared_ptr<WebContext> create(std::optional<std::filesystem::path> data_directory);
    static std::shared_ptr<WebContext> create_default() { return create(std::nullopt); }

    ~WebContext();
    WebContext(WebContext const&) = delete;
    WebContext& operator=(WebContext const&) = delete;

    WebKitWebContext* context() const { return m_context.get(); }
    std::optional<std::filesystem::path> const& data_directory() const { return m_data_directory; }

    bool allows_automation() const { return m_allows_automation; }
    // Takes effect for automation sessions only before the first view attaches.
    void set_allows_automation(bool allowed);

    WebviewResult<> register_scheme_name(std::string const& name);
    bool is_scheme_registered(std::string const& name) const;
    WebviewResult<> register_custom_scheme(std::string const& name, SchemeHandler handler, SchemeAccess access = SchemeAccess::Secure);

    // Offers a newly built view as the target of automation sessions; only
    // the first view of the context can become it.
    void attach_automation(WebKitWebView* view);

    void set_web_extensions_directory(std::filesystem::path const& directory);
    // Accepts the server certificate in a PEM file for `host` despite an issuer the engine does not know.
    WebviewResult<> allow_certificate_for_host(std::filesystem::path const& certificate, std::string const& host);

private:
    WebContext(GObjectPtr<WebKitWebContext> context, std::optional<std::filesystem::path> data_directory);

    GObjectPtr<WebKitWebContext> m_context;
    std::optional<std::filesystem::path> m_data_directory;
    WebKitApplicationInfo* m_automation_info { nullptr };
    bool m_allows_automation { false };
    std::set<std::string> m_registered_schemes;
};

// Path text for WebKit: invalid UTF-8 becomes U+FFFD.
std::string path_text(std::filesystem::path const& path);

}
