/*
 * Creates a WebKitWebContext and holds what its views share: storage location, automation, custom
 * scheme names, extension directory and certificate exceptions. The factories build the context
 * and hand it to the private constructor, which also records the main thread. Automation takes two
 * steps: set_allows_automation gives permission, then the first attach_automation call uses up the
 * application info and, if permitted, connects that view as the target of later sessions.
 */
#include "webview/web_context.h"

#include "webview/main_thread.h"

namespace tovix::webview {

namespace {

constexpr char const* s_application_name = "vexa";

WebKitApplicationInfo* new_application_info()
{
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, s_application_name);
    webkit_application_info_set_version(info, 0, 57, 0);
    return info;
}

// Owns one reference to the view and one to the application info; release_automation_target_cb
// gives both back.
struct AutomationTarget {
    WebKitWebView* view;
    WebKitApplicationInfo* info;
};

WebKitWebView* create_web_view_cb(WebKitAutomationSession*, gpointer data)
{
    // The signal's return value is transfer none: WebKit keeps its own ref.
    return static_cast<AutomationTarget*>(data)->view;
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    auto* target = static_cast<AutomationTarget*>(data);
    webkit_automation_session_set_application_info(session, target->info);
    // The session only borrows the target. The automation-started connection on the context owns
    // it, so the target must not be freed here.
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view_cb), target);
}

// Runs when the connection's closure is finalised, for example when the context goes away.
void release_automation_target_cb(gpointer data, GClosure*)
{
    auto* target = static_cast<AutomationTarget*>(data);
    g_object_unref(target->view);
    webkit_application_info_unref(target->info);
    delete target;
}

}

std::string path_text(std::filesystem::path const& path)
{
    std::string const& native = path.native();
    // GLib returns a newly allocated string even for valid input, so it is copied into the
    // std::string and then released with g_free.
    gchar* valid = g_utf8_make_valid(native.data(), static_cast<gssize>(native.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

WebContext::WebContext(GObjectPtr<WebKitWebContext> context, std::optional<std::filesystem::path> data_directory)
    : m_context(std::move(context))
    , m_data_directory(std::move(data_directory))
    , m_automation_info(new_application_info())
{
    // Contexts are made on the thread that runs GTK, before any view.
    record_main_thread();
    // Matches the initial false of m_allows_automation, so the member and WebKit agree from the
    // start.
    webkit_web_context_set_automation_allowed(m_context.get(), FALSE);
}

WebContext::~WebContext()
{
    // Still set only if no view was ever attached, since attach_automation takes the info out of
    // the member.
    if (m_automation_info)
        webkit_application_info_unref(m_automation_info);
}

std::shared_ptr<WebContext> WebContext::create_ephemeral()
{
    auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    return std::shared_ptr<WebContext>(new WebContext(std::move(context), std::nullopt));
}

std::shared_ptr<WebContext> WebContext::create(std::optional<std::filesystem::path> data_directory)
{
    // Without a directory WebKit uses its own default locations, and no cookie file is set here.
    if (!data_directory) {
        auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
        return std::shared_ptr<WebContext>(new WebContext(std::move(context), std::nullopt));
    }
    std::string const directory = path_text(*data_directory);
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
        "base-cache-directory", directory.c_str(),
        "base-data-directory", directory.c_str(),
        nullptr)));
    if (WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get())) {
        std::string file = directory;
        // Both /data/app and /data/app/ give /data/app/cookies.
        if (!file.ends_with('/'))
            file += '/';
        file += "cookies";
        webkit_cookie_manager_set_persistent_storage(cookies, file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    }
    // The data manager can be given to a context only at construction, so it is made and
    // configured first.
    auto context = GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
        "website-data-manager", manager.get(),
        nullptr)));
    return std::shared_ptr<WebContext>(new WebContext(std::move(context), std::move(data_directory)));
}

void WebContext::set_allows_automation(bool allowed)
{
    // Kept beside WebKit's own setting because the builder reads it when it creates a view and
    // attach_automation reads it to decide whether to connect.
    m_allows_automation = allowed;
    webkit_web_context_set_automation_allowed(m_context.get(), allowed);
}

WebviewResult<> WebContext::register_scheme_name(std::string const& name)
{
    // insert reports false in second when the name is already in the set, so the check and the
    // recording are one step.
    if (!m_registered_schemes.insert(name).second)
        return fail(WebviewError::context_duplicate_custom_protocol(name));
    return {};
}

bool WebContext::is_scheme_registered(std::string const& name) const
{
    return m_registered_schemes.contains(name);
}

WebviewResult<> WebContext::register_custom_scheme(std::string const& name, SchemeHandler handler, SchemeAccess access)
{
    // The name is claimed first, so a duplicate returns here and never reaches WebKit.
    TRY(register_scheme_name(name));
    return register_scheme_with_webkit(m_context.get(), name, std::move(handler), access);
}

void WebContext::attach_automation(WebKitWebView* view)
{
    // The exchange leaves null behind, so a second view stops at the next test. The first call
    // uses the info up even when automation is not allowed, which is why allowing it later comes
    // too late.
    WebKitApplicationInfo* info = std::exchange(m_automation_info, nullptr);
    if (!info)
        return;
    if (!m_allows_automation) {
        webkit_application_info_unref(info);
        return;
    }
    auto* target = new AutomationTarget { static_cast<WebKitWebView*>(g_object_ref(view)), info };
    g_signal_connect_data(m_context.get(), "automation-started", G_CALLBACK(automation_started_cb), target,
        release_automation_target_cb, GConnectFlags(0));
}

void WebContext::set_web_extensions_directory(std::filesystem::path const& directory)
{
    webkit_web_context_set_web_extensions_directory(m_context.get(), path_text(directory).c_str());
}

WebviewResult<> WebContext::allow_certificate_for_host(std::filesystem::path const& certificate, std::string const& host)
{
    GError* error = nullptr;
    // Uses the native bytes of the path rather than path_text, which would change a name that is
    // not valid UTF-8 and so point at another file.
    auto loaded = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(certificate.c_str(), &error));
    if (!loaded)
        return fail(WebviewError::from_glib(error));
    webkit_web_context_allow_tls_certificate_for_host(m_context.get(), loaded.get(), host.c_str());
    return {};
}

}
