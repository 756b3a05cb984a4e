/*
 * Holds the session with a generation number and passes changes on to watchers. Work that renews a
 * session takes a snapshot, runs without the session lock and offers its result to
 * store_session_if_current, which refuses it if clear_session has raised the generation since. A
 * successful store also resets the back-off and may announce the recovery.
 */
#include "tovix-api/src/auth/auth_state.h"

#include <utility>

namespace tovix::api {

// initial is copied first and moved second; this relies on m_session being declared before
// m_session_watch.
AuthState::AuthState(std::optional<StoredSession> initial)
    : m_session(initial)
    , m_session_watch(tovix::make_watch<std::optional<StoredSession>>(std::move(initial)).first)
    , m_events(tovix::make_broadcast<AuthEvent>(event_backlog).first)
    , m_activity(tovix::make_watch<bool>(true).first)
{
}

std::optional<StoredSession> AuthState::session() const
{
    std::shared_lock lock(m_session_lock);
    return m_session;
}

SessionSnapshot AuthState::session_snapshot() const
{
    std::shared_lock lock(m_session_lock);
    return { m_session, m_generation.load() };
}

ApiResult<std::optional<std::string>> AuthState::session_profile_id() const
{
    std::shared_lock lock(m_session_lock);
    if (!m_session)
        return std::unexpected(ApiError::auth("not signed in"));
    return m_session->credentials.profile_id;
}

void AuthState::clear_session()
{
    std::unique_lock lock(m_session_lock);
    // Raised under the same lock as the reset: a renewal begun at generation 3 finds 4 and cannot
    // bring the cleared session back.
    ++m_generation;
    m_session.reset();
    m_session_watch.send(std::nullopt);
    std::lock_guard backoff(m_backoff_mutex);
    m_backoff = {};
}

bool AuthState::store_session_if_current(StoredSession session, uint64_t expected_generation)
{
    {
        std::unique_lock lock(m_session_lock);
        if (m_generation.load() != expected_generation)
            return false;
        m_session = std::move(session);
        m_session_watch.send(m_session);
    }
    // Reading and resetting the flag under one lock lets only one of several concurrent stores
    // announce the recovery. The event goes out after both locks are released.
    bool announced;
    {
        std::lock_guard lock(m_backoff_mutex);
        announced = m_backoff.error_announced;
        m_backoff = {};
    }
    if (announced)
        send_event(SessionRestored {});
    return true;
}

// The generation stays as it is, so a renewal under way can still store its outcome.
void AuthState::replace_session_email(std::string email)
{
    std::unique_lock lock(m_session_lock);
    if (!m_session)
        return;
    m_session->credentials.email = std::move(email);
    m_session_watch.send(m_session);
}

RefreshBackoff AuthState::backoff() const
{
    std::lock_guard lock(m_backoff_mutex);
    return m_backoff;
}

void AuthState::set_activity(bool active)
{
    bool was = true;
    m_activity.send_modify([&](bool& flag) { was = std::exchange(flag, active); });
    change_backoff([&](RefreshBackoff& backoff) { note_activity_change(backoff, was, active); });
}

void AuthState::send_event(AuthEvent event)
{
    m_events.send(std::move(event));
}

}
