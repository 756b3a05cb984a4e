/*
 * Runs start-up, locale handling, the session persist watcher and the signing key functions
 * against a fake host and client, with records kept in the fixture's keyring. Records are planted
 * either as raw bytes through keyctl_padd or through the storage writers, and the checks read the
 * keyring back as well as the fakes' state. Steps within a test build on one another: keyring
 * contents, recorded events and the client's session carry over, so reordering them changes what
 * later checks mean.
 */
#include "src/api/session_watchers.h"
#include "src/api/tests/fake_session.h"
#include "src/api/tests/token_builder.h"
#include "src/storage/device_info_codec.h"
#include "src/storage/session_codec.h"
#include "src/storage/tests/keyring_fixture.h"

#include <gtest/gtest.h>

namespace tovix::session {
namespace {

using test::FakeClient;
using test::FakeHost;

class SessionWatchers : public storage::test::PrivateKeyring {
protected:
    FakeHost host;
};

// Everything except the profile id and the restriction is fixed, so two calls with the same
// arguments give equal sessions and a test can compare a decoded record with a fresh call.
storage::StoredSession session_of(std::string profile_id, std::optional<storage::Restriction> restriction = std::nullopt)
{
    return { { "a@b.c", std::move(profile_id), "rt" }, storage::StoredToken { test::token_with_claims("{}"), 99, std::move(restriction) } };
}

TEST_F(SessionWatchers, FirstStartWithAnEmptyStore)
{
    ::testing::internal::CaptureStderr();
    api_client_startup(host);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(host.installed);
    EXPECT_FALSE(host.installed->session);
    EXPECT_EQ(host.installed->device.device_id, "device-1");
    // Start-up hands out a new device id here but is expected to leave both records unwritten.
    EXPECT_TRUE(keyctl_pipe("session").empty());
    EXPECT_TRUE(keyctl_pipe("device-info").empty());
}

TEST_F(SessionWatchers, StartUpRestoresTheStoredRecords)
{
    storage::DeviceInfo device;
    device.device_id = "stored";
    keyctl_padd("device-info", storage::encode_device_info(device));
    keyctl_padd("session", storage::encode_stored_session(session_of("8")));
    // Unlike the two records above, this one is expected to be gone once start-up has run.
    keyctl_padd("device-signing-key", { 0x90 });
    api_client_startup(host);
    EXPECT_EQ(host.installed->device.device_id, "stored");
    EXPECT_EQ(host.installed->session, session_of("8"));
    EXPECT_TRUE(keyctl_pipe("device-signing-key").empty());
}

TEST_F(SessionWatchers, UndecodableRecordsStartSignedOutSilently)
{
    keyctl_padd("session", { 0xc1 });
    keyctl_padd("device-info", { 0x81, 0xa1, 'x' });
    ::testing::internal::CaptureStderr();
    api_client_startup(host);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(host.installed->session);
    EXPECT_EQ(host.installed->device.device_id, "device-1");

    // A client that fails to start is reported on stderr, unlike a record that fails to decode.
    host.start_failure = AppError::http("no TLS");
    ::testing::internal::CaptureStderr();
    api_client_startup(host);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: failed to initialize ApiClient: HTTP error: no TLS\n");
}

TEST_F(SessionWatchers, LocaleOnlyAppliesToAGivenDevice)
{
    storage::DeviceInfo device;
    device.locale = "en_US";
    auto applied = client_device_info(device, std::pair<std::string, std::string> { "pt_BR", "pt-BR" }, host);
    EXPECT_EQ(applied.locale, "pt_BR");
    EXPECT_EQ(applied.accept_language, "pt-BR");
    // With no device given, the pair is dropped: the host's new device keeps an empty locale.
    auto fresh = client_device_info(std::nullopt, std::pair<std::string, std::string> { "pt_BR", "pt-BR" }, host);
    EXPECT_EQ(fresh.device_id, "device-1");
    EXPECT_EQ(fresh.locale, "");
}

TEST_F(SessionWatchers, PersistWatcherStoresChangesAndAnnouncesRestrictions)
{
    using storage::restriction::Other;
    auto client = std::make_shared<FakeClient>();
    client->session = session_of("4", Other { "X" });
    SessionPersistWatcher watcher(host, client);
    watcher.start();
    // Starting lists the profile in the account index but writes no session record; that waits for
    // the first on_change.
    EXPECT_EQ(storage::read_account_index()->size(), 1u);
    EXPECT_TRUE(keyctl_pipe("session").empty());

    // Same restriction as at start: persisted, not announced.
    client->session->credentials.auth_token = "rotated";
    watcher.on_change(client->session);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(storage::decode_stored_session(keyctl_pipe("session"))->credentials.auth_token, "rotated");

    // Lifted: persisted, no event.
    client->session = session_of("4");
    watcher.on_change(client->session);
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(storage::decode_stored_session(keyctl_pipe("session")), session_of("4"));

    client->session = session_of("4", Other { "Y" });
    watcher.on_change(client->session);
    // The repeated call carries the same restriction, so one event is expected from the two.
    watcher.on_change(client->session);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].name, "auth:restriction");
    EXPECT_EQ(host.events[0].payload["reason"], "Y");

    // Sign-out deletes only "session"; the same restriction after it is news again.
    client->session.reset();
    watcher.on_change(std::nullopt);
    EXPECT_TRUE(keyctl_pipe("session").empty());
    EXPECT_FALSE(keyctl_pipe("session-4").empty());
    client->session = session_of("4", Other { "Y" });
    watcher.on_change(client->session);
    EXPECT_EQ(host.events.size(), 2u);
}

TEST_F(SessionWatchers, SigningKeyOfAnotherProfileIsDeleted)
{
    FakeClient client;
    client.session = session_of("5");
    std::string const key(43, 'k');
    // Stored under profile 5 but naming 6: the key text is the one accepted further down, so the
    // mismatch alone causes the deletion.
    ASSERT_TRUE(storage::write_signing_key("5", { key, "6" }).has_value());
    restore_signing_key(client);
    EXPECT_FALSE(client.installed_key);
    EXPECT_FALSE(storage::read_signing_key("5"));

    // Here the profile matches, and the key text is what gets the record deleted.
    ASSERT_TRUE(storage::write_signing_key("5", { "short", "5" }).has_value());
    restore_signing_key(client);
    EXPECT_FALSE(storage::read_signing_key("5"));

    ASSERT_TRUE(storage::write_signing_key("5", { key, "5" }).has_value());
    restore_signing_key(client);
    EXPECT_EQ(client.installed_key, (storage::DeviceSigningKey { key, "5" }));

    on_signing_key_change(client, storage::DeviceSigningKey { std::string(43, 'n'), "5" });
    EXPECT_EQ(storage::read_signing_key("5")->key, std::string(43, 'n'));
    // With nobody signed in, a key change is not written, so the earlier key of n's is still the
    // one read back.
    client.session.reset();
    on_signing_key_change(client, storage::DeviceSigningKey { std::string(43, 'z'), "5" });
    EXPECT_EQ(storage::read_signing_key("5")->key, std::string(43, 'n'));
}

}
}
