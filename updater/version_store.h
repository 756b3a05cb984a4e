#pragma once

// The version store: the updater's directory on disk.
//
//   current              the name of the active version directory ("seq-12")
//   current.tmp          the next pointer value while it is being written
//   seq-<n>/             one installed bundle, with hotswap-meta.json at its top
//   .tmp-seq-<n>/        a bundle being unpacked by a download
//
// The functions are plain synchronous file operations on a base directory and
// keep no state. Compound operations (installation, activation with its
// clean-up, rollback, the start-up check) hold the `VersionStore` lock, so a
// clean-up never removes the directory of a running installation and two
// pointer writes never interleave.

#include "runtime/result.h"
#include "runtime/user_dirs.h"
#include "updater/hotswap_error.h"
#include "updater/hotswap_meta.h"
#include "updater/hotswap_policies.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::updater {

inline constexpr char const* s_meta_file_name = "hotswap-meta.json";
inline constexpr char const* s_pointer_file_name = "current";
inline constexpr char const* s_pointer_temp_file_name = "current.tmp";
inline constexpr std::string_view s_temp_version_prefix = ".tmp-seq-";

// The user's data directory (the one rule of runtime/user_dirs.h) + the
// application identifier + "hotswap". None when there is no home at all: the
// updater then keeps no store, rather than put one in a folder every user
// can write to.
std::optional<std::filesystem::path> hotswap_base_dir(std::string_view identifier, HomeSources const&);
std::optional<std::filesystem::path> hotswap_base_dir(std::string_view identifier);

// None when the file is missing or not a valid record; never an error.
std::optional<HotswapMeta> read_version_meta(std::filesystem::path const& version_dir);

enum class MetaMode {
    OwnerOnly,    // 0600, for a new or recounted meta
    KeepExisting, // the confirmation keeps whatever mode the file had
};

// Writes through a temporary file that is flushed and renamed over the meta,
// so an interruption leaves either the old or the new record.
[[nodiscard]] Result<void, HotswapError> write_version_meta(std::filesystem::path const& version_dir, HotswapMeta const&,
    MetaMode = MetaMode::OwnerOnly);

// Points `current` at the version directory (through current.tmp, flushed and
// renamed).
[[nodiscard]] Result<void, HotswapError> switch_current_pointer(std::filesystem::path const& base_dir,
    std::filesystem::path const& version_dir);

// Writes `current` holding `name`; used by the rollback, which logs its own texts.
[[nodiscard]] Result<void, HotswapError> write_pointer_temp(std::filesystem::path const& base_dir, std::string_view name);
[[nodiscard]] Result<void, HotswapError> rename_pointer_temp(std::filesystem::path const& base_dir);

// The trimmed pointer text when it is "seq-" and a sequence number; logs a
// warning for an unsafe or malformed value.
std::optional<std::string> validate_pointer_value(std::string_view text);

// The active version directory, or none (missing, refused or dangling pointer).
std::optional<std::filesystem::path> resolve_current_pointer(std::filesystem::path const& base_dir);

// The text of a file of the store when it can be read and is UTF-8.
std::optional<std::string> read_store_text(std::filesystem::path const&);

struct VersionEntry {
    std::uint64_t sequence;
    std::string name;
    std::filesystem::path path;
};

// Real "seq-<n>" directories (links are not followed), highest sequence first,
// equal sequences in listing order.
std::vector<VersionEntry> list_versions(std::filesystem::path const& base_dir);

// The sequences kept by clean-up: current, rollback target, then the newest
// metas, up to max(`max_retained_versions`, 2) in all, or the setting when it
// is 3 or more.
std::set<std::uint64_t> retention_set(std::uint32_t max_retained_versions, std::optional<std::uint64_t> current,
    std::optional<std::uint64_t> target, std::vector<HotswapMeta> const& readable_metas);

// Removes old versions and every ".tmp-seq-" entry; failures are logged and skipped.
void cleanup_versions(std::filesystem::path const& base_dir, std::uint32_t max_retained_versions, RollbackPolicy);
// Removes every ".tmp-seq-" entry; failures are logged and skipped.
void remove_temp_version_dirs(std::filesystem::path const& base_dir);
// What an interrupted installation, pointer switch or meta write leaves: the
// ".tmp-seq-" entries, "current.tmp" and the metas' temporaries. Only while
// nothing else uses the store (at start-up).
void remove_store_leftovers(std::filesystem::path const& base_dir);

// The lock over the store's compound operations.
class VersionStore {
public:
    explicit VersionStore(std::filesystem::path base_dir)
        : m_base_dir(std::move(base_dir))
    {
    }

    std::filesystem::path const& base_dir() const { return m_base_dir; }
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

private:
    std::filesystem::path m_base_dir;
    std::mutex m_mutex;
};

}
