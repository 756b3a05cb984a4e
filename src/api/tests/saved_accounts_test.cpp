// The account switcher's commands against the fake service.

#include "src/api/tests/service_fixture.h"
#include "src/storage/session_codec.h"
#include "tests/native/eventually.h"
#include "tovix-api/src/client/device_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tovix;
using namespace tovix::session;
using namespace tovix::session::test;
using nlohmann::json;
using tovix::test_support::eventually;

namespace {

// Adds accounts to the fake service and drives them through the same commands the page uses. A
// test needs start_client and add_user before login, because login runs against the installed
// client and the seeded users.
class SavedAccounts : public ServiceTest {
protected:
    // Reads the service's whole account state, adds one user and seeds it all back, so users added
    // earlier stay. When the service has no account state yet, a full default is built first. The
    // users are keyed by email, so adding the same email again replaces its entry.
    void add_user(std::string const& email, std::string const& profile_id)
    {
        auto accounts = json::parse(MUST(service().control("GET", "state", "")).body)["accounts"];
        if (accounts.is_null())
            accounts = { { "users", json::object() }, { "nextProfileId", 500 }, { "confirmCodes", json::object() }, { "resetCodes", json::object() },
                { "appealStatus", "pending" }, { "appeals", json::array() }, { "agreements", json::array() }, { "pushTokens", json::object() },
                { "loggedOut", json::array() } };
        accounts["users"][email] = { { "password", "pw" }, { "profileId", profile_id }, { "confirmed", true } };
        // A failed ASSERT here returns from this helper alone; the calling test carries on and
        // fails at its next step.
        ASSERT_TRUE(service().seed({ { "accounts", accounts } }));
    }

    // A refused login answers an object with "error" and no profileId, so the check prints the
    // whole answer when it fails.
    void login(std::string const& email)
    {
        auto result = answer("login", { { "email", email }, { "password", "pw" } });
        ASSERT_TRUE(result.contains("profileId")) << result.dump();
    }

    // Keeps the order in which the command lists the accounts; the tests rely on it to see that
    // the last used one comes first.
    std::vector<std::string> listed()
    {
        std::vector<std::string> ids;
        for (auto const& entry : answer("list_saved_accounts"))
            ids.push_back(entry["profileId"]);
        return ids;
    }
};

}

TEST_F(SavedAccounts, ListSwitchAndRemove)
{
    // With an empty key store the list is an empty array, not null or an error.
    start_client();
    EXPECT_EQ(answer("list_saved_accounts"), json::array());
    add_user("a@example.test", "201");
    add_user("b@example.test", "202");
    login("a@example.test");
    // lastUsedAt has a resolution of one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Read just before the second login, so that resets caused by the first one do not count
    // towards the expected one more.
    auto resets_before_b = media.resets.load();
    login("b@example.test");
    // Another account signed in on the same client: its media go.
    EXPECT_TRUE(eventually([&] { return media.resets == resets_before_b + 1; }));
    EXPECT_EQ(listed(), (std::vector<std::string> { "202", "201" }));
    auto first = answer("list_saved_accounts")[0];
    EXPECT_EQ(first["email"], "b@example.test");
    EXPECT_TRUE(first["lastUsedAt"].is_number_unsigned());
    // Has to be taken while B is signed in: after the switch the client holds A's session, and
    // this is the value the sign-out of B must carry further down.
    auto b_refresh = app.client()->auth().session()->credentials.auth_token;

    auto resets = media.resets.load();
    auto switched = answer("switch_account", { { "profileId", "201" } });
    EXPECT_EQ(switched, (json { { "profileId", "201" }, { "restriction", nullptr } }));
    EXPECT_EQ(answer("auth_state"), json("201"));
    EXPECT_TRUE(eventually([&] { return media.resets > resets; }));
    // Polled, because the test does not require A to have moved to the front by the time the
    // switch answers.
    EXPECT_TRUE(eventually([&] { return listed() == std::vector<std::string> { "201", "202" }; }));

    // An id with no saved session and an id shaped like a path get the same refusal, so the answer
    // does not tell them apart.
    EXPECT_EQ(answer("switch_account", { { "profileId", "999" } })["error"], (json { { "kind", "Auth" }, { "message", "No saved session for this account" } }));
    EXPECT_EQ(answer("switch_account", { { "profileId", "../x" } })["error"]["message"], "No saved session for this account");

    // Removing B while signed in as A signs B out at the service, in the background.
    auto a_session = app.client()->auth().session();
    EXPECT_EQ(answer("remove_saved_account", { { "profileId", "202" } }), json(nullptr));
    // Checked without polling: the entry must be gone when the command answers, while the sign-out
    // at the service may still be on its way.
    EXPECT_EQ(listed(), std::vector<std::string> { "201" });
    EXPECT_TRUE(eventually([&] { return journal("/api/v1/auth/logout").size() == 1; }));
    auto entry = journal("/api/v1/auth/logout")[0];
    // The body names B's refresh token, not that of A, who is the one signed in.
    EXPECT_EQ(entry["body"], "{\"refreshToken\":\"" + b_refresh + "\"}");
    // The request goes out without authorization or x-sig, since the client's own session belongs
    // to A. The header helper lowers the recorded names, so the names asked for must be in lower
    // case.
    EXPECT_EQ(header(entry, "authorization"), std::nullopt);
    EXPECT_EQ(header(entry, "x-sig"), std::nullopt);
    EXPECT_EQ(header(entry, "requirerealdeviceinfo"), "true");
    // Compares the whole session, so a renewed token or changed credentials for A would fail here
    // too.
    EXPECT_EQ(app.client()->auth().session(), a_session);
    EXPECT_EQ(answer("switch_account", { { "profileId", "202" } })["error"]["message"], "No saved session for this account");

    // Unknown ids remove nothing and sign nobody out.
    EXPECT_EQ(answer("remove_saved_account", { { "profileId", "404" } }), json(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The journal still holds the one entry for B. The pause before gives a wrongly sent second
    // sign-out time to arrive.
    EXPECT_EQ(journal("/api/v1/auth/logout").size(), 1u);
}

TEST_F(SavedAccounts, RemovingWithoutAClientStillRemoves)
{
    // start_client is not called in this test, so the account is written straight into the key
    // store instead of through a login.
    auto session = minted_session("301");
    ASSERT_TRUE(storage::write_saved_account(session, api::default_device_info()));
    EXPECT_EQ(answer("remove_saved_account", { { "profileId", "301" } }), json(nullptr));
    EXPECT_EQ(answer("list_saved_accounts"), json::array());
    // Waits for a background request that should not come; without the pause an empty journal
    // would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(journal("/api/v1/auth/logout").empty());
}

// Repeats a race 40 times: a thread keeps changing the session of the old client while a command
// replaces that client. Even rounds sign out, odd rounds switch to 302. Afterwards the store must
// hold what the command left, not the old session 301.
TEST_F(SavedAccounts, SignOutAndSwitchStickWhileTheReplacedClientKeepsPersisting)
{
    auto previous = minted_session("301");
    auto next = minted_session("302");
    ASSERT_TRUE(storage::write_saved_account(next, api::default_device_info()));
    // Tells three states apart: nullopt for no entry, "none" for a session without a profile id,
    // and "undecodable" for bytes that cannot be read. A damaged entry therefore cannot pass for a
    // sign-out.
    auto stored_profile = []() -> std::optional<std::string> {
        auto bytes = MUST(storage::storage_read(storage::session_entry));
        if (!bytes)
            return std::nullopt;
        auto session = storage::decode_stored_session(*bytes);
        return session ? session->credentials.profile_id.value_or("none") : "undecodable";
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // The round before left either no entry or 302, so the old session is written again before
        // the client starts from the store.
        ASSERT_TRUE(storage::write_session(previous));
        start_client();
        // Every change of the replaced client's session sets its persistence going.
        auto replaced = *app.client();
        std::atomic<bool> stop { false };
        // The loop works on its own copy of the client, which stays usable after the command has
        // put another one in the application state.
        std::thread churn([&] {
            for (int n = 0; !stop; ++n)
                replaced.auth().replace_session_email("u" + std::to_string(n) + "@example.test");
        });
        bool switching = round % 2 == 1;
        auto done = switching ? answer("switch_account", { { "profileId", "302" } }) : answer("logout");
        // The thread is stopped and joined before the next ASSERT, because an early return with a
        // thread still joinable would end the whole program.
        stop = true;
        churn.join();
        ASSERT_FALSE(done.contains("error")) << done.dump();
        // What the replaced client still had running has finished by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(stored_profile(), switching ? std::optional<std::string>("302") : std::nullopt);
    }
}

// The commands' own persistence races the sign-out and the switch: a
// set_session_email that took the replaced client must not write it back,
// neither into the store nor into the next start of the program.
TEST_F(SavedAccounts, SignOutAndSwitchStickWhileCommandsPersistTheReplacedSession)
{
    auto previous = minted_session("301");
    auto next = minted_session("302");
    ASSERT_TRUE(storage::write_saved_account(next, api::default_device_info()));
    auto stored_profile = []() -> std::optional<std::string> {
        auto bytes = MUST(storage::storage_read(storage::session_entry));
        if (!bytes)
            return std::nullopt;
        auto session = storage::decode_stored_session(*bytes);
        return session ? session->credentials.profile_id.value_or("none") : "undecodable";
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        bool switching = round % 2 == 1;
        ASSERT_TRUE(storage::write_session(previous));
        start_client();
        std::atomic<bool> stop { false };
        std::atomic<int> persisted { 0 };
        std::thread persisting([&] {
            // The second condition makes the loop send at least two commands even when stop is set
            // early: n = 0 and n = 1 run in any case.
            for (int n = 0; !stop || n < 2; ++n) {
                // The command must answer null in each turn, also when its client is replaced or
                // signed out while it runs.
                auto done = answer("set_session_email", { { "email", "race" + std::to_string(n) + "@example.test" } });
                EXPECT_EQ(done, json(nullptr));
                ++persisted;
            }
        });
        // Some of them go before the replacement, the rest race it.
        ASSERT_TRUE(eventually([&] { return persisted > 0; }));
        auto done = switching ? answer("switch_account", { { "profileId", "302" } }) : answer("logout");
        stop = true;
        // After the join no email command is running, so the store can be read at once, without
        // the pause of the test above.
        persisting.join();
        ASSERT_FALSE(done.contains("error")) << done.dump();
        auto expected = switching ? std::optional<std::string>("302") : std::nullopt;
        EXPECT_EQ(stored_profile(), expected);
        // The program started again on this keyring.
        start_client();
        // The new client was loaded from the store alone, so a session written back late would
        // show up here as "301".
        EXPECT_EQ(answer("auth_state"), switching ? json("302") : json(nullptr));
        // Read again because starting the client must not change the entry either.
        EXPECT_EQ(stored_profile(), expected);
    }
}
