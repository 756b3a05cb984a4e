#pragma once

// The page's event listeners: which page handler (a bridge callback id)
// listens to which event. The event plugin fills it. Events are broadcast to
// every page of the program, whose own script picks the listeners, so the
// framework does not read this table when it delivers.
// Safe to use from any thread.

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
