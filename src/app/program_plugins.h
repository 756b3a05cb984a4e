#pragma once

// The program's own plugins as the framework registers them: the updater
// ("hotswap") and the page flag that says the qvmedia scheme is served
// ("qv-media-proxy"). The desktop notifications register themselves
// (notifications/notification_registration.h).

#include "framework/app.h"
#include "updater/hotswap_state.h"

#include <memory>

namespace tovix::app {

framework::PluginRegistration hotswap_plugin(std::shared_ptr<updater::HotswapState> state, RuntimeHandle runtime);
framework::PluginRegistration media_proxy_page_plugin();

inline constexpr char const* s_media_proxy_page_script = "window.__QV_MEDIA_PROXY__ = true;";

// The qvmedia scheme until the media proxy serves it: not ready, 503.

}
