#pragma once

// The member's own keys for outside translation and AI services, one entry
// per provider in the process-wide key store, beside the session records.
// Only the names in the fixed list can be stored: the page cannot use these
// calls to read or overwrite any other entry of the store.
//
// Every call blocks on the key store and may run on any thread. Key values
// are secrets: nothing here logs them or puts them in an error text.

#include "runtime/result.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::storage {

inline constexpr std::array<std::string_view, 4> provider_key_names {
    "qv-google-translate-api-key",
    "qv-gemini-api-key",
    "qv-openai-api-key",
    "qv-anthropic-api-key",
};

// Longer than any provider's key, and well inside the store's per-user quota.
inline constexpr size_t provider_key_max_bytes = 4096;

bool is_provider_key_name(std::string_view name);
std::string provider_key_entry(std::string_view name);

// Nothing when no key is stored under the name.
Result<std::optional<std::string>> read_provider_key(std::string_view name);
// An empty key (after trimming) removes the entry.
Result<void> write_provider_key(std::string_view name, std::string_view key);
Result<void> delete_provider_key(std::string_view name);

}
