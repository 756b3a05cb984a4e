#pragma once

// The download commands: fetch the pending update's bundle, verify its
// signature and unpack it into its version directory (and, for apply,
// activate it). The store lock is held only over the file work, never
// across the network.

#include "runtime/clock.h"
#include "runtime/task.h"
#include "updater/hotswap_commands.h"
#include "updater/hotswap_state.h"

#include <filesystem>
#include <string_view>

namespace tovix::api {
class StreamingHttp;
}

namespace tovix::updater {

// Unpacks a verified bundle into "seq-<n>" of the store with an unconfirmed
// meta. An existing "seq-<n>" (even the one being served) is exchanged with
// the new one in one step, so a lookup never finds it missing.
[[nodiscard]] Result<std::filesystem::path, HotswapError> install_bundle(HotswapState&, HotswapManifest const&,
    std::string_view bundle, std::optional<std::string> const& channel);

Task<CommandAnswer> hotswap_download(HotswapState&, api::StreamingHttp&, Clock&);
Task<CommandAnswer> hotswap_apply(HotswapState&, api::StreamingHttp&, Clock&);

}
