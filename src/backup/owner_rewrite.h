#pragma once

// Restoring an archive into another account than the one that wrote it:
// the account's id is replaced wherever it occurs in the copied values, so
// that conversation ids, message ids and JSON texts name the new account.

#include "src/backup/backup_tables.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovix::backup {

struct OwnerRewrite {
    std::int64_t old_id = 0;
    std::int64_t new_id = 0;
    std::string old_text;
    std::string new_text;

    OwnerRewrite(std::int64_t from, std::int64_t to);
};

// "a:b" with both sides plain decimal digits within the signed 64-bit range.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_id_pair(std::string_view text);

// The text naming the new account instead, or none when nothing changes.
std::optional<std::string> rewrite_local_ref(OwnerRewrite const& rewrite, std::string_view text);

// Rewrites integers, strings and object keys in place; true when anything
// changed.
bool rewrite_json_refs(OwnerRewrite const& rewrite, nlohmann::json& value);

// Rewrites one row of `table`; true when the row is to be dropped (a
// conversation of the account with itself in the chat tables).
bool rewrite_row(OwnerRewrite const& rewrite, BackupTable const& table, nlohmann::json& row);

}
