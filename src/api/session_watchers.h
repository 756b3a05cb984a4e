#pragma once

// Client start-up from the stored records, and the steps of the watchers that
// keep the key store and the page in step with the installed client. The
// watcher loops themselves (waiting on the client's watches) call these steps.

#include "src/api/session_host.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovix::session {

struct StartupRecords {
    std::optional<storage::DeviceInfo> device;
    std::optional<storage::StoredSession> session;
};

// Reads "device-info" and "session"; failures and undecodable bytes read as
// absent, silently.
StartupRecords load_startup_records();

// Once, from the setup hook: deletes the legacy signing-key entry and starts
// the first client from the stored records.
// A failure only prints a warning; the program then runs without a client.
void api_client_startup(SessionHost&);

// The device description a new client gets: the given one with the API
// locale applied, or fresh defaults (without the locale) when none is given.
storage::DeviceInfo client_device_info(std::optional<storage::DeviceInfo>, std::optional<std::pair<std::string, std::string>> const& locale,
    SessionHost&);

// Persists every change of the client's session and announces restriction
// changes. One instance serves one client.
class SessionPersistWatcher {
public:
    SessionPersistWatcher(SessionHost&, std::shared_ptr<SessionClient>);

    // When the watcher starts: registers the current account in the switcher.
    void start();
    // For each change of the session watch.
    void on_change(std::optional<storage::StoredSession> const& session);

private:
    SessionHost& m_host;
    std::shared_ptr<SessionClient> m_client;
    std::optional<storage::Restriction> m_last_restriction;
};

// The signing-key watcher: at start, installs the account's stored key when it
// belongs to the signed-in profile (and deletes it otherwise); afterwards
// stores every key the client publishes.
void restore_signing_key(SessionClient&);
void on_signing_key_change(SessionClient&, std::optional<storage::DeviceSigningKey> const&);

}
