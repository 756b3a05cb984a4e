/*
 * Checks the two own-profile tables of a database opened for reading and looks up the owner's
 * snapshot when either has no rows. Failures to open the file or check a table go back to the
 * caller as errors. A failing snapshot query instead leaves a null snapshot, so the two flags
 * still arrive.
 */
#include "src/backup/own_profile_fallback.h"

#include "src/backup/sqlite_db.h"

#include <sqlite3.h>

namespace tovix::backup {

namespace {

// A lookup that fails for any reason gives no snapshot.
nlohmann::ordered_json owner_snapshot(Database& db, std::int64_t owner_user_id)
{
    auto query = db.prepare("SELECT data FROM profile_snapshots WHERE profile_id = ?1");
    // The id is bound as decimal text, 42 as "42".
    if (!query || !query->bind_text(1, std::to_string(owner_user_id)))
        return nullptr;
    auto row = query->step();
    if (!row || !*row || sqlite3_column_type(query->raw(), 0) != SQLITE_TEXT)
        return nullptr;
    auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(query->raw(), 0));
    // The snapshot stays a JSON string holding the stored text and is not parsed here. The
    // explicit length keeps any embedded NUL.
    return std::string(text, std::size_t(sqlite3_column_bytes(query->raw(), 0)));
}

}

std::expected<nlohmann::ordered_json, std::string> read_own_profile_fallback_source(
    std::filesystem::path const& db_path, std::int64_t owner_user_id)
{
    auto db = Database::open_read_only(db_path);
    if (!db)
        return std::unexpected(db.error());
    auto needs_details = table_missing_or_empty(*db, "own_profile_details");
    if (!needs_details)
        return std::unexpected(needs_details.error());
    auto needs_photos = table_missing_or_empty(*db, "own_profile_photos");
    if (!needs_photos)
        return std::unexpected(needs_photos.error());
    nlohmann::ordered_json snapshot = nullptr;
    if (*needs_details || *needs_photos) {
        auto has_snapshots = table_exists(*db, "profile_snapshots");
        if (!has_snapshots)
            return std::unexpected(has_snapshots.error());
        // A database without the snapshot table is no error; the snapshot stays null.
        if (*has_snapshots)
            snapshot = owner_snapshot(*db, owner_user_id);
    }
    return nlohmann::ordered_json {
        { "needsDetails", *needs_details },
        { "needsPhotos", *needs_photos },
        { "snapshot", std::move(snapshot) },
    };
}

}
