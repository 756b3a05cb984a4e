#pragma once

// The one-time set-up that needs the built application, run by the
// framework on the main thread before the event loop: the service client,
// the media proxy, the staging folder, the configured windows and the main
// view's WebRTC switch and permission handler.

#include "framework/app.h"
#include "src/state/app_error.h"

#include <functional>
#include <vector>

namespace tovix::app {

struct SetupServices {
    // Builds the service client from the stored records and installs it in
    // AppState. A failure is reported and the program runs signed out.
    std::function<Result<void, AppError>(framework::AppHandle&)> start_api_client;
    // Prepares the media proxy's disk cache; reports its own problems.
    std::function<void(framework::AppHandle&)> start_media_proxy;
};

// What a build without the session area answers: no client.
Result<void, AppError> api_client_not_built(framework::AppHandle&);

// Opens or creates "media-cache" in the application cache directory for the
// media proxy; without it the proxy keeps images in memory only.
void start_media_proxy_cache(framework::AppHandle&);

struct SetupHookInput {
    SetupServices services;
    // The windows the framework did not create itself, in configuration order.
    std::vector<framework::WindowSettings> windows;
    // The origin of the program's own pages ("tovix://localhost").
    std::string app_origin;
    // Connects the video element's messages on the main view's web context;
    // empty when the video extension is missing.
    std::function<void(WebKitWebView*)> install_media_element_handler;
};

std::function<Result<>(framework::AppHandle&)> make_setup_hook(SetupHookInput input);

}
