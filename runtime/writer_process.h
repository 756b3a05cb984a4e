#pragma once

// Temporary file names that carry the id of the process writing them, so a
// later run can tell what a killed writer left from a live writer's file;
// and the last step of a durable replace.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tovix {

// `final_path` + "." + the process id, a salt and a counter + `suffix`
// (".tmp", ".part"): no other writer, in this process or another, shares it.
std::filesystem::path unique_temporary_path(std::filesystem::path const& final_path, std::string_view suffix);

// Whether `name` is a name made by unique_temporary_path with `suffix` whose
// writing process is gone: what a crash or a kill left behind. A temporary of
// a live process (this one or another instance) is not.
bool is_abandoned_temporary(std::string_view name, std::string_view suffix);

// Makes a completed rename in `directory` survive a power loss; a failure
// only weakens durability, so it is not reported.
void flush_directory(std::filesystem::path const& directory);

}
