#pragma once

// The application the plugins were registered with. Plugins are built before
// the application exists; their registrations' set-up steps fill this in
// during the build, and everything that needs the application afterwards
// (events, the blocking pool, the main thread, windows) reads it from here.

#include "framework/app.h"

#include <memory>
#include <mutex>
#include <optional>

namespace tovix::plugins {

class AppSlot {
public:
    void set(framework::AppHandle const& app)
    {
        std::lock_guard lock(m_mutex);
        if (!m_app)
            m_app.emplace(app);
    }
    std::optional<framework::AppHandle> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_app;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<framework::AppHandle> m_app;
};

}
