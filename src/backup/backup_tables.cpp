/*
 * Holds the fixed table registry from which archive entry names, row order and category choices
 * are derived. Categories are matched against the records to select table parts, and each record
 * then supplies its entry name, its sort key and the columns that refer to media files. Callers
 * receive views of and pointers into these constant globals, never copies of the records, so they
 * own nothing and must not free anything.
 */
#include "src/backup/backup_tables.h"

#include <algorithm>
#include <array>

namespace tovix::backup {

namespace {

// Shared by both media_files records. It must stay above the registry, which copies it during
// start-up: globals in one source file are initialised from top to bottom.
std::vector<std::string_view> const media_file_columns {
    "media_key", "conversation_id", "message_id", "kind", "mime_type", "file",
    "content_hash", "view_once", "size_bytes", "fetch_status", "fetched_at",
};

// The order here is the archive order and also the order of any selection. Fields are table, key
// column, category, columns, media columns and filter. A media column must also be listed among
// the columns, as each one here is. media_files appears twice, split by complementary filters on
// the key, so a row with a non-null key falls into exactly one part: "drawer:1" goes to
// drawer_media, other keys to media_albums. Only avatars marks its file as required.
std::vector<BackupTable> const registry {
    { "conversations", "conversation_id", "chat_messages",
        { "conversation_id", "other_profile_id", "name", "participants_json", "last_activity_timestamp",
            "unread_count", "pinned", "muted", "favorite", "preview_json", "archived", "archived_reason",
            "archived_at", "hidden", "last_seen_in_inbox_at", "created_at", "updated_at" },
        {}, std::nullopt },
    { "conversation_meta", "conversation_id", "chat_messages", { "conversation_id", "last_read_timestamp" }, {}, std::nullopt },
    { "messages", "message_id", "chat_messages",
        { "message_id", "conversation_id", "sender_id", "timestamp", "type", "chat1_type", "body_json", "unsent",
            "local_history", "reply_to_message_id", "reply_preview_json", "reactions_json", "created_at", "updated_at" },
        {}, std::nullopt },
    { "media_files", "media_key", "media_albums", media_file_columns, { { "file", "data_base64", false } },
        TableFilter { "chat", "media_key NOT LIKE 'drawer:%'", true } },
    { "media_files", "media_key", "drawer_media", media_file_columns, { { "file", "data_base64", false } },
        TableFilter { "drawer", "media_key LIKE 'drawer:%'", false } },
    { "albums", "album_id", "media_albums",
        { "album_id", "owner_profile_id", "album_name", "conversation_id", "shared_via_message_id",
            "preview_cover_file", "preview_cover_mime_type", "created_at", "updated_at" },
        { { "preview_cover_file", "preview_cover_base64", false } }, std::nullopt },
    { "album_media", "content_id", "media_albums",
        { "content_id", "album_id", "content_type", "thumb_file", "thumb_mime_type", "remaining_views",
            "is_viewable", "fetched_at" },
        { { "thumb_file", "thumb_data_base64", false } }, std::nullopt },
    { "avatars", "media_hash", "media_albums", { "media_hash", "file", "mime_type", "fetched_at" },
        { { "file", "data_base64", true } }, std::nullopt },
    { "drawer_collections", "id", "drawer_media", { "id", "name", "media_ids_json", "created_at", "updated_at" }, {}, std::nullopt },
    { "settings", "key", "settings", { "key", "value" }, {}, std::nullopt },
    { "saved_phrases", "phrase", "saved_phrases", { "phrase", "created_at" }, {}, std::nullopt },
    { "saved_locations", "id", "saved_locations", { "id", "name", "geohash", "lat", "lon", "created_at" }, {}, std::nullopt },
    { "sexual_health_prep_doses", "id", "sexual_health",
        { "id", "taken_at", "scheme", "dose_role", "note", "created_at" }, {}, std::nullopt },
    { "sexual_health_encounters", "id", "sexual_health",
        { "id", "occurred_at", "profile_id", "display_name", "tags_json", "note", "conversation_id", "created_at" },
        {}, std::nullopt },
    { "sexual_health_appointments", "id", "sexual_health",
        { "id", "title", "scheduled_at", "kind", "location", "note", "completed_at", "created_at" }, {}, std::nullopt },
    { "sexual_health_sti_tests", "id", "sexual_health",
        { "id", "tested_at", "test_type", "result", "note", "created_at" }, {}, std::nullopt },
    { "own_profile_details", "key", "profile_details", { "key", "data_json" }, {}, std::nullopt },
    { "own_profile_photos", "media_hash", "profile_photos", { "media_hash", "position", "mime_type", "file" },
        { { "file", "data_base64", false } }, std::nullopt },
    { "own_blocked_profiles", "profile_id", "blocked_profiles", { "profile_id" }, {}, std::nullopt },
    { "own_albums", "album_id", "own_albums", { "album_id", "position", "album_name" }, {}, std::nullopt },
    { "own_album_media", "content_id", "own_albums", { "content_id", "album_id", "position", "content_type", "file" },
        { { "file", "data_base64", false } }, std::nullopt },
};

// Chosen by category, not by table: "media_albums" alone brings in the chat part of media_files,
// albums, album_media and avatars. The array size must match the list, since spare places would
// become empty names.
std::array<std::string_view, 6> const defaults {
    "chat_messages", "media_albums", "saved_phrases", "saved_locations", "settings", "sexual_health",
};

// Leaves out chat_messages, media_albums and blocked_profiles, so no conversations, received
// albums or blocks come from such an archive.
std::array<std::string_view, 8> const other_app_categories {
    "settings", "drawer_media", "own_albums", "profile_details", "profile_photos", "saved_phrases",
    "saved_locations", "sexual_health",
};

}

std::string BackupTable::export_name() const
{
    // The label keeps two parts of one table apart, as in "media_files.chat" and
    // "media_files.drawer"; without it both would get the same entry name.
    if (!filter)
        return std::string(table);
    return std::string(table) + "." + std::string(filter->label);
}

std::string BackupTable::entry_name() const
{
    return "tables/" + export_name() + ".jsonl";
}

// Returns SQL ordering text that may name more than one column, so it can't stand in for
// key_column. For phrases, rowid settles ties between equal creation times and keeps the order
// repeatable.
std::string BackupTable::order_key() const
{
    // Phrases are their own key; the page lists them in the order saved.
    if (table == "saved_phrases")
        return "created_at, rowid";
    return std::string(key_column);
}

// A null result means the column holds an ordinary value. Otherwise the pointer leads into this
// record's own vector and is valid only as long as the record is.
MediaColumn const* BackupTable::media_column(std::string_view column) const
{
    auto found = std::ranges::find(media_columns, column, &MediaColumn::name);
    return found == media_columns.end() ? nullptr : &*found;
}

std::span<BackupTable const> backup_tables()
{
    return registry;
}

std::vector<BackupTable const*> select_tables(std::span<std::string const> categories)
{
    std::vector<BackupTable const*> selected;
    // Looping over the registry rather than the request makes the request's order and repetitions
    // irrelevant: "settings", "chat_messages", "settings" gives conversations, conversation_meta,
    // messages, then settings once. Unknown names match nothing, and an empty request selects
    // nothing.
    for (auto const& table : registry) {
        if (std::ranges::find(categories, table.category) != categories.end())
            selected.push_back(&table);
    }
    return selected;
}

std::span<std::string_view const> default_categories()
{
    return defaults;
}

std::vector<std::string> backup_categories(std::span<std::string const> categories)
{
    std::vector<std::string> kept;
    // Other names are dropped without an error, so the result may be empty. "chat_messages",
    // "settings", "settings" becomes "settings", "settings"; select_tables still picks that table
    // once.
    for (auto const& name : categories) {
        if (std::ranges::find(other_app_categories, name) != other_app_categories.end())
            kept.push_back(name);
    }
    return kept;
}

}
