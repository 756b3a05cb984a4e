#include "src/app/setup_hook.h"

#include "plugins/wiring/page_plugin_registrations.h"
#include "src/app/permission_policy.h"
#include "src/app/staged_media.h"
#include "src/media_proxy/scheme.h"

#include <iostream>
#include <system_error>

namespace tovix::app {

Result<void, AppError> api_client_not_built(framework::AppHandle&)
{
    return fail(AppError::plain(AppError::Kind::NotInitialized));
}

void start_media_proxy_cache(framework::AppHandle& app) { media::start_media_proxy(app); }

std::function<Result<>(framework::AppHandle&)> make_setup_hook(SetupHookInput input)
{
    return [input = std::move(input)](framework::AppHandle& app) -> Result<> {
        if (auto started = input.services.start_api_client(app); !started)
            std::cerr << "Warning: failed to initialize ApiClient: " << started.error().display() << std::endl;
        input.services.start_media_proxy(app);

        auto cache = app.paths().resolve(framework::AppDirectory::AppCache);
        clear_staged_media(cache ? Result<std::filesystem::path>(staged_media_dir(*cache)) : fail(cache.error()), std::cerr);

        // The video extension was decided when the process started (the
        // allow-list must be set before any thread exists); the framework
        // gives every view its folder.
        for (auto const& window : input.windows)
            TRY(app.create_window(window));

        app.with_webview("main", [origin = input.app_origin](WebKitWebView* view) {
            configure_main_view(view, origin);
        });
        // Before the main loop first runs, so no message comes unanswered.
        if (input.install_media_element_handler && !app.with_webview("main", input.install_media_element_handler))
            std::cerr << "[media] cannot serve the video element: no main window" << std::endl;
        plugins::follow_window_focus(app, "main");
        return {};
    };
}

}
