#pragma once

// Sets the updater up once at start, on the main thread, before any window:
// reads the settings, decides which front end this start serves, and builds
// the state and the asset source that replaces the shell's embedded one.
//
// The shell then: registers the state as the "hotswap" plugin's state,
// connects `HotswapState::set_event_sink` to its event emission once the
// application exists, and answers its front-end scheme requests with
// `HotswapAssets::serve`. The program installs no log sink (`set_log_sink`),
// so the updater's diagnostics are not shown; tests install one to read them.

#include "runtime/result.h"
#include "updater/hotswap_assets.h"
#include "updater/hotswap_error.h"
#include "updater/hotswap_state.h"
#include "updater/version_store.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tovix::updater {

struct HotswapSetupInput {
    // The configuration's plugins map; the updater reads its "hotswap" entry.
    nlohmann::json plugins;
    // The program's own version; none gives an empty binary version.
    std::optional<std::string> version;
    std::string identifier;
    // Named in the settings error texts.
    std::string config_file_name;
    EmbeddedAssetTable embedded;
    // Where the data directory comes from; the process environment when unset.
    std::optional<HomeSources> home_sources;
};

struct HotswapSetup {
    // For the shell's state registry; its event sink is connected once the
    // application exists.
    std::shared_ptr<HotswapState> state;
    // Replaces the shell's asset source.
    std::shared_ptr<HotswapAssets> assets;
};

// Fails only for unusable settings: the shell then stops with
// `setup_failure_message(error)` before any window opens.
[[nodiscard]] Result<HotswapSetup, HotswapError> setup_hotswap(HotswapSetupInput);

}
