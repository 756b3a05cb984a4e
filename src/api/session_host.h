#pragma once

// What the session layer needs from the service client and from the
// application state, as narrow interfaces: the session logic is written and
// tested against these, and the real ApiClient and AppState plug in behind
// them.
//
// FIXME: implement SessionClient over ApiClient (session watch, device
// info, replace_session_email, ws_state_flag, refresh_now through
// to_app_error) and SessionHost over AppState and the event bridge.

#include "runtime/result.h"
#include "src/api/app_error.h"
#include "src/storage/session_records.h"
#include "src/storage/storage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

// What a successful renewal or sign-in reports.
struct SignInOutcome {
    std::optional<storage::Restriction> restriction;
    std::string profile_id;
};

// One installed client, as the session layer drives it. Its current session
// (the session watch, read without waiting) has the shape of StoredSession;
// the persistence of the storage module reads it through SessionSource.
class SessionClient : public storage::SessionSource {
public:
    // Under the client's session write lock; with no session, nothing changes.
    virtual void replace_session_email(std::string email) = 0;
    // The application-active flag the client was last told.
    virtual bool active() const = 0;
    // Renews the tokens at once; failures already converted with to_app_error.
    virtual Result<SignInOutcome, AppError> refresh_now() = 0;
};

// Wall time and waiting; tests drive a virtual one.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t unix_now() = 0;
    virtual void sleep_for(std::chrono::milliseconds) = 0;
};

// The application side: the client slot, client start-up, events to the
// page and detached work.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    // The installed client, or null (NotInitialized).
    virtual std::shared_ptr<SessionClient> client() = 0;
    // Builds and installs a new client with its watchers.
    virtual Result<void, AppError> start_session_watchers(std::optional<storage::DeviceInfo>, std::optional<storage::StoredSession>) = 0;
    // Default values and a freshly drawn device id.
    virtual storage::DeviceInfo default_device_info() = 0;
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
    // Work that must outlive a change of client.
    virtual void spawn_detached(std::function<void()> work) = 0;
    virtual Clock& clock() = 0;
};

}
