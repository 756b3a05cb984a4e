#pragma once

// The program's own plugins as the framework registers them: the updater
// ("hotswap"), the desktop notifications ("notification") and the page flag
// that says the qvmedia scheme is served ("qv-media-proxy").

#include "framework/app.h"
#include "updater/hotswap_state.h"

#include <memory>

namespace tovix::app {

framework::PluginRegistration hotswap_plugin(std::shared_ptr<updater::HotswapState> state, RuntimeHandle runtime);
framework::PluginRegistration notification_plugin(std::string product_name, RuntimeHandle runtime);
framework::PluginRegistration media_proxy_page_plugin();

inline constexpr char const* s_media_proxy_page_script = "window.__QV_MEDIA_PROXY__ = true;";

// The qvmedia scheme until the media proxy serves it: not ready, 503.
framework::AsyncSchemeHandler media_scheme_handler();

}
