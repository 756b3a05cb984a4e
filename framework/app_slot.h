#pragma once

// The application handle for objects made before the application exists.
// Plugins and the program's services are built before the application; the
// build's set-up steps fill this in, and everything that needs the
// application afterwards (events, the blocking pool, the main thread,
// windows) reads it from here. Until then there is none: events sent that
// early have no page to reach. Safe from any thread.

#include "framework/app.h"

#include <mutex>
#include <optional>

namespace tovix::framework {

class AppSlot {
public:
    // The first handle stays; one application runs per process.
    void set(AppHandle const& app)
    {
        std::lock_guard lock(m_mutex);
        if (!m_app)
            m_app.emplace(app);
    }
    std::optional<AppHandle> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_app;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<AppHandle> m_app;
};

}
