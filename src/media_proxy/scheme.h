#pragma once

// The "qvmedia" scheme: stored files, remote images (buffered) and, later,
// remote videos. The handler runs on the main thread only to copy the label
// and spawn; the answer is built on the runtime and the blocking pool.

#include "framework/app.h"
#include "framework/app_paths.h"
#include "src/media_proxy/media_context.h"
#include "webview/scheme_types.h"

namespace tovix {
class AppState;
}

namespace tovix::media {

// Exactly one answer per request; every answer carries
// "content-security-policy: sandbox".
Task<Response> handle_media_request(MediaContext context, std::string label, webview::SchemeRequest request);

// The context of the running program: its installed client and data folder.
MediaContext program_media_context(RuntimeHandle, std::shared_ptr<MediaProxy>, std::shared_ptr<AppState>, framework::AppPaths);

framework::AsyncSchemeHandler spawn_media_request(MediaContext);

// Opens the disk cache under the application cache directory (once, from
// the setup hook); without one, images stay in memory.
void start_media_proxy(framework::AppHandle&);

}
