/*
 * Calls the session commands directly, with a FakeHost in place of the application and a private
 * keyring as the real store. A test installs a client with a chosen session, runs a command, then
 * looks at the answer, at the client the host holds afterwards and at the entries in the keyring.
 * Installing a session does not write it to the store, so tests that need a stored one write it
 * themselves.
 */
#include "src/api/session_commands.h"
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

class SessionCommands : public storage::test::PrivateKeyring {
protected:
    // Returns the client as a shared pointer, so a test can still inspect it, or compare it with
    // its successor, after a command has replaced it in the host.
    std::shared_ptr<FakeClient> install(std::optional<storage::StoredSession> session)
    {
        auto client = std::make_shared<FakeClient>();
        client->session = std::move(session);
        client->device.device_id = "installed";
        host.installed = client;
        return client;
    }

    FakeHost host;
};

// The token's claims carry the reason "R" in all cases; it shows up in an answer when the session
// also has a restriction that takes its reason from there.
storage::StoredSession signed_in(std::string profile_id, std::optional<storage::Restriction> restriction = std::nullopt)
{
    return { { "a@b.c", std::move(profile_id), "rt" }, storage::StoredToken { test::token_with_claims(R"({"restrictionReason":"R"})"), 10, std::move(restriction) } };
}

TEST_F(SessionCommands, AuthStateAnswersTheProfileNumberAsText)
{
    // Before any client is installed the answer is null, not an error.
    EXPECT_TRUE(auth_state(host).is_null());
    struct Case {
        char const* profile_id;
        char const* answer;
    };
    // The id is read as an unsigned 64-bit number and written back as text, so leading zeros and
    // one plus sign vanish: "0042" gives "42". The largest value, 18446744073709551615, still
    // passes, and one more gives null, as do a minus sign, a lone sign, empty text and trailing
    // letters.
    Case const cases[] = {
        { "42", "\"42\"" }, { "0042", "\"42\"" }, { "+7", "\"7\"" }, { "1234567890123456789", "\"1234567890123456789\"" },
        { "18446744073709551615", "\"18446744073709551615\"" },
        { "18446744073709551616", "null" }, { "-1", "null" }, { "", "null" }, { "+", "null" }, { "-", "null" }, { "12a", "null" },
    };
    for (auto const& c : cases) {
        install(signed_in(c.profile_id));
        EXPECT_EQ(auth_state(host).dump(), c.answer) << c.profile_id;
    }
    // The profile id comes from the credentials, so a session without an access token still
    // answers.
    install(storage::StoredSession { { "a@b.c", "9", "rt" }, std::nullopt });
    EXPECT_EQ(auth_state(host).dump(), "\"9\"");
    install(storage::StoredSession { { "a@b.c", std::nullopt, "rt" }, std::nullopt });
    EXPECT_TRUE(auth_state(host).is_null());
    install(std::nullopt);
    EXPECT_TRUE(auth_state(host).is_null());
}

TEST_F(SessionCommands, AccountRestriction)
{
    // Null stands both for no client and for a session without a restriction.
    EXPECT_TRUE(account_restriction(host).is_null());
    install(signed_in("1"));
    EXPECT_TRUE(account_restriction(host).is_null());
    install(signed_in("1", storage::restriction::TrustVendorRejected {}));
    EXPECT_EQ(account_restriction(host).dump(),
        R"({"kind":"trustVendorRejected","region":null,"reason":"R","expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null})");
}

TEST_F(SessionCommands, LogoutDrawsANewDeviceAndRestartsSignedOut)
{
    auto old = install(signed_in("1"));
    // Stores the session so that the logout has an entry to delete; install alone would leave the
    // keyring empty.
    ASSERT_TRUE(storage::write_session(*old->session).has_value());

    auto first = logout(host);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_TRUE(first->is_null());
    // The arrow looks into the result and has_value asks the optional inside it: the read succeeds
    // and finds no entry.
    EXPECT_FALSE(storage::storage_read("session")->has_value());
    ASSERT_NE(host.installed, old);
    EXPECT_FALSE(host.installed->session);
    // Two dereferences, one for the result and one for the optional. The stored device must match
    // the one the new client runs with, or the next start would use another identity.
    auto stored_device = storage::decode_device_info(**storage::storage_read("device-info"));
    ASSERT_TRUE(stored_device.has_value());
    EXPECT_EQ(stored_device->device_id, host.installed->device.device_id);
    auto first_id = host.installed->device.device_id;

    // No "session" entry left: still a new identity and a new client.
    ASSERT_TRUE(logout(host).has_value());
    EXPECT_NE(host.installed->device.device_id, first_id);
    EXPECT_EQ(host.clients_started, 2);

    // A client that cannot be built makes the logout fail, and the error keeps its kind.
    host.start_failure = AppError::http("cannot build");
    auto failed = logout(host);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Http);
}

TEST_F(SessionCommands, LogoutStopsWhenTheStoreFails)
{
    install(signed_in("1"));
    // Revoking the keyring makes the store fail. The logout must then stop before it draws a
    // device or starts a client, which the two counters below confirm.
    ASSERT_EQ(keyctl_revoke(m_ring), 0);
    auto result = logout(host);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Auth error: Key has been revoked");
    EXPECT_EQ(host.clients_started, 0);
    EXPECT_EQ(host.devices_drawn, 0);
}

TEST_F(SessionCommands, SetSessionEmail)
{
    auto no_client = set_session_email(host, "x@y.z");
    ASSERT_FALSE(no_client.has_value());
    EXPECT_EQ(no_client.error().kind(), AppError::Kind::NotInitialized);

    // A client without a session accepts the call but writes nothing, so no "session" entry
    // appears from an email alone.
    install(std::nullopt);
    ASSERT_TRUE(set_session_email(host, "x@y.z").has_value());
    EXPECT_FALSE(storage::storage_read("session")->has_value());

    // An empty email is a valid value. It has to reach three places: the client's session, the
    // stored session and the index of saved accounts.
    auto client = install(signed_in("3"));
    ASSERT_TRUE(set_session_email(host, "").has_value());
    EXPECT_EQ(client->session->credentials.email, "");
    auto stored = storage::decode_stored_session(**storage::storage_read("session"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->credentials.email, "");
    EXPECT_EQ((*storage::read_account_index())[0].email, "");
}

TEST_F(SessionCommands, LoginResult)
{
    auto client = install(signed_in("5", storage::restriction::TrustVendorRejected {}));
    SignInOutcome outcome { storage::restriction::TrustVendorRejected {}, "5" };
    // The installed session's claims fill in the reason the outcome lacks.
    EXPECT_EQ(login_result_json(build_login_result(*client, outcome)),
        R"({"profileId":"5","restriction":{"kind":"trustVendorRejected","region":null,"reason":"R","expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null}})");

    // Without a session there are no claims to read. The restriction from the outcome is still
    // reported, now with a null reason.
    client->session.reset();
    EXPECT_EQ(login_result_json(build_login_result(*client, outcome)),
        R"({"profileId":"5","restriction":{"kind":"trustVendorRejected","region":null,"reason":null,"expiresAt":null,"subReason":null,"automated":null,"agreementCompleted":null}})");
    EXPECT_EQ(login_result_json(build_login_result(*client, { std::nullopt, "5" })), R"({"profileId":"5","restriction":null})");

    EXPECT_EQ(runtime_mode_name(), (std::pair<std::string_view, std::string_view> { "child", "default" }));
}

}
}
