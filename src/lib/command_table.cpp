/*
 * Holds the fixed list of command names with the mode each runs in, and answers lookups by
 * scanning it. CommandRegistry accepts a handler only when find_command() knows its name with the
 * same mode, so a new command needs its entry here first. The table is constant, so it can be read
 * from any thread without a lock.
 */
#include "src/lib/command_table.h"

#include <array>
#include <string>

namespace tovix {

namespace {

using enum CommandMode;

// The mode must agree with the registration call: add_sync() for "ws_status", which is Async here,
// returns false. Names are views of string literals and stay valid for the whole run. Nothing
// checks for duplicates, and a lookup would find just the first of two equal names.
constexpr std::array s_commands = std::to_array<CommandEntry>({
    // The shell's own commands.
    { "app_commit_hash", Sync },
    { "webview_version", Async },
    { "runtime_context", Sync },
    { "app_disguise_get", Sync },
    { "app_disguise_set", Async },
    { "launch_child_instance", Sync },
    { "remove_child_instance", Sync },
    { "rename_child_instance", Sync },
    { "create_child_instance", Sync },
    { "list_child_instances", Sync },
    { "ws_log_event", Sync },
    { "get_server_config", Async },
    { "set_api_locale", Async },
    // Session and accounts.
    { "login", Async },
    { "logout", Async },
    { "auth_state", Async },
    { "account_restriction", Async },
    { "refresh_token", Async },
    { "registration_mode", Async },
    { "create_account", Async },
    { "change_password", Async },
    { "confirm_email", Async },
    { "forgot_password", Async },
    { "reset_password", Async },
    { "submit_ban_appeal", Async },
    { "accept_ban_agreement", Async },
    { "set_session_email", Async },
    { "google_sign_in_available", Async },
    { "google_sign_in_begin", Async },
    { "google_sign_in_cancel", Async },
    { "google_sign_in", Async },
    { "google_create_account", Async },
    { "list_saved_accounts", Async },
    { "switch_account", Async },
    { "remove_saved_account", Async },
    { "sync_push_token", Async },
    { "revoke_push_token", Async },
    { "websocket_token", Async },
    { "ws_connect", Async },
    { "ws_send", Async },
    { "ws_status", Async },
    { "ws_reconnect", Async },
    { "set_app_active", Async },
    { "request", Async },
    { "fetch_external", Async },
    // The member's keys for outside translation services, in the key store.
    { "provider_key_get", Async },
    { "provider_key_set", Async },
    { "provider_key_delete", Async },
    // A short-lived token of the music service; its client credentials stay native.
    { "music_token", Async },
    // Media proxy and the local media file store.
    { "media_file_read", Async },
    { "media_file_download", Async },
    { "media_file_delete", Async },
    { "media_file_sweep", Async },
    { "media_failure", Async },
    // Media preparation and upload.
    { "stage_media", Async },
    { "resize_staged_media", Async },
    { "write_staged_media", Async },
    { "append_staged_media", Async },
    { "discard_staged_media", Async },
    { "sanitize_upload_media", Async },
    { "video_trim_points", Async },
    { "video_needed_ranges", Async },
    { "video_decode_window", Async },
    { "upload_staged_profile_video", Async },
    { "upload_staged_album_video", Async },
    { "upload_staged_chat_video", Async },
    // Backup and restore.
    { "export_backup_to_file", Async },
    { "import_backup_from_file", Async },
    { "inspect_backup_file", Async },
    { "list_local_backups", Async },
    { "read_own_profile_fallback_source", Async },
    { "copy_android_uri_to_file", Async },
    { "copy_file_to_android_uri", Async },
});

// Adding or removing an entry stops the build until this count is changed with it, so the table
// can't grow or shrink unnoticed: a new command makes it 74.
static_assert(s_commands.size() == 73);

}

std::span<CommandEntry const> command_table()
{
    // The span refers to static storage, so callers may keep it.
    return s_commands;
}

// The length limits come from the table itself: "login" has 5 bytes and
// "read_own_profile_fallback_source" has 32. A new name outside that range would compile but never
// be found unless the limits are widened too.
std::optional<CommandEntry> find_command(std::string_view name)
{
    // Names are 5 to 32 bytes; anything else cannot be a command.
    if (name.size() < 5 || name.size() > 32)
        return std::nullopt;
    // The entry is returned as a copy whose name views the table's literal, not the argument, so
    // it may outlive the text that was looked up.
    for (auto const& command : s_commands) {
        if (command.name == name)
            return command;
    }
    return std::nullopt;
}

}
