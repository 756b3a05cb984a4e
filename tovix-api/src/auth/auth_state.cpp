#include "tovix-api/src/auth/auth_state.h"

namespace tovix::api {

AuthState::AuthState(std::optional<StoredSession> initial)
    : m_session(std::move(initial))
{
}

std::optional<StoredSession> AuthState::session() const
{
    std::shared_lock lock(m_session_lock);
    return m_session;
}

ApiResult<std::optional<std::string>> AuthState::session_profile_id() const
{
    std::shared_lock lock(m_session_lock);
    if (!m_session)
        return std::unexpected(ApiError::auth("not signed in"));
    return m_session->credentials.profile_id;
}

void AuthState::publish_locked(std::optional<StoredSession> const&)
{
    std::lock_guard lock(m_events_mutex);
    ++m_publications;
}

void AuthState::clear_session()
{
    std::unique_lock lock(m_session_lock);
    ++m_generation;
    m_session.reset();
    publish_locked(m_session);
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
        publish_locked(m_session);
    }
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

void AuthState::replace_session_email(std::string email)
{
    std::unique_lock lock(m_session_lock);
    if (!m_session)
        return;
    m_session->credentials.email = std::move(email);
    publish_locked(m_session);
}

RefreshBackoff AuthState::backoff() const
{
    std::lock_guard lock(m_backoff_mutex);
    return m_backoff;
}

void AuthState::set_activity(bool active)
{
    bool was = m_active.exchange(active);
    change_backoff([&](RefreshBackoff& backoff) { note_activity_change(backoff, was, active); });
}

void AuthState::send_event(AuthEvent event)
{
    std::lock_guard lock(m_events_mutex);
    m_events.push_back(std::move(event));
}

std::vector<AuthEvent> AuthState::events() const
{
    std::lock_guard lock(m_events_mutex);
    return m_events;
}

size_t AuthState::session_publications() const
{
    std::lock_guard lock(m_events_mutex);
    return m_publications;
}

}
