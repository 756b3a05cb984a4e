#pragma once

// Reading backup archives: opening one, and its manifest with the rules of
// format version 2. "Not a usable backup" is a value, not an error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace tovix::backup {

struct ZipCloser {
    void operator()(::zip* archive) const;
};
using ZipArchive = std::unique_ptr<::zip, ZipCloser>;

struct OpenFailure {
    // The file itself could not be opened (a file-system error), as
    // opposed to a file that is no readable zip archive.
    bool file_error = false;
    std::string text;
};

std::expected<ZipArchive, OpenFailure> open_backup_zip(std::filesystem::path const& path);

inline constexpr std::string_view not_utf8_error = "stream did not contain valid UTF-8";

// The whole entry read to its end (so its checksum is checked); none when it
// holds more than `limit` bytes. An error: the entry could not be read.
std::expected<std::optional<std::string>, std::string> read_entry_text(::zip* archive, std::uint64_t index, std::size_t limit);

// The archive's error of its last operation, as its text.
std::string archive_error(::zip* archive);

struct BackupManifestInfo {
    std::vector<std::string> categories;
    std::map<std::string, std::uint64_t> row_counts;
    std::int64_t owner_user_id = 0;
    std::int64_t exported_at = 0;
    bool from_other_app = false;
};

// None: "invalid_format". An error: the manifest entry could not be read.
using ManifestOutcome = std::expected<std::optional<BackupManifestInfo>, std::string>;
ManifestOutcome read_backup_manifest(::zip* archive);

// {ok, categories, exportedAt, fromOtherApp} or {ok: false, error}.
std::expected<nlohmann::ordered_json, std::string> inspect_backup_file(std::filesystem::path const& path);

// BackupFileInfo records of the archives in the folder, newest first;
// an unreadable folder gives an empty list.
nlohmann::ordered_json list_backup_dir(std::filesystem::path const& folder);

// The answer to a file that is not a backup of this program.
inline nlohmann::ordered_json invalid_format()
{
    return { { "ok", false }, { "error", "invalid_format" } };
}

}
