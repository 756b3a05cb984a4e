// The fixture front end served to a real web view through the program's
// asset source: WebKit must run the page's own scripts and refuse an injected one.
#include "config/assets/asset_table.h"
#include "updater/hotswap_assets.h"
#include "webview/scheme_responder.h"
#include "webview/webview_builder.h"
#include "webview/pending_scripts.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

using namespace tovix;

// Loads the index page in a WebKit view and reads the title its scripts leave behind: the linked
// file and the inline script must have run, while the injected script's value stays undefined.
TEST(AssetPageInView, ThePolicyAdmitsTheBuildsScriptsAndBlocksInjectedOnes)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // style-src is listed as unmodified because a hash or nonce in a directive makes browsers
    // ignore its 'unsafe-inline'.
    config::ContentSecurityPolicy const policy {
        { { "default-src", { "'self'" } }, { "script-src", { "'self'" } }, { "style-src", { "'self'", "'unsafe-inline'" } } },
        { "style-src" },
    };
    // The program's asset source, with no downloaded version.
    updater::HotswapAssets const assets(updater::embedded_asset_source(config::embedded_asset_table(), policy), std::make_shared<updater::LiveDir>());
    auto context = webview::WebContext::create_ephemeral();
    // The handler holds assets by reference; assets is declared before context and is therefore
    // destroyed after it.
    auto serve = [&](std::string const&, webview::SchemeRequest request, webview::SchemeResponder responder) {
        auto answer = assets.serve(request.path);
        webview::SchemeResponse response;
        response.status = static_cast<std::uint16_t>(answer.status);
        // The policy travels in these headers; without them the view would not receive it.
        for (auto const& [name, value] : answer.headers)
            response.headers.add(name, value);
        response.owned_body = std::move(answer.body);
        std::move(responder).respond(std::move(response));
    };
    ASSERT_TRUE(context->register_custom_scheme("tovix-test-app", serve, webview::SchemeAccess::SecureAndCorsEnabled));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    bool finished = false;
    webview::WebViewBuilder builder(context);
    builder.attributes().url = "tovix-test-app://localhost/index.html";
    // Once true, finished stays true, whatever events come later.
    builder.attributes().page_load_handler = [&](webview::PageLoadEvent event, std::string const&) { finished = finished || event == webview::PageLoadEvent::Finished; };
    auto view = MUST(std::move(builder).build(window));

    // Callbacks run only while the main context is turned, so both waits do that by hand; they
    // share one limit of 60 seconds.
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < limit)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(finished);
    // The title as the page's scripts left it.
    std::optional<std::string> title;
    webview::run_script(view->webview(), "document.title", [&](std::string json) { title = std::move(json); });
    while (!title && std::chrono::steady_clock::now() < limit)
        g_main_context_iteration(nullptr, TRUE);
    // The result is JSON, hence the quotes inside the expected string.
    EXPECT_EQ(title, "\"file=true inline=true injected=undefined\"");
    view.reset();
    gtk_widget_destroy(window);
}
