#pragma once

// Restoring a backup archive into a profile database and its media folder:
// rows are merged (nothing is deleted) in short write transactions, so the
// page's own connection keeps working while the import runs.

#include "src/backup/backup_progress.h"
#include "src/backup/sqlite_db.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovix::backup {

struct ImportRequest {
    std::string db_file_name;
    std::int64_t owner_user_id = 0;
    std::filesystem::path src_path;
    std::vector<std::string> categories;
};

// The import's sense of time: a write batch ends after 300 ms and is
// followed by a 60 ms pause. Tests drive both.
struct ImportPacing {
    std::function<std::chrono::nanoseconds()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
ImportPacing system_pacing();

// A row line longer than this is refused rather than held in memory.
inline constexpr std::size_t max_row_line_bytes = 16 << 20;

// {"ok":true,"rowsImported":N}, or {"ok":false,"error":"invalid_format"}
// when the archive is no usable backup (then nothing is written).
Outcome<nlohmann::ordered_json> backup_import_transaction(std::filesystem::path const& db_path,
    std::int64_t owner_user_id, std::filesystem::path const& src_path, std::vector<std::string> const& categories,
    ProgressEmitter& progress, ImportPacing const& pacing);

Outcome<nlohmann::ordered_json> run_import_worker(std::expected<std::filesystem::path, std::string> const& data_dir,
    ImportRequest const& request, ProgressEmitter& progress, ImportPacing const& pacing);

}
