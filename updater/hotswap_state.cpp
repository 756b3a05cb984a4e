/*
 * Moves the set-up values into the shared state and passes updater events to the shell. The sink
 * has its own mutex, separate from the guarded fields, and is held through a shared pointer so
 * that it can be replaced while an event is being delivered.
 */
#include "updater/hotswap_state.h"

namespace tovix::updater {

// A missing live directory is replaced by an empty cell, so the pointer is not null for users. A
// missing base directory leaves the store null, which callers must test.
HotswapState::HotswapState(HotswapStateInit init)
    : pubkey(std::move(init.pubkey))
    , binary_version(std::move(init.binary_version))
    , resolver(std::move(init.resolver))
    , live_dir(init.live_dir ? std::move(init.live_dir) : std::make_shared<LiveDir>())
    , rollback_policy(init.rollback_policy)
    , max_retained_versions(init.max_retained_versions)
    , max_bundle_size(init.max_bundle_size)
    , max_retries(init.max_retries)
    , require_https(init.require_https)
    , headers(std::move(init.headers))
    , channel(std::move(init.channel))
    , endpoint(std::nullopt)
    , current_sequence(init.current_sequence)
    , current_channel(std::move(init.current_channel))
    , current_version(std::move(init.current_version))
    , pending(std::nullopt)
    , m_store(init.base_dir ? std::make_unique<VersionStore>(*init.base_dir) : nullptr)
{
}

std::optional<std::filesystem::path> HotswapState::base_dir() const
{
    if (!m_store)
        return std::nullopt;
    return m_store->base_dir();
}

void HotswapState::set_event_sink(EventSink sink)
{
    // An empty sink is stored as null, which disconnects delivery.
    auto replacement = sink ? std::make_shared<EventSink const>(std::move(sink)) : nullptr;
    std::lock_guard guard(m_sink_mutex);
    m_sink = std::move(replacement);
}

void HotswapState::emit(std::string_view name, std::string const& payload) const
{
    // The pointer is copied under the lock and called after its release. A sink may therefore emit
    // or replace itself without deadlock, and a replaced sink lives until its running call
    // returns.
    std::shared_ptr<EventSink const> sink;
    {
        std::lock_guard guard(m_sink_mutex);
        sink = m_sink;
    }
    if (sink)
        (*sink)(name, payload);
}

void HotswapState::emit_lifecycle(std::string_view event, std::optional<std::string> const& version,
    std::optional<std::uint64_t> sequence, std::optional<std::string> const& error) const
{
    emit(s_lifecycle_event, lifecycle_payload(event, version, sequence, error));
}

}
