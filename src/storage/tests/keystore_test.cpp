/*
 * Exercises the kernel-keyring storage from single entries up to whole accounts. The fixture
 * installs a private ring as the process-wide store, so the storage calls here take no store
 * argument, and the keyctl helpers reach the same ring from outside to inspect or plant raw bytes.
 * FixedSource stands in for a live client: persist_session takes the session and device from it
 * and fills the session, device, saved-account and index entries. Later tests race several
 * writers, revoke the ring, and use up a real quota in a forked child.
 */
#include "src/storage/device_info_codec.h"
#include "src/storage/key_store.h"
#include "src/storage/saved_account_codec.h"
#include "src/storage/session_codec.h"
#include "src/storage/storage.h"
#include "src/storage/tests/keyring_fixture.h"
#include "src/storage/tests/test_bytes.h"

#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tovix::storage {
namespace {

using test::bytes_of;
using test::hex;
using KeyStoreTest = test::PrivateKeyring;

// The profile id picks the entries that get written, and a different email tells two saves of the
// same account apart.
StoredSession session_for(std::string profile_id, std::string email = "a@b.c")
{
    return { { std::move(email), std::move(profile_id), "refresh-" + email }, StoredToken { "h.p.s", 1700000000, std::nullopt } };
}

DeviceInfo device(std::string id = "0123456789abcdef")
{
    DeviceInfo info;
    info.device_id = std::move(id);
    info.os = "Linux";
    info.locale = "en_US";
    return info;
}

// A session source under the test's control. Only set() and current_session() take the lock.
// Direct writes to session, info or is_retired belong before other threads use the source.
class FixedSource : public SessionSource {
public:
    std::optional<StoredSession> session;
    DeviceInfo info = device();

    std::optional<StoredSession> current_session() const override
    {
        // The return value is copied before the guard is released, so a concurrent set() cannot
        // change the string halfway through the copy.
        std::lock_guard lock(m_lock);
        return session;
    }
    DeviceInfo current_device_info() const override { return info; }
    bool retired() const override { return is_retired; }
    bool is_retired { false };

    void set(std::optional<StoredSession> value)
    {
        std::lock_guard lock(m_lock);
        session = std::move(value);
    }

private:
    // Mutable because current_session() is const and still has to lock.
    mutable std::mutex m_lock;
};

// Keeps the order of the list, so a test can compare the order as well as the members.
std::vector<std::string> ids_of(std::vector<SavedAccountMeta> const& list)
{
    std::vector<std::string> ids;
    for (auto const& meta : list)
        ids.push_back(meta.profile_id);
    return ids;
}

TEST_F(KeyStoreTest, PrimitivesReadWriteReplaceDelete)
{
    // The keyctl helpers look entries up by this same description.
    EXPECT_EQ(KeyStore::description("session-42"), "keyring:session-42@tovix");
    // A missing entry is a success holding an empty optional. The outer has_value() says the call
    // worked, the inner one says the entry exists.
    auto absent = storage_read("session");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    EXPECT_TRUE(storage_delete("never-written").has_value());

    // The 00 in the middle shows that payloads go by length and do not end at a zero byte.
    auto first = bytes_of("01 02 00 ff");
    ASSERT_TRUE(storage_write("session", first).has_value());
    EXPECT_EQ(**storage_read("session"), first);
    // One byte replacing four would expose a leftover tail of the old value.
    auto second = bytes_of("90");
    ASSERT_TRUE(storage_write("session", second).has_value());
    EXPECT_EQ(**storage_read("session"), second);
    EXPECT_EQ(keyctl_pipe("session"), second);

    ASSERT_TRUE(storage_delete("session").has_value());
    auto gone = storage_read("session");
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_FALSE(gone->has_value());
    // The search finds nothing, so keyctl prints only to the discarded stderr and the output is
    // empty.
    EXPECT_TRUE(keyctl_pipe("session").empty());
    // Deleting again, and writing after a delete, both work at once.
    EXPECT_TRUE(storage_delete("session").has_value());
    ASSERT_TRUE(storage_write("session", first).has_value());
    EXPECT_EQ(**storage_read("session"), first);
}

TEST_F(KeyStoreTest, StoredBytesAreTheEncodedRecords)
{
    FixedSource source;
    source.session = StoredSession { { "a@b.c", "42", "rt" },
        StoredToken { "h.p.s", 1700000000, restriction::AgeVerification { VerificationRegion::Us, "x" } } };
    // 1700000000 is 65 53 f1 00 in hex, so the token's expiry and the index entry's lastUsedAt
    // show the same four bytes after the ce marker.
    persist_session(source, 1700000000);

    // In msgpack a short string starts with a0 plus its length, a small map with 80 plus its pair
    // count, a small array with 90 plus its element count. So ab opens the 11 letters of
    // "credentials" and 82 a map of two. The restriction is a map of one, keyed by the variant's
    // name.
    EXPECT_EQ(hex(keyctl_pipe("session")),
        hex(bytes_of(R"(82 ab"credentials" 83 a5"email" a5"a@b.c" aa"profile_id" a2"42" aa"auth_token" a2"rt" )"
                     R"(a5"token" 83 aa"session_id" a5"h.p.s" aa"expires_at" ce 65 53 f1 00 ab"restriction" )"
                     R"(81 af"AgeVerification" 82 a6"region" a2"Us" a6"reason" a1"x")")));
    // Comparing with the encoders' own output checks which record lands in which entry. The byte
    // layout is spelled out only for the session and the index.
    EXPECT_EQ(hex(keyctl_pipe("device-info")), hex(encode_device_info(source.info)));
    EXPECT_EQ(hex(keyctl_pipe("session-42")), hex(encode_saved_account({ *source.session, source.info })));
    EXPECT_EQ(hex(keyctl_pipe("account-index")), hex(bytes_of(R"(91 83 a9"profileId" a2"42" a5"email" a5"a@b.c" aa"lastUsedAt" ce 65 53 f1 00)")));

    ASSERT_TRUE(write_signing_key("42", { std::string(43, 'k'), "42" }).has_value());
    EXPECT_EQ(hex(keyctl_pipe("device-signing-key-42")), hex(encode_signing_key({ std::string(43, 'k'), "42" })));
}

TEST_F(KeyStoreTest, InjectedLenientFormsReadBack)
{
    // A saved account as an array of two, its session as an array and its
    // device as a map in reverse order with an unknown key.
    keyctl_padd("session-7",
        bytes_of(R"(92 91 93 a1"e" a1"7" a1"r" 8c a6"future" 81 a1"k" 90 a8"timezone" a3"UTC" a6"locale" a0 af"accept_language" a0 )"
                 R"(ac"manufacturer" a0 ac"device_model" a0 ae"advertising_id" a0 a9"total_ram" a1"0" b1"screen_resolution" a0 )"
                 R"(a2"os" a5"Linux" a9"device_id" a2"id" ab"device_type" cd 00 02 ff ff)"));
    // The session array, 91, holds just the credentials, so the token reads back as nullopt. The
    // unknown key "future" carries a nested map that has to be skipped whole. The two ff bytes
    // after device_type's value, cd 00 02, lie past the end of the record and do not spoil it. No
    // build_id is given, so it comes back empty.
    auto account = read_saved_account("7");
    ASSERT_TRUE(account.has_value()) << account.error().message();
    ASSERT_TRUE(account->has_value());
    EXPECT_EQ((*account)->session, (StoredSession { { "e", "7", "r" }, std::nullopt }));
    EXPECT_EQ((*account)->device.device_id, "id");
    EXPECT_EQ((*account)->device.timezone, "UTC");
    EXPECT_EQ((*account)->device.build_id, "");

    // Here the map keys are field positions, 01 before 00, and the key text is a binary value (c4)
    // instead of a string. Position 0 is the "ab" field and position 1 the profile id.
    keyctl_padd("device-signing-key-7", bytes_of(R"(82 01 a1"7" 00 c4 02 "ab")"));
    EXPECT_EQ(read_signing_key("7"), (DeviceSigningKey { "ab", "7" }));

    keyctl_padd("account-index", bytes_of(R"(91 93 a1"7" a1"e" 05)"));
    EXPECT_EQ(*read_account_index(), (std::vector<SavedAccountMeta> { { "7", "e", 5 } }));
}

TEST_F(KeyStoreTest, GarbageEntries)
{
    // c1 is the one marker msgpack reserves, so no record can start with it. A saved account that
    // does not decode reads as absent, not as an error.
    keyctl_padd("session-9", bytes_of("c1 00"));
    auto account = read_saved_account("9");
    ASSERT_TRUE(account.has_value());
    EXPECT_FALSE(account->has_value());

    // A well-formed msgpack string, but not a signing key record, so it also reads as no key.
    keyctl_padd("device-signing-key-9", bytes_of("a1 \"x\""));
    EXPECT_FALSE(read_signing_key("9").has_value());

    // Unlike the two entries above, an undecodable index is reported as an error.
    keyctl_padd("account-index", bytes_of("c1"));
    auto list = read_account_index();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(), "wrong msgpack marker Reserved");
    // Every list update starts by reading the list, so it keeps failing and the entry stays as it is.
    auto written = write_saved_account(session_for("9"), device(), 10);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "wrong msgpack marker Reserved");
    EXPECT_EQ(keyctl_pipe("account-index"), bytes_of("c1"));
}

TEST_F(KeyStoreTest, AccountSwitcherOrder)
{
    ASSERT_TRUE(write_saved_account(session_for("A"), device(), 100).has_value());
    ASSERT_TRUE(write_saved_account(session_for("B"), device(), 101).has_value());
    // Stored order is the order of first saving, while the sorted view puts the most recent use
    // first.
    EXPECT_EQ(ids_of(*read_account_index()), (std::vector<std::string> { "A", "B" }));
    EXPECT_EQ(ids_of(*read_account_index_sorted()), (std::vector<std::string> { "B", "A" }));

    // Saving a known id updates its element in place: A keeps the first position and takes the new
    // email and time.
    ASSERT_TRUE(write_saved_account(session_for("A", "new@b.c"), device(), 102).has_value());
    auto stored = *read_account_index();
    EXPECT_EQ(stored, (std::vector<SavedAccountMeta> { { "A", "new@b.c", 102 }, { "B", "a@b.c", 101 } }));
    EXPECT_EQ(ids_of(*read_account_index_sorted()), (std::vector<std::string> { "A", "B" }));

    // Equal times keep the stored order.
    ASSERT_TRUE(write_saved_account(session_for("C"), device(), 102).has_value());
    // A and C share 102 and A is stored first, so C follows it. B, at 101, comes last.
    EXPECT_EQ(ids_of(*read_account_index_sorted()), (std::vector<std::string> { "A", "C", "B" }));

    // A session without profile id touches nothing.
    StoredSession anonymous { { "x@y.z", std::nullopt, "r" }, std::nullopt };
    ASSERT_TRUE(write_saved_account(anonymous, device(), 200).has_value());
    EXPECT_EQ(read_account_index()->size(), 3u);
}

TEST_F(KeyStoreTest, DeletingSavedAccounts)
{
    ASSERT_TRUE(write_saved_account(session_for("A"), device(), 1).has_value());
    ASSERT_TRUE(write_saved_account(session_for("B"), device(), 2).has_value());
    ASSERT_TRUE(write_signing_key("A", { "k", "A" }).has_value());

    ASSERT_TRUE(delete_saved_account("missing").has_value());
    EXPECT_EQ(ids_of(*read_account_index()), (std::vector<std::string> { "A", "B" }));

    // One call removes the saved account, its signing key and its place in the index.
    ASSERT_TRUE(delete_saved_account("A").has_value());
    EXPECT_FALSE(read_saved_account("A")->has_value());
    EXPECT_FALSE(read_signing_key("A").has_value());
    EXPECT_TRUE(read_saved_account("B")->has_value());
    EXPECT_EQ(ids_of(*read_account_index()), (std::vector<std::string> { "B" }));

    ASSERT_TRUE(delete_saved_account("B").has_value());
    // 90 is an empty array: the index entry stays in the ring when the last account goes.
    EXPECT_EQ(keyctl_pipe("account-index"), bytes_of("90"));
}

TEST_F(KeyStoreTest, PersistSession)
{
    FixedSource source;
    // Without a session nothing is written, not even the device info that the source could supply.
    persist_session(source, 5);
    EXPECT_FALSE(storage_read("session")->has_value());
    EXPECT_FALSE(storage_read("device-info")->has_value());

    // Without a profile id the session and the device are stored, but no account is registered in
    // the index.
    source.session = StoredSession { { "x@y.z", std::nullopt, "r" }, std::nullopt };
    persist_session(source, 5);
    EXPECT_EQ(**storage_read("session"), encode_stored_session(*source.session));
    EXPECT_EQ(**storage_read("device-info"), encode_device_info(source.info));
    EXPECT_FALSE(storage_read("account-index")->has_value());

    source.session = session_for("5");
    persist_session(source, 6);
    // The second persist moves the time from 6 to 7 and adds no second element.
    persist_session(source, 7);
    EXPECT_EQ(*read_account_index(), (std::vector<SavedAccountMeta> { { "5", "a@b.c", 7 } }));
    EXPECT_EQ((*read_saved_account("5"))->session, *source.session);

    // A replaced client's persistence writes and deletes nothing.
    FixedSource replaced;
    replaced.session = session_for("6");
    replaced.is_retired = true;
    persist_session(replaced, 8);
    forget_stored_session(replaced);
    EXPECT_EQ(**storage_read("session"), encode_stored_session(*source.session));
    EXPECT_FALSE(read_saved_account("6")->has_value());

    // Forgetting drops only the current session. The saved account stays, so it can still be
    // switched to.
    forget_stored_session(source);
    EXPECT_FALSE(storage_read("session")->has_value());
    EXPECT_TRUE(read_saved_account("5")->has_value());

    // Replacing the stored session installs the next client inside, only on success.
    int installs = 0;
    ASSERT_TRUE(replace_stored_session(session_for("7"), [&] { ++installs; }).has_value());
    EXPECT_EQ(**storage_read("session"), encode_stored_session(session_for("7")));
    // Replacing with nullopt deletes the entry and still runs the callback, hence two installs.
    ASSERT_TRUE(replace_stored_session(std::nullopt, [&] { ++installs; }).has_value());
    EXPECT_FALSE(storage_read("session")->has_value());
    EXPECT_EQ(installs, 2);
}

// Registering an account reads the index, changes it and writes it back. If two threads overlapped
// in that sequence, one id would be missing at the end.
TEST_F(KeyStoreTest, ConcurrentPersistsKeepEveryAccount)
{
    constexpr int accounts = 16;
    std::vector<std::thread> threads;
    for (int i = 0; i < accounts; ++i) {
        threads.emplace_back([i] {
            FixedSource source;
            source.session = session_for(std::to_string(1000 + i));
            persist_session(source, 100 + i);
        });
    }
    for (auto& t : threads)
        t.join();
    auto list = read_account_index();
    ASSERT_TRUE(list.has_value());
    auto ids = ids_of(*list);
    // The stored order depends on which thread got in first. The ids 1000 to 1015 have equal
    // length, so sorting them as strings matches their numeric order.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected;
    for (int i = 0; i < accounts; ++i)
        expected.push_back(std::to_string(1000 + i));
    EXPECT_EQ(ids, expected);
}

// The session is read inside the store's lock, so the newest value is what
// stays stored however the writers interleave.
TEST_F(KeyStoreTest, PersistAlwaysStoresTheNewestSession)
{
    FixedSource source;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&] { persist_session(source, 1); });
    for (int round = 0; round < 50; ++round)
        source.set(session_for("1", "round" + std::to_string(round) + "@x"));
    // The writers are joined first, so none can store after the persist below. That one runs after
    // the last set(), which makes round 49 the expected value.
    for (auto& t : writers)
        t.join();
    persist_session(source, 2);
    auto stored = decode_stored_session(**storage_read("session"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->credentials.email, "round49@x");
}

TEST_F(KeyStoreTest, ProfileIdsThatCannotNameAnEntry)
{
    // The explicit length 2 keeps the zero byte in the last id; built from the literal alone it
    // would be just "1". The 65-character id is one over the limit, and the 64-character one
    // further down is accepted.
    for (std::string id : std::vector<std::string> { "", "1@tovix", "a b", "../x", std::string(65, '1'), std::string("1\0", 2) }) {
        EXPECT_FALSE(is_entry_safe_profile_id(id)) << id;
        // For an unusable id, reads report nothing stored and deletion succeeds, but both writes
        // fail, so the caller learns that nothing was saved.
        auto account = read_saved_account(id);
        ASSERT_TRUE(account.has_value());
        EXPECT_FALSE(account->has_value());
        EXPECT_FALSE(read_signing_key(id).has_value());
        EXPECT_FALSE(write_signing_key(id, { "k", id }).has_value());
        EXPECT_FALSE(write_saved_account(session_for(id), device(), 1).has_value());
        EXPECT_TRUE(delete_saved_account(id).has_value());
    }
    EXPECT_TRUE(is_entry_safe_profile_id(std::string(64, '9')));
    EXPECT_TRUE(is_entry_safe_profile_id("18446744073709551615"));
    EXPECT_EQ(read_account_index()->size(), 0u);
}

TEST_F(KeyStoreTest, StoreFailuresCarryTheKernelText)
{
    // Revoking the ring makes operations on it fail while the store object still exists.
    ASSERT_EQ(keyctl_revoke(m_ring), 0);
    auto read = storage_read("session");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "Key has been revoked");
    EXPECT_EQ(auth_error_text(read.error()), "Auth error: Key has been revoked");
    EXPECT_FALSE(storage_write("session", bytes_of("90")).has_value());
    // Deleting a missing entry succeeds, but a failure of the ring itself is reported.
    EXPECT_FALSE(storage_delete("session").has_value());
    EXPECT_FALSE(read_signing_key("1").has_value());

    FixedSource source;
    source.session = session_for("1");
    ::testing::internal::CaptureStderr();
    // The three log lines show that each step is tried even after the one before it has failed.
    persist_session(source, 1);
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
        "[auth] failed to persist session: Auth error: Key has been revoked\n"
        "[auth] failed to persist device: Auth error: Key has been revoked\n"
        "[auth] failed to register account in switcher: Auth error: Key has been revoked\n");
}

TEST_F(KeyStoreTest, CreatingTheStoreOnAnUnusableRingFails)
{
    auto store = KeyStore::create(987654321);
    ASSERT_FALSE(store.has_value());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // kernel's own text open.
    EXPECT_EQ(store.error().message().rfind("failed to init Linux keyring store: ", 0), 0u);
}

// An ordinary user's keys share a small kernel quota (20,000 bytes). Saving
// accounts past it must fail with a clear error and leave the switcher's list
// whole: every listed account readable, nothing half written. Runs in a child
// that has become an unprivileged user with a session keyring of its own.
TEST(KeyStoreQuota, SavingPastTheQuotaFailsAndKeepsTheList)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become an unprivileged user";
    // Assertions made in the child would not reach the parent's test result, so the child sends
    // plain text through this pipe and the parent does the checking.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        // Does not return: _exit ends the child without running the exit handlers inherited from
        // the test process. That is why the failure branches below need no return after it.
        auto say = [&](std::string const& text) {
            (void)!write(report[1], text.data(), text.size());
            close(report[1]);
            _exit(0);
        };
        // Key quotas are counted per user. Deriving the uid, 40000 to 59999, from the pid makes it
        // unlikely that two runs share one.
        uid_t uid = 40000 + static_cast<uid_t>(getpid() % 20000);
        // The group ids change first, because the process may no longer change them once it has
        // given up root.
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 || keyctl_join_session_keyring(nullptr) < 0)
            say("setup failed");
        auto store = KeyStore::create(KEY_SPEC_USER_KEYRING);
        if (!store)
            say("store failed: " + store.error().message());
        // Entries left by an earlier process with the same uid would already use up part of the
        // quota.
        keyctl_clear(KEY_SPEC_USER_KEYRING);
        set_default_key_store(*store);
        // With 900 bytes of token in each account, 20,000 bytes hold at most 22 accounts, so the
        // loop meets the quota well before 100.
        std::string token(900, 't');
        int saved = 0;
        std::string error;
        for (int i = 0; i < 100 && error.empty(); ++i) {
            StoredSession session { { "user@example.test", std::to_string(1000 + i), "refresh" }, StoredToken { token, 1700000000, std::nullopt } };
            if (auto written = write_saved_account(session, device(), 100 + i); written)
                ++saved;
            else
                error = written.error().message();
        }
        // The report is the saved count, the error text and the list size, one per line. Anything
        // after that is a complaint.
        std::string out = std::to_string(saved) + "\n" + error + "\n";
        auto list = read_account_index();
        if (!list) {
            out += "list failed: " + list.error().message();
        } else {
            out += std::to_string(list->size()) + "\n";
            for (auto const& meta : *list) {
                auto account = read_saved_account(meta.profile_id);
                if (!account || !*account)
                    out += "unreadable " + meta.profile_id + "\n";
            }
            // The loop stops at the first failure, so saved is also the index of the refused
            // account: after 15 saves, ids 1000 to 1014 exist and 1015 was refused.
            auto refused = read_saved_account(std::to_string(1000 + saved));
            if (!refused || *refused)
                out += "refused account left behind\n";
        }
        keyctl_clear(KEY_SPEC_USER_KEYRING);
        say(out);
    }
    // While the parent held its own write end open, the read loop below would not see end of file.
    close(report[1]);
    std::string text;
    char buffer[512];
    // Reading to the end comes before waitpid, so a child blocked on a full pipe cannot leave both
    // sides waiting.
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::istringstream lines(text);
    std::string saved, error, listed;
    std::getline(lines, saved);
    std::getline(lines, error);
    std::getline(lines, listed);
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    // A setup message such as "setup failed" converts to 0 and fails here, with the child's text
    // shown.
    ASSERT_GT(std::atoi(saved.c_str()), 0) << text;
    EXPECT_LT(std::atoi(saved.c_str()), 100) << text;
    EXPECT_EQ(error, "the kernel key store is full (Disk quota exceeded); remove a saved account to make room");
    EXPECT_EQ(listed, saved);
    EXPECT_EQ(rest, "");
}

}
}
