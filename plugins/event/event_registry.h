#pragma once

// The page's event listeners: which page handler (a bridge callback id)
// listens to which event. The framework reads it when it delivers an event;
// the event plugin fills it. Safe to use from any thread.

#include "runtime/result.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovix::plugins {

class EventRegistry {
public:
    struct Listener {
        std::string event;
        std::uint64_t handler;
        std::string target; // the web view label, empty for any
    };

    [[nodiscard]] Result<std::uint64_t> listen(std::string event, std::uint64_t handler, std::string target = {});
    [[nodiscard]] Result<void> unlisten(std::string const& event, std::uint64_t id);
    // The handlers listening to `event` in web view `label`.
    std::vector<std::uint64_t> handlers(std::string const& event, std::string const& label = {}) const;

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_next { 1 };
    std::map<std::uint64_t, Listener> m_listeners;
};

// Letters, digits, "-", "/", ":" and "_" ("auth:banned", "hotswap://lifecycle").
bool is_valid_event_name(std::string_view name);

}
