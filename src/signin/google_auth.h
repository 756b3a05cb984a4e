#pragma once

// The one browser sign-in that may be under way: its proof-key verifier,
// the provider and the loopback listener waiting for the browser's return.

#include "runtime/task_handle.h"
#include "src/signin/sign_in_provider.h"

#include <mutex>
#include <optional>
#include <string>

namespace tovix::signin {

struct PendingSignIn {
    std::string verifier;
    SignInProvider provider { SignInProvider::Google };
    // The listener task; empty when no listener could be opened.
    TaskHandle<void> listener;
};

struct PendingCopy {
    SignInProvider provider;
    std::string verifier;
};

class GoogleAuth {
public:
    std::optional<PendingCopy> get_pending_sign_in() const;
    // Puts `attempt` in place of the pending one; the replaced attempt's
    // listener is aborted once the lock is released.
    void set_pending_sign_in(std::optional<PendingSignIn> attempt);
    // Runs `deliver` under the lock when an attempt for `provider` is pending.
    template<typename F>
    bool deliver_if_pending(SignInProvider provider, F&& deliver) const
    {
        std::lock_guard lock(m_mutex);
        if (!m_pending || m_pending->provider != provider)
            return false;
        deliver();
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<PendingSignIn> m_pending;
};

}
