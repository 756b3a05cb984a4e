/*
 * Keeps the table of page listeners, keyed by an id that listen() hands out and unlisten() takes
 * back. One mutex guards the table and the id counter, and handlers() returns a copy of the
 * matching handler numbers, so callers use them without the lock.
 */
#include "plugins/event/event_registry.h"

#include <algorithm>

namespace tovix::plugins {

bool is_valid_event_name(std::string_view name)
{
    return !name.empty() && name.size() <= 256 && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

Result<std::uint64_t> EventRegistry::listen(std::string event, std::uint64_t handler, std::string target)
{
    if (!is_valid_event_name(event))
        return fail(Error::invalid_argument("invalid event name " + event));
    std::lock_guard lock(m_mutex);
    auto id = m_next++;
    m_listeners.emplace(id, Listener { std::move(event), handler, std::move(target) });
    return id;
}

// An id whose event does not match is left in place, and the call still succeeds.
Result<void> EventRegistry::unlisten(std::string const& event, std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(id);
    // Unlistening twice is harmless: the page may race a page unload.
    if (it != m_listeners.end() && it->second.event == event)
        m_listeners.erase(it);
    return {};
}

std::vector<std::uint64_t> EventRegistry::handlers(std::string const& event, std::string const& label) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::uint64_t> found;
    for (auto const& [id, listener] : m_listeners) {
        // An empty target or an empty label matches everything. Ids only grow and the map is
        // ordered by them, so handlers come out in the order they were added.
        if (listener.event == event && (listener.target.empty() || label.empty() || listener.target == label))
            found.push_back(listener.handler);
    }
    return found;
}

}
