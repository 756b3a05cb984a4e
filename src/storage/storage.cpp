/*
 * Turns records into bytes and back and moves them between callers and the key store. Encoded
 * bytes pass through storage_read, storage_write and storage_delete, which ask for the default
 * store afresh on each call, so having no store surfaces as an error there. A saved account lives
 * in two places, its own entry and a line in the account list, and the functions that change both
 * hold s_records_lock meanwhile. That mutex is not recursive: code running under it must use
 * helpers that do not lock, as persist_session does with write_saved_account_locked.
 */
#include "src/storage/storage.h"

#include "src/storage/device_info_codec.h"
#include "src/storage/key_store.h"
#include "src/storage/saved_account_codec.h"
#include "src/storage/session_codec.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <mutex>

namespace tovix::storage {

namespace {

// Serialises every read-modify-write of the account list and every rewrite
// of "session": two tasks persisting at once would otherwise drop an account
// from the list or store an older session last.
std::mutex s_records_lock;

Error no_store() { return Error::failed("the key store is not initialised"); }

Error unsafe_profile_id() { return Error::invalid_argument("profile id cannot name a key-store entry"); }

// The caller must hold s_records_lock, since the list is read, changed and written back as a
// whole. The account entry goes first, so the list gains a name only once there is a record behind
// it.
Result<void> write_saved_account_locked(StoredSession const& session, DeviceInfo const& device, uint64_t now)
{
    if (!session.credentials.profile_id)
        return {};
    auto const& profile_id = *session.credentials.profile_id;
    if (!is_entry_safe_profile_id(profile_id))
        return fail(unsafe_profile_id());
    auto entry = saved_account_entry(profile_id);
    TRY(storage_write(entry, encode_saved_account({ session, device })));
    auto list = TRY(read_account_index());
    auto it = std::find_if(list.begin(), list.end(), [&](auto const& meta) { return meta.profile_id == profile_id; });
    bool added = it == list.end();
    // A known account is updated in place and keeps its position; a new one goes to the end, which
    // gives the list its registration order.
    if (!added) {
        it->email = session.credentials.email;
        it->last_used_at = now;
    } else {
        list.push_back({ profile_id, session.credentials.email, now });
    }
    auto written = write_account_index(list);
    // The list stays as it was (the store replaces an entry whole or not at
    // all); an account the list does not name would only hold on to space
    // in a store that is probably full.
    if (!written && added)
        (void)storage_delete(entry);
    return written;
}

}

bool is_entry_safe_profile_id(std::string_view profile_id)
{
    // all_of is true for an empty range, so the empty id has to be refused here. A length of 64
    // passes, 65 does not.
    if (profile_id.empty() || profile_id.size() > 64)
        return false;
    // Plain ASCII ranges do not depend on the locale, as isalnum would. An id such as "a/b" fails
    // on the slash.
    return std::all_of(profile_id.begin(), profile_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

std::string saved_account_entry(std::string_view profile_id) { return "session-" + std::string(profile_id); }

std::string signing_key_entry(std::string_view profile_id) { return "device-signing-key-" + std::string(profile_id); }

std::string auth_error_text(Error const& error) { return "Auth error: " + error.message(); }

uint64_t unix_now()
{
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

Result<std::optional<std::vector<uint8_t>>> storage_read(std::string_view entry)
{
    auto store = default_key_store();
    if (!store)
        return fail(no_store());
    return store->read(entry);
}

Result<void> storage_write(std::string_view entry, std::span<uint8_t const> bytes)
{
    auto store = default_key_store();
    if (!store)
        return fail(no_store());
    return store->write(entry, bytes);
}

Result<void> storage_delete(std::string_view entry)
{
    auto store = default_key_store();
    if (!store)
        return fail(no_store());
    return store->remove(entry);
}

Result<void> write_session(StoredSession const& session)
{
    return storage_write(session_entry, encode_stored_session(session));
}

Result<void> write_device_info(DeviceInfo const& device)
{
    return storage_write(device_info_entry, encode_device_info(device));
}

std::optional<DeviceSigningKey> read_signing_key(std::string_view profile_id)
{
    if (!is_entry_safe_profile_id(profile_id))
        return {};
    auto bytes = storage_read(signing_key_entry(profile_id));
    // The first test catches a store error, the second an entry that does not exist; only after
    // both may the bytes be unwrapped twice.
    if (!bytes || !*bytes)
        return {};
    auto key = decode_signing_key(**bytes);
    if (!key)
        return {};
    return *key;
}

Result<void> write_signing_key(std::string_view profile_id, DeviceSigningKey const& key)
{
    if (!is_entry_safe_profile_id(profile_id))
        return fail(unsafe_profile_id());
    return storage_write(signing_key_entry(profile_id), encode_signing_key(key));
}

void delete_signing_key(std::string_view profile_id)
{
    if (is_entry_safe_profile_id(profile_id))
        (void)storage_delete(signing_key_entry(profile_id));
}

Result<std::optional<SavedAccount>> read_saved_account(std::string_view profile_id)
{
    if (!is_entry_safe_profile_id(profile_id))
        return std::optional<SavedAccount> {};
    auto bytes = TRY(storage_read(saved_account_entry(profile_id)));
    if (!bytes)
        return std::optional<SavedAccount> {};
    auto account = decode_saved_account(*bytes);
    if (!account)
        return std::optional<SavedAccount> {};
    return std::optional<SavedAccount> { std::move(*account) };
}

Result<void> write_saved_account(StoredSession const& session, DeviceInfo const& device, uint64_t now)
{
    std::lock_guard lock(s_records_lock);
    return write_saved_account_locked(session, device, now);
}

Result<void> delete_saved_account(std::string_view profile_id)
{
    std::lock_guard lock(s_records_lock);
    // An unusable id has no entries to delete, but the list is still cleared of it below.
    if (is_entry_safe_profile_id(profile_id)) {
        // A failure here returns before the list changes, so an account whose record could not be
        // deleted stays listed. A failure to delete the signing key is dropped and does not stop
        // the removal.
        TRY(storage_delete(saved_account_entry(profile_id)));
        delete_signing_key(profile_id);
    }
    auto list = TRY(read_account_index());
    std::erase_if(list, [&](auto const& meta) { return meta.profile_id == profile_id; });
    return write_account_index(list);
}

Result<std::vector<SavedAccountMeta>> read_account_index()
{
    auto bytes = TRY(storage_read(account_index_entry));
    if (!bytes)
        return std::vector<SavedAccountMeta> {};
    // Undecodable bytes are an error, not an empty list, so a caller about to add or remove an
    // account stops instead of overwriting the list with a shorter one.
    return decode_account_index(*bytes);
}

Result<std::vector<SavedAccountMeta>> read_account_index_sorted()
{
    auto list = TRY(read_account_index());
    // The comparison is strict, as sorting requires. Times 5, 9, 5 come out as 9, then the two 5s
    // in stored order.
    std::stable_sort(list.begin(), list.end(), [](auto const& a, auto const& b) { return a.last_used_at > b.last_used_at; });
    return list;
}

Result<void> write_account_index(std::vector<SavedAccountMeta> const& list)
{
    return storage_write(account_index_entry, encode_account_index(list));
}

void persist_session(SessionSource const& source, uint64_t now)
{
    // The lock comes before retired() and the session read: a replacement made through
    // replace_stored_session then cannot fall between the check and the writes.
    std::lock_guard lock(s_records_lock);
    if (source.retired())
        return;
    auto session = source.current_session();
    if (!session)
        return;
    auto device = source.current_device_info();
    if (auto written = write_session(*session); !written)
        fmt::print(stderr, "[auth] failed to persist session: {}\n", auth_error_text(written.error()));
    if (auto written = write_device_info(device); !written)
        fmt::print(stderr, "[auth] failed to persist device: {}\n", auth_error_text(written.error()));
    if (auto written = write_saved_account_locked(*session, device, now); !written)
        fmt::print(stderr, "[auth] failed to register account in switcher: {}\n", auth_error_text(written.error()));
}

Result<void> register_saved_account(SessionSource const& source, uint64_t now)
{
    std::lock_guard lock(s_records_lock);
    if (source.retired())
        return {};
    auto session = source.current_session();
    if (!session)
        return {};
    return write_saved_account_locked(*session, source.current_device_info(), now);
}

void forget_stored_session(SessionSource const& source)
{
    std::lock_guard lock(s_records_lock);
    if (!source.retired())
        (void)storage_delete(session_entry);
}

Result<void> replace_stored_session(std::optional<StoredSession> const& session, std::function<void()> const& install_next)
{
    std::lock_guard lock(s_records_lock);
    // On an error TRY returns here, so no new client is installed over a store that was not
    // updated.
    TRY(session ? write_session(*session) : storage_delete(session_entry));
    // Runs with the lock held, so the callback must not call persist_session, write_saved_account
    // or another function that takes it.
    install_next();
    return {};
}

}
