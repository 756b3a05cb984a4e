/*
 * Turns a database file name into a path under the data folder, derives the media folder that lies
 * beside that database, and makes and checks media keys. The two path functions hand back error
 * text instead of throwing, and both word a refused name the same way. The first accepts any plain
 * file name; the chat naming pattern is tested only when the media folder is derived.
 */
#include "src/backup/backup_paths.h"

#include "framework/bridge_protocol.h"

#include <algorithm>

namespace tovix::backup {

namespace {

std::string not_a_profile_database(std::string_view name)
{
    return "not a profile database: " + std::string(name);
}

bool is_folder_byte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}

std::expected<std::filesystem::path, std::string> backup_db_path(
    std::expected<std::filesystem::path, std::string> const& data_dir, std::string_view db_file_name)
{
    if (!data_dir)
        return std::unexpected("failed to resolve app data dir: " + data_dir.error());
    // A plain name only, so that no command reaches outside the data folder;
    // a NUL would cut the path short where the system reads it.
    bool plain = !db_file_name.empty() && db_file_name != "." && db_file_name != ".."
        && db_file_name.find('/') == std::string_view::npos && db_file_name.find('\0') == std::string_view::npos;
    if (!plain)
        return std::unexpected(not_a_profile_database(db_file_name));
    return *data_dir / std::string(db_file_name);
}

std::expected<std::filesystem::path, std::string> profile_db_suffix(std::filesystem::path const& db_path)
{
    std::string name = db_path.filename().string();
    constexpr std::string_view prefix = "chat";
    constexpr std::string_view extension = ".sqlite3";
    // The length test keeps the subtraction below from wrapping. "chat-7.sqlite3" leaves "-7" and
    // gives "media-7"; "chat.sqlite3" leaves nothing and gives "media".
    if (name.size() < prefix.size() + extension.size() || !name.starts_with(prefix) || !name.ends_with(extension))
        return std::unexpected(not_a_profile_database(name));
    std::string folder = "media" + name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    // The 80 bytes include "media", so a suffix may have 75. A dot is no folder byte, so
    // "chat.old.sqlite3" is refused.
    if (folder.size() > 80 || !std::ranges::all_of(folder, is_folder_byte))
        return std::unexpected(not_a_profile_database(name));
    return db_path.parent_path() / folder;
}

std::filesystem::path partial_path(std::filesystem::path const& path)
{
    return std::filesystem::path(path.native() + ".partial");
}

bool is_valid_media_key(std::string_view text)
{
    return text.size() == 32
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_media_key()
{
    std::string key = framework::random_key();
    key[12] = '4';
    // Keeps the digit's low two bits and sets the UUID variant: 'e' is 14, 14 & 3 is 2, which
    // picks 'a'.
    key[16] = "89ab"[std::string_view("0123456789abcdef").find(key[16]) & 3];
    return key;
}

}
