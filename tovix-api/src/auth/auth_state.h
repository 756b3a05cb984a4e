#pragma once

// The session holder: who is signed in, the refresh bookkeeping and the
// announcements of session trouble. Thread-safe.
//
// Lock order: refresh lock (asynchronous, held across a renewal), then the
// session lock, then the back-off mutex; the last two are held only to read
// or change a few fields, never across a wait.

#include "tovix-api/src/auth/refresh_backoff.h"
#include "tovix-api/src/auth/session_records.h"

#include "runtime/broadcast.h"
#include "runtime/mutex.h"
#include "runtime/watch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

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

// The session and the generation it belongs to, read under one lock.
struct SessionSnapshot {
    std::optional<StoredSession> session;
    uint64_t generation { 0 };
};

class AuthState {
public:
    // Events kept for a receiver that falls behind.
    static constexpr size_t event_backlog = 16;

    explicit AuthState(std::optional<StoredSession> initial = std::nullopt);

    uint64_t session_generation() const { return m_generation.load(); }
    std::optional<StoredSession> session() const;
    // For work that stores its outcome with store_session_if_current: a
    // clear between two separate reads would pair a cleared session with
    // the generation after it.
    SessionSnapshot session_snapshot() const;
    ApiResult<std::optional<std::string>> session_profile_id() const;

    void clear_session();
    bool store_session_if_current(StoredSession, uint64_t expected_generation);
    void replace_session_email(std::string email);

    // Held around every renewal so that two never overlap.
    tovix::Mutex& refresh_lock() { return m_refresh_lock; }

    RefreshBackoff backoff() const;
    template<typename Change>
    void change_backoff(Change&& change)
    {
        std::lock_guard lock(m_backoff_mutex);
        change(m_backoff);
    }

    bool read_activity() const { return m_activity.borrow(); }
    void set_activity(bool active);

    void send_event(AuthEvent);

    // Every change of the session (stored, cleared, e-mail replaced).
    tovix::WatchReceiver<std::optional<StoredSession>> subscribe_session() const { return m_session_watch.subscribe(); }
    // Events sent from now on.
    tovix::BroadcastReceiver<AuthEvent> subscribe_events() const { return m_events.subscribe(); }
    tovix::WatchReceiver<bool> subscribe_activity() const { return m_activity.subscribe(); }

private:
    mutable std::shared_mutex m_session_lock;
    std::optional<StoredSession> m_session;
    std::atomic<uint64_t> m_generation { 0 };
    tovix::Mutex m_refresh_lock;
    mutable std::mutex m_backoff_mutex;
    RefreshBackoff m_backoff;
    tovix::WatchSender<std::optional<StoredSession>> m_session_watch;
    tovix::BroadcastSender<AuthEvent> m_events;
    tovix::WatchSender<bool> m_activity;
};

}
