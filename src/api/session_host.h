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
#include "src/state/app_error.h"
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

namespace tovix::session {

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
    // The profile id as the client reads it under its session lock; an error
    // when signed out.
    virtual Result<std::optional<std::string>, AppError> session_profile_id() = 0;
    // Rebuilds a signer from a stored key and installs it (publishing the key
    // on the signing-key watch); false when the key does not make a signer.
    virtual bool install_signing_key(storage::DeviceSigningKey const&) = 0;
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
    // Builds and installs a new client with its watchers; the replaced
    // client's session is cleared before it returns (a sign-in still on its
    // way there then fails), and nothing of it is persisted any more.
    virtual Result<void, AppError> start_session_watchers(std::optional<storage::DeviceInfo>, std::optional<storage::StoredSession>) = 0;
    // Default values and a freshly drawn device id.
    virtual storage::DeviceInfo default_device_info() = 0;
    virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
    // Work that must outlive a change of client.
    virtual void spawn_detached(std::function<void()> work) = 0;
    virtual Clock& clock() = 0;
    // Records the program's version as the client identity, before the
    // first client is built.
    virtual void init_client_identity() { }
};

}
