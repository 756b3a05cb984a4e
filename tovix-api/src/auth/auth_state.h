#pragma once

// The session holder: who is signed in, the refresh bookkeeping and the
// announcements of session trouble. Thread-safe.
//
// FIXME: the locks here block their thread; they become the runtime's
// asynchronous mutex and read-write lock once it is available, with the
// same order: refresh lock, then the session lock, then the back-off mutex.

#include "tovix-api/src/auth/refresh_backoff.h"
#include "tovix-api/src/auth/session_records.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

namespace tovix::api {

struct SessionExpired {
    bool operator==(SessionExpired const&) const = default;
};
struct BannedEvent {
    BanNotice notice;
    bool operator==(BannedEvent const&) const = default;
};
struct SessionErrorEvent {
    std::string message;
    uint8_t error_class { 0 };
    bool operator==(SessionErrorEvent const&) const = default;
};
struct SessionRestored {
    bool operator==(SessionRestored const&) const = default;
};
using AuthEvent = std::variant<SessionExpired, BannedEvent, SessionErrorEvent, SessionRestored>;

class AuthState {
public:
    explicit AuthState(std::optional<StoredSession> initial = std::nullopt);

    uint64_t session_generation() const { return m_generation.load(); }
    std::optional<StoredSession> session() const;
    ApiResult<std::optional<std::string>> session_profile_id() const;

    void clear_session();
    bool store_session_if_current(StoredSession, uint64_t expected_generation);
    void replace_session_email(std::string email);

    // Held around every renewal so that two never overlap.
    std::mutex& refresh_lock() { return m_refresh_lock; }

    RefreshBackoff backoff() const;
    template<typename Change>
    void change_backoff(Change&& change)
    {
        std::lock_guard lock(m_backoff_mutex);
        change(m_backoff);
    }

    bool read_activity() const { return m_active.load(); }
    void set_activity(bool active);

    void send_event(AuthEvent);
    // Every event sent so far, oldest first.
    std::vector<AuthEvent> events() const;
    // How many times the session watch was sent a value, and the latest one.
    size_t session_publications() const;

private:
    void publish_locked(std::optional<StoredSession> const&);

    mutable std::shared_mutex m_session_lock;
    std::optional<StoredSession> m_session;
    std::atomic<uint64_t> m_generation { 0 };
    std::mutex m_refresh_lock;
    mutable std::mutex m_backoff_mutex;
    RefreshBackoff m_backoff;
    std::atomic<bool> m_active { true };
    mutable std::mutex m_events_mutex;
    std::vector<AuthEvent> m_events;
    size_t m_publications { 0 };
};

}
