#pragma once

// Files of the member's media: folders 0700, files 0600, and temporary names
// that no other writer (another download, another instance) can share.

#include "runtime/writer_process.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovix::media {

// Creates `dir` and its missing parents, each new one 0700.
std::error_code create_private_dirs(std::filesystem::path const& dir);

// Opens a new file 0600 for writing; -1 and errno on failure.
int create_private_file(std::filesystem::path const& path);

// Writes all of `bytes`; repeats interrupted and short writes.
std::error_code write_all(int fd, std::string_view bytes);

}
