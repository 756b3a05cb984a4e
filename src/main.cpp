// Entry point of the desktop client.
#include "config/assets/asset_request.h"
#include "config/assets/asset_table.h"
#include "webview/scheme_responder.h"
#include "webview/web_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;
using namespace tovix;

namespace {

// The program's own scheme, under which the embedded front end is served.
constexpr char const* s_app_scheme = "tovix";
constexpr char const* s_app_url = "tovix://localhost/index.html";
// Per-user directories are named after the application identifier.
constexpr char const* s_identifier = "social.tovix";

fs::path resource_directory()
{
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fs::current_path();
    fs::path dir = exe.parent_path();
    // An installed program keeps its resources in <prefix>/lib/tovix.
    if (dir.filename() == "bin" && fs::is_directory(dir.parent_path() / "lib" / "tovix"))
        return dir.parent_path() / "lib" / "tovix";
    return dir;
}

void serve_app_asset(std::string const&, webview::SchemeRequest request, webview::SchemeResponder responder)
{
    webview::SchemeResponse response;
    auto answer = config::find_asset_for_path(config::embedded_asset_table(), request.path);
    if (!answer) {
        response.status = 404;
        response.headers.add("content-type", "text/plain");
        std::string const text = "not found";
        response.owned_body.assign(text.begin(), text.end());
    } else {
        response.headers.add("content-type", answer->mime_type);
        response.owned_body = std::move(answer->bytes);
    }
    std::move(responder).respond(std::move(response));
}

#ifdef TOVIX_TEST_BUILD
// Test builds let WebDriver drive the window when asked; a release build has
// no such switch.
bool automation_requested()
{
    char const* value = std::getenv("TOVIX_WEBVIEW_AUTOMATION");
    return value && std::strcmp(value, "true") == 0;
}
#endif

}

int main(int argc, char** argv)
{
    fs::path const extensions = resource_directory() / "webkit-extensions";
    bool const has_extension = fs::exists(extensions / "libqvmedia.so");
    if (has_extension) {
        // Before any thread exists: setenv is not thread-safe.
        std::string protocols = "qvmedia";
        if (char const* existing = std::getenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS"); existing && *existing)
            protocols = std::string(existing) + ",qvmedia";
        setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", protocols.c_str(), 1);
    } else {
        std::fprintf(stderr, "[media] no video extension in %s, video is buffered\n", extensions.c_str());
    }

    gtk_init(&argc, &argv);

    auto context = webview::WebContext::create(fs::path(g_get_user_data_dir()) / s_identifier);
#ifdef TOVIX_TEST_BUILD
    if (automation_requested())
        context->set_allows_automation(true);
#endif
    if (has_extension)
        context->set_web_extensions_directory(extensions);
    if (auto registered = context->register_custom_scheme(s_app_scheme, serve_app_asset, webview::SchemeAccess::SecureAndCorsEnabled); !registered) {
        std::fprintf(stderr, "failed to register the %s scheme: %s\n", s_app_scheme, registered.error().message().c_str());
        return 1;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tovix");
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);

    auto* manager = webkit_user_content_manager_new();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", context->context(),
        "user-content-manager", manager,
        "is-controlled-by-automation", context->allows_automation(),
        nullptr));
    g_object_unref(manager);
    g_object_set_data_full(G_OBJECT(view), "webview_id", g_strdup("main"), g_free);
    webkit_settings_set_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), "Tovix/1.0.0");
    context->attach_automation(WEBKIT_WEB_VIEW(view));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), s_app_url);

    // A page (or WebDriver) closing its view closes the window: the program
    // has one window, so this ends the run.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
