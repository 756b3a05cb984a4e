#pragma once

// The updater's process-wide state, created once by set-up and kept by the
// shell's state registry; every updater command works on it. Each mutable
// field has its own lock, held only to read or replace the value; a command
// takes them one at a time and never two at once.

#include "updater/guarded.h"
#include "updater/hotswap_config.h"
#include "updater/hotswap_events.h"
#include "updater/hotswap_manifest.h"
#include "updater/live_dir.h"
#include "updater/version_store.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovix::updater {

// The update-check client's settings: the endpoint template and the extra
// headers it sends. The check itself builds on these.
struct UpdateCheckClient {
    std::string endpoint;
    HeaderMap headers;
};

struct HotswapStateInit {
    std::string pubkey;
    std::string binary_version;
    // None when the user has no home directory: no store is kept then.
    std::optional<std::filesystem::path> base_dir;
    UpdateCheckClient resolver;
    std::shared_ptr<LiveDir> live_dir;
    RollbackPolicy rollback_policy { RollbackPolicy::LatestConfirmed };
    std::uint32_t max_retained_versions { 2 };
    std::uint64_t max_bundle_size { 536870912 };
    std::uint32_t max_retries { 3 };
    bool require_https { true };
    HeaderMap headers;
    std::optional<std::string> channel;
    std::uint64_t current_sequence { 0 };
    std::optional<std::string> current_channel;
    std::optional<std::string> current_version;
};

class HotswapState {
public:
    explicit HotswapState(HotswapStateInit);

    std::string const pubkey;
    std::string const binary_version;
    UpdateCheckClient const resolver;
    std::shared_ptr<LiveDir> const live_dir;
    RollbackPolicy const rollback_policy;
    std::uint32_t const max_retained_versions;
    std::uint64_t const max_bundle_size;
    std::uint32_t const max_retries;
    bool const require_https;

    Guarded<HeaderMap> headers;
    Guarded<std::optional<std::string>> channel;
    Guarded<std::optional<std::string>> endpoint;
    Guarded<std::uint64_t> current_sequence;
    Guarded<std::optional<std::string>> current_channel;
    Guarded<std::optional<std::string>> current_version;
    Guarded<std::optional<HotswapManifest>> pending;

    // The version store, or null when there is no base directory.
    VersionStore* store() const { return m_store.get(); }
    std::optional<std::filesystem::path> base_dir() const;

    // Events go nowhere until the shell connects the sink.
    void set_event_sink(EventSink);
    void emit(std::string_view name, std::string const& payload) const;
    void emit_lifecycle(std::string_view event, std::optional<std::string> const& version,
        std::optional<std::uint64_t> sequence, std::optional<std::string> const& error) const;

private:
    std::unique_ptr<VersionStore> const m_store;
    mutable std::mutex m_sink_mutex;
    std::shared_ptr<EventSink const> m_sink;
};

}
