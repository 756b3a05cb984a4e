#pragma once

// Writing a backup archive from a profile database and its media folder.

#include "src/backup/backup_progress.h"
#include "src/backup/sqlite_db.h"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovix::backup {

struct ExportRequest {
    std::string db_file_name;
    std::int64_t owner_user_id = 0;
    std::filesystem::path dest_path;
    std::vector<std::string> categories;
    // An object of page-supplied entries, or null for none.
    nlohmann::json remote_entries;
};

// The whole archive into `temp_path` (made afresh, private). On
// failure the file is left as it was; the caller removes it.
Outcome<> backup_export(std::filesystem::path const& db_path, std::int64_t owner_user_id,
    std::filesystem::path const& temp_path, std::vector<std::string> const& categories,
    nlohmann::json const& remote_entries, ProgressEmitter& progress);

// The export behind the command: a private temporary file beside
// `dest_path`, renamed over it only when complete; removed on any failure,
// so an older archive at `dest_path` stays.
Outcome<> run_export_worker(std::expected<std::filesystem::path, std::string> const& data_dir,
    ExportRequest const& request, ProgressEmitter& progress);

// The favourite conversation partners: [{displayName, profileId}].
Outcome<nlohmann::json> favorite_conversations(Database& db);

}
