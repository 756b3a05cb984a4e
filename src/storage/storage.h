#pragma once

// The session layer's records in the process-wide key store: the current
// session, this installation's device description, the per-account signing
// keys and saved accounts, and the account switcher's list.
//
// Every call blocks on the key store and may run on any thread. Failures
// carry the store's own description of the problem; callers show them as
// authentication errors ("Auth error: " + message).
//
// Entry names that embed a profile id accept only the characters a profile id
// can have (1 to 64 of A-Z a-z 0-9 _ -); any other id names no entry: reads
// find nothing, deletes do nothing and writes are refused.

#include "runtime/result.h"
#include "src/storage/session_records.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::storage {

inline constexpr std::string_view session_entry = "session";
inline constexpr std::string_view device_info_entry = "device-info";
inline constexpr std::string_view account_index_entry = "account-index";
inline constexpr std::string_view legacy_signing_key_entry = "device-signing-key";

bool is_entry_safe_profile_id(std::string_view profile_id);
std::string saved_account_entry(std::string_view profile_id);
std::string signing_key_entry(std::string_view profile_id);

// The display text of a storage error, as the page and the logs show it.
std::string auth_error_text(Error const&);

uint64_t unix_now();

Result<std::optional<std::vector<uint8_t>>> storage_read(std::string_view entry);
Result<void> storage_write(std::string_view entry, std::span<uint8_t const> bytes);
Result<void> storage_delete(std::string_view entry);

Result<void> write_session(StoredSession const&);
Result<void> write_device_info(DeviceInfo const&);

// Never fails: a store failure or undecodable bytes read as no key.
std::optional<DeviceSigningKey> read_signing_key(std::string_view profile_id);
Result<void> write_signing_key(std::string_view profile_id, DeviceSigningKey const&);
void delete_signing_key(std::string_view profile_id);

// Nothing when absent or undecodable; a store failure is an error.
Result<std::optional<SavedAccount>> read_saved_account(std::string_view profile_id);
// Saves the session's account and registers it in the switcher's list; a
// session without profile id writes nothing.
Result<void> write_saved_account(StoredSession const&, DeviceInfo const&, uint64_t now = unix_now());
Result<void> delete_saved_account(std::string_view profile_id);

// Stored (registration) order; absent reads as empty.
Result<std::vector<SavedAccountMeta>> read_account_index();
// Newest first; equal times keep their stored order.
Result<std::vector<SavedAccountMeta>> read_account_index_sorted();
Result<void> write_account_index(std::vector<SavedAccountMeta> const&);

// Where persistence takes the client's current session from. Reading it
// inside the store's lock means a slow writer can never put an older session
// (and an already rotated refresh token) back over a newer one.
class SessionSource {
public:
    virtual ~SessionSource() = default;
    // The current session, read without waiting; nothing when signed out.
    virtual std::optional<StoredSession> current_session() const = 0;
    virtual DeviceInfo current_device_info() const = 0;
    // True once the source's client was replaced: whatever it still has to
    // persist would bring back a session the user left, so nothing is written.
    virtual bool retired() const { return false; }
};

// After a session change: writes "session", "device-info" and the saved
// account from the source's current values. Each failing step logs one line
// and the next step still runs. Signed out: writes nothing.
void persist_session(SessionSource const&, uint64_t now = unix_now());
// Saves the source's current session as a saved account (as
// write_saved_account), read inside the store's lock so it cannot overwrite
// a newer one persisted meanwhile. Signed out: writes nothing.
Result<void> register_saved_account(SessionSource const&, uint64_t now = unix_now());
// When the source's client signed out: deletes "session" under the same
// lock, unless the source is retired; failures are ignored.
void forget_stored_session(SessionSource const&);
// Makes `session` the stored current session (none: deletes "session")
// under the same lock. On success `install_next` (which installs the next
// client, retiring the replaced one) runs before the lock is released, so no
// persistence of the replaced client can come after it.
Result<void> replace_stored_session(std::optional<StoredSession> const& session, std::function<void()> const& install_next);

}
