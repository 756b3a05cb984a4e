#pragma once

// Bodies of the updater's page commands. Each answers JSON text or fails with
// the `HotswapError` whose text the page receives. They run as tasks on the
// runtime, may run at the same time, and do their file work synchronously
// under the version store's lock.

#include "runtime/result.h"
#include "updater/hotswap_error.h"
#include "updater/hotswap_manifest.h"
#include "updater/hotswap_state.h"

#include <map>
#include <optional>
#include <string>

namespace tovix::updater {

using CommandAnswer = Result<std::string, HotswapError>;

// The page reports that the served version works: it becomes confirmed.
CommandAnswer hotswap_notify_ready(HotswapState&);

// The page gives up on the served version; answers the version now in force.
CommandAnswer hotswap_rollback(HotswapState&);

// Makes the downloaded pending update the active version.
CommandAnswer hotswap_activate(HotswapState&);

CommandAnswer hotswap_current_version(HotswapState&);
CommandAnswer hotswap_get_config(HotswapState&);

// The run-time settings the page may change; absent values leave the state
// as it is, and a header given as none is removed.
struct HotswapConfigureArgs {
    std::optional<std::string> channel;
    std::optional<std::string> endpoint;
    std::optional<std::map<std::string, std::optional<std::string>>> headers;
};

// Applies the settings in the order channel, endpoint, headers; what an
// earlier step changed stays changed when a later one fails.
CommandAnswer hotswap_configure(HotswapState&, HotswapConfigureArgs const&);

// Switches the pointer to an installed version, cleans up and swaps the live
// directory; shared by activation and apply. `version_dir` is the installed
// "seq-<n>" directory.
[[nodiscard]] Result<void, HotswapError> activate_installed_version(HotswapState&, HotswapManifest const&,
    std::filesystem::path const& version_dir);

// Points the state and the live directory at the manifest's version.
[[nodiscard]] Result<void, HotswapError> swap_live_asset_dir(HotswapState&, HotswapManifest const&);

}
