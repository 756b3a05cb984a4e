#pragma once

// The backup commands as the dispatcher's registry holds them. Each working
// command reads its arguments, then does all its file, zip and SQLite work
// in one job on the runtime's blocking pool.

#include "framework/app_slot.h"
#include "runtime/runtime.h"
#include "src/backup/backup_import.h"
#include "src/lib/command_registry.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovix::backup {

// What the commands need of the running program.
struct BackupHost {
    using Folder = std::function<std::expected<std::filesystem::path, std::string>()>;
    RuntimeHandle runtime;
    // The application's data folder, where the page keeps its databases.
    Folder data_dir;
    // The user's download folder; an error when the desktop names none.
    Folder download_dir;
    // Sends an event to every page; may be called from any thread.
    std::function<void(std::string const& event, nlohmann::ordered_json payload)> emit;
    // The import's clock and pauses; empty: the system's.
    ImportPacing pacing;
};

// The program's host: folders from the application's path resolver, events
// to every web view; both reach the application once `app` is filled in.
BackupHost program_backup_host(RuntimeHandle runtime, std::shared_ptr<framework::AppSlot const> app);

// Answers the names the command table refused (none when all is well).
std::vector<std::string> add_backup_commands(CommandRegistry& registry, BackupHost host);

// `ownerUserId` as a JSON integer or a text of ASCII digits with an
// optional "-", within the signed 64-bit range: the page holds ids as
// text, since they may exceed 2^53.
Result<std::int64_t, std::string> owner_user_id_argument(CommandArgs const& args);

}
