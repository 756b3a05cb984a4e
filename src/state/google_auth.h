#pragma once

// GoogleAuth: the provider sign-in that is waiting for the browser, at most
// one per process. The session area fills in what a pending sign-in holds;
// the shell only registers the empty slot at start-up. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tovix {

class GoogleAuth {
public:
    struct PendingSignIn {
        std::string provider;
        // Stops the loopback listener and the browser wait.
        std::function<void()> cancel;
    };

    // Installs `pending`; the sign-in it replaces, if any, is handed back
    // for the caller to cancel outside the lock.
    std::optional<PendingSignIn> begin(PendingSignIn pending)
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_pending, std::move(pending));
    }

    // Takes the pending sign-in out of the slot.
    std::optional<PendingSignIn> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_pending, std::nullopt);
    }

    bool has_pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_pending.has_value();
    }

private:
    mutable std::mutex m_mutex;
    std::optional<PendingSignIn> m_pending;
};

}
