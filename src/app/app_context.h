#pragma once

// The application context: everything the program carries inside itself,
// built once at start-up on a thread of its own and read-only afterwards.

#include "config/access/access_table.h"
#include "config/record/app_config.h"
#include "updater/hotswap_assets.h"

#include <memory>

namespace tovix::app {

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::shared_ptr<access::AccessTable const> access;
    // The embedded front end; the updater wraps it.
    updater::EmbeddedAssetTable assets;
};

// The name the updater's settings errors give the configuration document.
inline constexpr char const* s_config_file_name = "tovix.conf.json";

// Has no failure of its own: every value is a constant of the build.
AppContext generated_context();

}
