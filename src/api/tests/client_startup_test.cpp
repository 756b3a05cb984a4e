// Client start-up from the key store and the watchers of the installed
// client, against the fake service.

#include "src/api/tests/service_fixture.h"
#include "src/lib/locale.h"
#include "src/media_proxy/media_proxy.h"
#include "src/storage/session_codec.h"
#include "tests/native/eventually.h"

#include <gtest/gtest.h>
#include <latch>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

class ClientStartup : public ServiceTest {
protected:
    std::optional<storage::StoredSession> stored_session()
    {
        auto bytes = storage::storage_read(storage::session_entry);
        if (!bytes || !*bytes)
            return std::nullopt;
        auto session = storage::decode_stored_session(**bytes);
        if (!session)
            return std::nullopt;
        return *session;
    }
};

}

TEST_F(ClientStartup, EmptyKeyStoreStartsSignedOutAndWritesNothing)
{
    start_client();
    EXPECT_EQ(answer("auth_state"), json(nullptr));
    EXPECT_EQ(answer("account_restriction"), json(nullptr));
    EXPECT_EQ(device_id().size(), 16u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto entry : { storage::session_entry, storage::device_info_entry, storage::account_index_entry })
        EXPECT_FALSE(MUST(storage::storage_read(entry)).has_value()) << entry;
    EXPECT_EQ(media.resets, 0);
}

TEST_F(ClientStartup, StoredSessionStartsTheClientAndRotatedTokensArePersisted)
{
    auto session = minted_session("77");
    ASSERT_TRUE(storage::write_session(session));
    start_client();
    EXPECT_EQ(answer("auth_state"), json("77"));
    // The watcher registers the account in the switcher when it starts.
    EXPECT_TRUE(eventually([] { return MUST(storage::read_account_index()).size() == 1; }));

    auto renewed = answer("refresh_token");
    EXPECT_EQ(renewed, (json { { "profileId", "77" }, { "restriction", nullptr } }));
    auto current = app.client()->auth().session();
    ASSERT_TRUE(current);
    EXPECT_NE(current->credentials.auth_token, session.credentials.auth_token);
    // The session entry is written before the switcher's copy: wait for both.
    EXPECT_TRUE(eventually([&] {
        auto stored = stored_session();
        return stored && stored->credentials.auth_token == current->credentials.auth_token;
    }));
    EXPECT_TRUE(eventually([&] {
        auto saved = MUST(storage::read_saved_account("77"));
        return saved && saved->session.credentials.auth_token == current->credentials.auth_token;
    }));
}

TEST_F(ClientStartup, SigningKeysAreRestoredOnlyForTheirOwnProfile)
{
    // A valid P-256 secret (d = 1), stored for another user.
    storage::DeviceSigningKey foreign { "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE", "someone-else" };
    ASSERT_TRUE(storage::write_signing_key("82", foreign));
    ASSERT_TRUE(storage::write_session(minted_session("82")));
    start_client();
    EXPECT_TRUE(eventually([] { return !storage::read_signing_key("82"); }));
    EXPECT_EQ(app.client()->subscribe_signing_key().borrow(), std::nullopt);

    // A signed request makes and registers a key; the watcher stores it.
    auto signed_echo = invoke("request", { { "method", "POST" }, { "path", "/api/v1/me/signed-echo" }, { "body", json { 1, 2, 3 } },
                                              { "contentType", "application/octet-stream" }, { "signed", true } });
    ASSERT_TRUE(signed_echo);
    EXPECT_TRUE(eventually([] { return storage::read_signing_key("82").has_value(); }));
    auto stored = *storage::read_signing_key("82");
    EXPECT_EQ(stored.user_id, "82");

    // The next client of that account signs with the stored key: no new registration.
    start_client();
    EXPECT_TRUE(eventually([&] { return app.client()->subscribe_signing_key().borrow() == stored; }));
    auto registrations = journal("/api/v1/me/device-key").size();
    ASSERT_TRUE(invoke("request", { { "method", "POST" }, { "path", "/api/v1/me/signed-echo" }, { "body", json { 4 } },
        { "contentType", "application/octet-stream" }, { "signed", true } }));
    EXPECT_EQ(journal("/api/v1/me/device-key").size(), registrations);
}

TEST_F(ClientStartup, TheApiLocaleGoesIntoEveryNewClient)
{
    EXPECT_EQ(answer("set_api_locale", { { "locale", "pt-BR" } }), json(nullptr));
    ASSERT_TRUE(storage::write_device_info(api::default_device_info()));
    start_client();
    EXPECT_TRUE(eventually([&] { return app.client()->device_info().locale == "pt_BR"; }));
    EXPECT_EQ(app.client()->device_info().accept_language, "pt-BR");
    EXPECT_EQ(answer("logout"), json(nullptr));
    EXPECT_TRUE(eventually([&] { return app.client()->device_info().accept_language == "pt-BR"; }));
}

// The page's set_api_locale racing the start of a new client (a sign-out):
// whichever comes last, the installed client speaks the latest language.
TEST_F(ClientStartup, TheLatestLocaleWinsOverAClientStartingMeanwhile)
{
    EXPECT_EQ(answer("set_api_locale", { { "locale", "en-US" } }), json(nullptr));
    ASSERT_TRUE(storage::write_device_info(api::default_device_info()));
    start_client();
    char const* const languages[] = { "de-DE", "fr-FR", "pt-BR", "es-419" };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // The page picks a language just as the signed-out client starts.
        std::thread choosing;
        app.after_locale_read = [&] {
            choosing = std::thread([&] { EXPECT_EQ(answer("set_api_locale", { { "locale", languages[round % 4] } }), json(nullptr)); });
        };
        EXPECT_EQ(answer("logout"), json(nullptr));
        choosing.join();
        app.after_locale_read = nullptr;
        auto latest = *app.state->api_locale();
        EXPECT_EQ(latest.language_tag, languages[round % 4]);
        auto device = app.client()->device_info();
        EXPECT_EQ(device.locale, latest.locale_tag);
        EXPECT_EQ(device.accept_language, latest.language_tag);
    }
}

class StartupIdentity : public ClientStartup {
protected:
    StartupIdentity() { m_record_identity = [] { parse_app_version("1.0.6-7"); }; }
};

TEST_F(StartupIdentity, TheProgramVersionIsRecordedBeforeTheFirstClientSends)
{
    start_client();
    ASSERT_EQ(invoke("request", { { "method", "GET" }, { "path", "/api/v1/me" }, { "unauthenticated", true } }).has_value(), true);
    auto entries = journal("/api/v1/me");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(header(entries[0], "user-agent"), "tovix1/1.0.6;7;Free;Linux;PC;unknown");
}

TEST_F(ClientStartup, UndecodableStoredSessionStartsSignedOut)
{
    std::vector<uint8_t> garbage { 0xc1, 0x00, 0x13 };
    ASSERT_TRUE(storage::storage_write(storage::session_entry, garbage));
    start_client();
    EXPECT_EQ(answer("auth_state"), json(nullptr));
}

// A renewal that the client starts on its own (the token is about to expire)
// and that ends the session must still reach the page.
TEST_F(ClientStartup, BackgroundRenewalOutcomesReachThePage)
{
    struct Case {
        char const* name;
        json refresh_answer;
        char const* event;
        json payload;
    };
    Case const cases[] = {
        { "ban", { { "status", 403 }, { "headers", { { "content-type", "application/problem+json" } } },
                     { "body", { { "code", "account_banned" }, { "title", "Account banned" }, { "ban", { { "reason", "spam" }, { "profileId", "78" } } } } } },
            "auth:banned",
            json { { "kind", "profile" }, { "message", "Account banned" }, { "reason", "spam" }, { "subReason", nullptr }, { "automated", nullptr }, { "profileId", "78" } } },
        { "expiry", { { "status", 401 }, { "body", { { "code", "invalid_refresh_token" }, { "title", "Session expired" } } } },
            "auth:session-error",
            json { { "message", "Not signed in" }, { "transient", false }, { "unauthorized", true } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service().reset());
        ASSERT_TRUE(storage::write_session(minted_session("78", 20)));
        start_client();
        ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", c.refresh_answer, 1));
        auto outcome = invoke("request", { { "method", "GET" }, { "path", "/api/v1/me" } });
        EXPECT_FALSE(outcome);
        auto event = app.wait_for_event(c.event);
        ASSERT_TRUE(event);
        EXPECT_EQ(json::parse(event->payload.dump()), c.payload);
    }
}

TEST_F(ClientStartup, SignOutReplacesTheClientWithAFreshDevice)
{
    ASSERT_TRUE(storage::write_session(minted_session("79")));
    start_client();
    // The watcher registers the account in the switcher when it starts.
    ASSERT_TRUE(eventually([] { return MUST(storage::read_saved_account("79")).has_value(); }));
    auto first_device = device_id();
    auto first_client = *app.client();
    EXPECT_EQ(answer("logout"), json(nullptr));
    EXPECT_FALSE(MUST(storage::storage_read(storage::session_entry)).has_value());
    EXPECT_EQ(answer("auth_state"), json(nullptr));
    EXPECT_NE(device_id(), first_device);
    auto stored_device = MUST(storage::storage_read(storage::device_info_entry));
    ASSERT_TRUE(stored_device);
    // The replaced client is signed out and the media proxy emptied, detached.
    EXPECT_TRUE(eventually([&] { return media.resets == 1 && !first_client.auth().session(); }));
    // Sign-out keeps the saved account for the switcher.
    EXPECT_TRUE(MUST(storage::read_saved_account("79")).has_value());
    EXPECT_EQ(answer("logout"), json(nullptr));
    EXPECT_TRUE(eventually([&] { return media.resets == 2; }));
}

// The program's media proxy under the session layer.
class SessionMedia : public ClientStartup {
protected:
    SessionMedia() { m_media_proxy = &proxy; }

    // A failed fetch the proxy remembers until the next session change.
    void fail_fetch(std::string const& key) { proxy.record_failure(key, { media::MediaFailureKind::Status, 403, std::nullopt, "media.example" }, proxy.generation()); }

    media::MediaProxy proxy;
};

// Nothing the media proxy fetched for nobody or for someone else outlives a
// change of the signed-in account: a sign-in after a signed-out start, and a
// sign-out by the client, empty it as a sign-out command does.
TEST_F(SessionMedia, SigningInFromSignedOutEmptiesTheMediaProxy)
{
    start_client();
    fail_fetch("before-sign-in");
    auto result = answer("login", { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", true } });
    ASSERT_EQ(result["profileId"], "101") << result.dump();
    EXPECT_TRUE(eventually([&] { return !proxy.find_failure("before-sign-in"); }));

    // A renewal keeps the account and what was fetched for it.
    fail_fetch("signed-in");
    ASSERT_TRUE(invoke("refresh_token"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(proxy.find_failure("signed-in"));

    app.client()->auth().clear_session();
    EXPECT_TRUE(eventually([&] { return !proxy.find_failure("signed-in"); }));
}

TEST_F(ClientStartup, SessionEmailIsReplacedAndPersisted)
{
    EXPECT_EQ(answer("set_session_email", { { "email", "x@y" } })["error"]["kind"], "NotInitialized");
    ASSERT_TRUE(storage::write_session(minted_session("80")));
    start_client();
    EXPECT_EQ(answer("set_session_email", { { "email", "new@example.test" } }), json(nullptr));
    EXPECT_EQ(app.client()->auth().session()->credentials.email, "new@example.test");
    EXPECT_EQ(stored_session()->credentials.email, "new@example.test");
    EXPECT_EQ(MUST(storage::read_account_index()).at(0).email, "new@example.test");
}

// Holds every worker of the runtime until released: tasks spawned meanwhile
// have not run yet.
class HeldWorkers {
public:
    HeldWorkers(RuntimeHandle const& runtime, std::size_t workers)
        : m_release(m_gate.get_future().share())
    {
        std::latch holding(static_cast<std::ptrdiff_t>(workers));
        for (std::size_t i = 0; i < workers; ++i) {
            m_tasks.push_back(runtime.spawn([&holding, release = m_release]() -> Task<void> {
                holding.count_down();
                release.wait();
                co_return;
            }));
        }
        holding.wait();
    }
    ~HeldWorkers() { release(); }
    void release()
    {
        if (!m_released.exchange(true))
            m_gate.set_value();
    }

private:
    std::promise<void> m_gate;
    std::shared_future<void> m_release;
    std::atomic<bool> m_released { false };
    std::vector<TaskHandle<void>> m_tasks;
};

// A session change, a signing key and an auth event sent after the client is
// installed but before its watchers first ran still reach them.
TEST_F(ClientStartup, ChangesRightAfterStartUpAreNotLost)
{
    ASSERT_TRUE(storage::write_session(minted_session("83")));
    storage::DeviceSigningKey key { "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE", "83" };
    {
        HeldWorkers held(m_runtime->handle(), m_runtime->worker_count());
        start_client();
        auto client = *app.client();
        client.auth().replace_session_email("early@example.test");
        client.core().publish_signing_key(key);
        client.auth().send_event(api::SessionRestored {});
    }
    EXPECT_TRUE(eventually([&] {
        auto stored = stored_session();
        return stored && stored->credentials.email == "early@example.test";
    }));
    EXPECT_TRUE(eventually([&] { return storage::read_signing_key("83") == key; }));
    EXPECT_TRUE(app.wait_for_event("auth:session-ok"));
}

TEST_F(ClientStartup, ARestrictionIsAnnouncedOncePerChange)
{
    json auth = json::parse(MUST(service().control("GET", "state", "")).body)["auth"];
    auth["claims"]["101"] = { { "restriction", "TRUST_VENDOR_REJECTED" } };
    ASSERT_TRUE(service().seed({ { "auth", auth } }));
    start_client();
    auto announcements = [&] {
        int count = 0;
        for (auto const& event : app.events())
            count += event.name == "auth:restriction";
        return count;
    };
    json sign_in { { "email", "user@example.test" }, { "password", "secret" }, { "keepDevice", true } };
    auto result = answer("login", sign_in);
    EXPECT_EQ(result["restriction"]["kind"], "trustVendorRejected");
    EXPECT_TRUE(eventually([&] { return announcements() == 1; }));
    ASSERT_TRUE(invoke("refresh_token"));
    ASSERT_TRUE(invoke("refresh_token"));
    EXPECT_EQ(answer("account_restriction")["kind"], "trustVendorRejected");
    // Signed out by the client and in again: the same restriction is news.
    app.client()->auth().clear_session();
    EXPECT_TRUE(eventually([&] { return !MUST(storage::storage_read(storage::session_entry)).has_value(); }));
    ASSERT_TRUE(invoke("login", sign_in));
    EXPECT_TRUE(eventually([&] { return announcements() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(announcements(), 2);
}

namespace {

// Recovery pauses run on a clock the test moves.
class SessionRecovery : public ServiceTest {
protected:
    SessionRecovery() { m_virtual_clock = std::make_unique<VirtualClock>(std::chrono::system_clock::now()); }

    size_t refreshes() { return journal("/api/v1/auth/refresh").size(); }

    // A renewal the client starts on its own fails for a passing reason.
    void fail_background_renewal(int failures)
    {
        ASSERT_TRUE(storage::write_session(minted_session("90", 20)));
        start_client();
        ASSERT_TRUE(service().script("POST /api/v1/auth/refresh", { { "status", 503 }, { "body", "busy" } }, failures));
        // The request itself still goes with the token it has.
        (void)invoke("request", { { "method", "GET" }, { "path", "/api/v1/me" } });
        EXPECT_EQ(refreshes(), 1u);
    }

    // Moves the clock once the recovery waits on it (the renewal's own
    // transfer deadline, a longer timer, may be pending too).
    void pass(std::chrono::milliseconds pause)
    {
        m_virtual_clock->wait_for_timer_due_within(pause);
        m_virtual_clock->advance(pause);
    }
};

}

TEST_F(SessionRecovery, ThreeFailedAttemptsEndTransient)
{
    fail_background_renewal(4);
    pass(std::chrono::milliseconds(1500));
    EXPECT_TRUE(eventually([&] { return refreshes() == 2; }));
    pass(std::chrono::milliseconds(4000));
    EXPECT_TRUE(eventually([&] { return refreshes() == 3; }));
    pass(std::chrono::milliseconds(12000));
    auto event = app.wait_for_event("auth:session-error");
    ASSERT_TRUE(event);
    EXPECT_EQ(refreshes(), 4u);
    EXPECT_EQ(event->payload["unauthorized"], false);
    EXPECT_EQ(event->payload["transient"], true);
    EXPECT_EQ(event->payload["message"], "API error 503 unknown: busy") << event->payload.dump();
}

TEST_F(SessionRecovery, ASecondAttemptThatWorksRestoresTheSession)
{
    fail_background_renewal(2);
    pass(std::chrono::milliseconds(1500));
    EXPECT_TRUE(eventually([&] { return refreshes() == 2; }));
    pass(std::chrono::milliseconds(4000));
    ASSERT_TRUE(app.wait_for_event("auth:session-ok"));
    EXPECT_EQ(refreshes(), 3u);
    for (auto const& event : app.events())
        EXPECT_NE(event.name, "auth:session-error");
    EXPECT_EQ(answer("auth_state"), json("90"));
}
