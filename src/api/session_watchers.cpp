/*
 * Starts the first client from the stored device and session records, then carries that client's
 * later changes back to storage and to the page. A SessionPersistWatcher starts from the
 * restriction its client has when it is built, registers the account in start, and handles each
 * later session in on_change. The signing key has a pair of its own: restore_signing_key hands a
 * stored key to the client, and on_signing_key_change writes new ones under the current profile
 * id.
 */
#include "src/api/session_watchers.h"

#include "src/api/restriction_payload.h"
#include "src/api/session_commands.h"
#include "src/storage/device_info_codec.h"
#include "src/storage/session_codec.h"

#include <fmt/format.h>

namespace tovix::session {

namespace {

std::optional<storage::Restriction> restriction_of(std::optional<storage::StoredSession> const& session)
{
    if (!session || !session->token)
        return std::nullopt;
    return session->token->restriction;
}

}

StartupRecords load_startup_records()
{
    StartupRecords records;
    // Two tests are needed: the read itself may fail, and a read that works may still find no
    // entry.
    if (auto bytes = storage::storage_read(storage::device_info_entry); bytes && *bytes) {
        if (auto device = storage::decode_device_info(**bytes))
            records.device = std::move(*device);
    }
    if (auto bytes = storage::storage_read(storage::session_entry); bytes && *bytes) {
        if (auto session = storage::decode_stored_session(**bytes))
            records.session = std::move(*session);
    }
    return records;
}

void api_client_startup(SessionHost& host)
{
    (void)storage::storage_delete(storage::legacy_signing_key_entry);
    host.init_client_identity();
    auto records = load_startup_records();
    if (auto started = host.start_session_watchers(std::move(records.device), std::move(records.session)); !started)
        fmt::print(stderr, "Warning: failed to initialize ApiClient: {}\n", started.error().display());
}

storage::DeviceInfo client_device_info(std::optional<storage::DeviceInfo> device, std::optional<std::pair<std::string, std::string>> const& locale,
    SessionHost& host)
{
    if (!device)
        return host.default_device_info();
    if (locale) {
        device->locale = locale->first;
        device->accept_language = locale->second;
    }
    return std::move(*device);
}

// The restriction present at construction is the baseline, so on_change announces a restriction
// when it differs from that one. m_client must stay declared before m_last_restriction, whose
// initial value is read through it.
SessionPersistWatcher::SessionPersistWatcher(SessionHost& host, std::shared_ptr<SessionClient> client)
    : m_host(host)
    , m_client(std::move(client))
    , m_last_restriction(restriction_of(m_client->current_session()))
{
}

void SessionPersistWatcher::start()
{
    // Read inside the store's lock: a session changed and persisted since
    // (a new e-mail, a rotated token) must not be overwritten by this one.
    if (auto written = storage::register_saved_account(*m_client); !written)
        fmt::print(stderr, "[auth] failed to register account in switcher: {}\n", storage::auth_error_text(written.error()));
}

void SessionPersistWatcher::on_change(std::optional<storage::StoredSession> const& session)
{
    if (!session) {
        storage::forget_stored_session(*m_client);
        // Without this reset, the next sign-in with the same restriction would compare equal and
        // go unannounced.
        m_last_restriction.reset();
        return;
    }
    auto restriction = restriction_of(session);
    if (restriction != m_last_restriction) {
        if (auto payload = current_restriction(session))
            m_host.emit("auth:restriction", restriction_payload_json(*payload));
        m_last_restriction = std::move(restriction);
    }
    // Reads the client's newest session inside the store's lock.
    storage::persist_session(*m_client);
}

void restore_signing_key(SessionClient& client)
{
    auto profile_id = current_profile_id(client);
    if (!profile_id)
        return;
    auto stored = storage::read_signing_key(*profile_id);
    if (!stored)
        return;
    auto session_id = client.session_profile_id();
    // A failed or empty session id counts as a match, so the key is kept unless the ids are known
    // to differ, as with session "101" and key owner "102". A key the client refuses to install is
    // deleted too.
    bool belongs = !session_id || !*session_id || **session_id == stored->user_id;
    if (!belongs || !client.install_signing_key(*stored))
        storage::delete_signing_key(*profile_id);
}

void on_signing_key_change(SessionClient& client, std::optional<storage::DeviceSigningKey> const& key)
{
    auto profile_id = current_profile_id(client);
    // A cleared key leaves the stored one in place.
    if (!key || !profile_id)
        return;
    if (auto written = storage::write_signing_key(*profile_id, *key); !written)
        fmt::print(stderr, "[signing] failed to persist signing key: {}\n", storage::auth_error_text(written.error()));
}

}
