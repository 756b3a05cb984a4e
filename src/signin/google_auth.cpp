/*
 * Copies out or swaps the single pending attempt under one mutex.
 */
#include "src/signin/google_auth.h"

namespace tovix::signin {

std::optional<PendingCopy> GoogleAuth::get_pending_sign_in() const
{
    std::lock_guard lock(m_mutex);
    if (!m_pending)
        return std::nullopt;
    return PendingCopy { m_pending->provider, m_pending->verifier };
}

void GoogleAuth::set_pending_sign_in(std::optional<PendingSignIn> attempt)
{
    // Declared outside the locked block so that the old attempt is also destroyed after unlocking.
    std::optional<PendingSignIn> replaced;
    {
        std::lock_guard lock(m_mutex);
        replaced = std::exchange(m_pending, std::move(attempt));
    }
    if (replaced)
        replaced->listener.abort();
}

}
