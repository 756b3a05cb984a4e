/*
 * Carries out the page's commands by keeping three things in step: the version store on disk, the
 * current_* and pending values in HotswapState, and the live directory that assets are read from.
 * Activation and rollback both settle the store first, under its lock, then update the state, then
 * the live directory, and emit the lifecycle event last. A step that fails inside TRY ends the
 * command with that error, so the later steps and the event do not happen.
 */
#include "updater/hotswap_commands.h"

#include "updater/hotswap_log.h"
#include "updater/launch_check.h"
#include "updater/store_names.h"
#include "updater/version_store.h"

namespace fs = std::filesystem;

namespace tovix::updater {

CommandAnswer hotswap_notify_ready(HotswapState& state)
{
    auto sequence = TRY(state.current_sequence.get());
    auto* store = state.store();
    // Rollback sets the sequence to 0 when no downloaded version is in force, so 0 leaves nothing
    // to confirm. That case answers null as a success, and so does unreadable metadata below.
    if (sequence == 0 || !store)
        return std::string("null");

    std::optional<HotswapMeta> meta;
    {
        // One lock spans the read, the change and the write, so another command that takes it
        // cannot alter the metadata in between. It is released before the log line and the event.
        auto guard = store->lock();
        auto directory = store->base_dir() / version_dir_name(sequence);
        meta = read_version_meta(directory);
        if (!meta)
            return std::string("null");
        meta->confirmed = true;
        meta->unconfirmed_launch_count = 0;
        TRY(write_version_meta(directory, *meta, MetaMode::KeepExisting));
    }
    log(LogLevel::Info, "[hotswap] Sequence {} confirmed as ready", sequence);
    state.emit_lifecycle("ready-confirmed", meta->version, sequence, std::nullopt);
    return std::string("null");
}

CommandAnswer hotswap_rollback(HotswapState& state)
{
    std::optional<std::string> version;
    std::optional<fs::path> directory;
    std::optional<HotswapMeta> meta;
    if (auto* store = state.store()) {
        auto guard = store->lock();
        // The pointer and its metadata are read after rollback_version and under the same lock, so
        // they describe the store as the rollback left it.
        version = rollback_version(store->base_dir(), state.binary_version, state.rollback_policy);
        directory = resolve_current_pointer(store->base_dir());
        if (directory)
            meta = read_version_meta(*directory);
    }

    // Without metadata the state and the answer carry sequence 0, while the event below carries
    // null. With no version either, the answer has version null, sequence 0 and active false.
    std::uint64_t sequence = meta ? meta->sequence : 0;
    TRY(state.current_sequence.set(sequence));
    TRY(state.current_channel.set(meta ? meta->channel : std::nullopt));
    TRY(state.current_version.set(version));
    state.live_dir->write(directory);

    state.emit_lifecycle("rollback", version, meta ? std::optional(meta->sequence) : std::nullopt, std::nullopt);
    return HotswapVersionInfo { version, sequence, state.binary_version, version.has_value() }.to_json();
}

Result<void, HotswapError> swap_live_asset_dir(HotswapState& state, HotswapManifest const& manifest)
{
    auto base_dir = state.base_dir();
    // The pending update is cleared only after the current values are set, so a failure in one of
    // those steps leaves it in place.
    TRY(state.current_sequence.set(manifest.sequence));
    // The manifest names no channel, so the one configured at this moment is recorded.
    auto channel = TRY(state.channel.get());
    TRY(state.current_channel.set(channel));
    TRY(state.current_version.set(manifest.version));
    TRY(state.pending.set(std::nullopt));
    if (base_dir && state.live_dir->write(*base_dir / version_dir_name(manifest.sequence)))
        log(LogLevel::Info, "[hotswap] Live asset directory swapped to seq-{}.", manifest.sequence);
    log(LogLevel::Info, "[hotswap] Applied v{} (seq {}). Reload to serve new assets.", manifest.version,
        manifest.sequence);
    return {};
}

Result<void, HotswapError> activate_installed_version(HotswapState& state, HotswapManifest const& manifest,
    fs::path const& version_dir)
{
    auto* store = state.store();
    if (!store)
        return fail(HotswapError::config("update not downloaded yet \u2014 call download first"));
    {
        auto guard = store->lock();
        // A failed switch returns before cleanup and before any change to the state. Cleanup runs
        // second so that it already finds the new version as the current one.
        TRY(switch_current_pointer(store->base_dir(), version_dir));
        cleanup_versions(store->base_dir(), state.max_retained_versions, state.rollback_policy);
    }
    TRY(swap_live_asset_dir(state, manifest));
    state.emit_lifecycle("apply", manifest.version, manifest.sequence, std::nullopt);
    return {};
}

CommandAnswer hotswap_activate(HotswapState& state)
{
    auto pending = TRY(state.pending.get());
    if (!pending)
        return fail(HotswapError::no_pending_update());
    auto base_dir = state.base_dir();
    std::error_code error;
    // The error_code overload turns a missing directory or a failed status call into false instead
    // of an exception.
    if (!base_dir || !fs::is_directory(fs::status(*base_dir / version_dir_name(pending->sequence), error)))
        return fail(HotswapError::config("update not downloaded yet \u2014 call download first"));
    // The local copy still holds the version for the answer after the swap has cleared
    // state.pending.
    TRY(activate_installed_version(state, *pending, *base_dir / version_dir_name(pending->sequence)));
    return json_text(pending->version);
}

CommandAnswer hotswap_current_version(HotswapState& state)
{
    auto version = TRY(state.current_version.get());
    auto sequence = TRY(state.current_sequence.get());
    return HotswapVersionInfo { version, sequence, state.binary_version, version.has_value() }.to_json();
}

CommandAnswer hotswap_get_config(HotswapState& state)
{
    auto channel = TRY(state.channel.get());
    auto endpoint = TRY(state.endpoint.get());
    auto headers = TRY(state.headers.get());
    return hotswap_config_view(channel, endpoint, headers);
}

CommandAnswer hotswap_configure(HotswapState& state, HotswapConfigureArgs const& args)
{
    if (args.channel)
        TRY(state.channel.set(args.channel));
    if (args.endpoint) {
        if (state.require_https && !args.endpoint->starts_with("https://"))
            return fail(HotswapError::insecure_url(*args.endpoint));
        TRY(state.endpoint.set(args.endpoint));
    }
    if (args.headers) {
        // The lock is held for the whole loop, so other users of the lock see all header changes
        // or none. Entries are merged: with A and B stored, A given as none and C given as text
        // leave B and C.
        auto headers = TRY(state.headers.lock());
        for (auto const& [name, value] : *args.headers) {
            if (value)
                (*headers)[name] = *value;
            else
                headers->erase(name);
        }
    }
    return std::string("null");
}

}
