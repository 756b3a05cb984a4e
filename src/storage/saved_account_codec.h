#pragma once

// Stored byte forms of the saved accounts ("session-<profile id>") and of the
// account switcher's list ("account-index", an array of entries).

#include "runtime/result.h"
#include "src/storage/session_records.h"

#include <span>
#include <vector>

namespace tovix::storage {

std::vector<uint8_t> encode_saved_account(SavedAccount const&);
Result<SavedAccount> decode_saved_account(std::span<uint8_t const> bytes);

std::vector<uint8_t> encode_account_index(std::vector<SavedAccountMeta> const&);
Result<std::vector<SavedAccountMeta>> decode_account_index(std::span<uint8_t const> bytes);

}
