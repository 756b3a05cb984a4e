#pragma once

// Where profile databases, their media folders and temporary files lie.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovix::backup {

// `data_dir` is the path resolver's answer: the folder or its error text.
std::expected<std::filesystem::path, std::string> backup_db_path(
    std::expected<std::filesystem::path, std::string> const& data_dir, std::string_view db_file_name);

// The media folder beside "chat<suffix>.sqlite3": "media<suffix>".
std::expected<std::filesystem::path, std::string> profile_db_suffix(std::filesystem::path const& db_path);

// The name a file is written under before it is complete.
std::filesystem::path partial_path(std::filesystem::path const& path);

bool is_valid_media_key(std::string_view text);

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_media_key();

}
