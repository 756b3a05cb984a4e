#pragma once

// Whether a profile database lacks the user's own profile details or
// photos, and then the profile snapshot the page keeps for the owner, from
// which the page builds the export's fallback.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tovix::backup {

// {needsDetails, needsPhotos, snapshot}; only reads, never creates the file.
std::expected<nlohmann::ordered_json, std::string> read_own_profile_fallback_source(
    std::filesystem::path const& db_path, std::int64_t owner_user_id);

}
