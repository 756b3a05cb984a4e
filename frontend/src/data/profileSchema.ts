import { logger } from "../state/logger";
import type { SqlHandle } from "./sqlHandle";

// The profile database's tables, created in this order by the initialisation.
// Columns that later versions added come in through ALTER TABLE, so a new file
// and an upgraded one end with the same column order.

export const SCHEMA_VERSION = 13;

const T = (name: string, columns: string) => `CREATE TABLE IF NOT EXISTS ${name} (${columns})`;
const I = (name: string, table: string, columns: string) => `CREATE INDEX IF NOT EXISTS ${name} ON ${table} (${columns})`;

const MEDIA_TABLES_WITH_BYTES = [
  "media_files", "album_media", "avatars", "own_profile_photos", "restored_profile_photos",
  "own_album_media", "restored_own_album_media",
];

async function columnsOf(db: SqlHandle, table: string): Promise<Set<string>> {
  const rows = await db.select<{ name: string }>(`PRAGMA table_info(${table})`);
  return new Set(rows.map((r) => String(r.name)));
}

async function ignoringFailure(db: SqlHandle, query: string): Promise<void> {
  try {
    await db.execute(query);
  } catch {
    // The column exists already or the table is absent.
  }
}

/** Steps of the initialisation that run in one write; answers whether media bytes were dropped from the file. */
export async function createProfileTables(db: SqlHandle): Promise<{ shrink: boolean }> {
  let shrink = false;
  await db.execute(T("conversations",
    "conversation_id TEXT PRIMARY KEY, other_profile_id TEXT, name TEXT, participants_json TEXT NOT NULL, " +
    "last_activity_timestamp INTEGER, unread_count INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0, " +
    "muted INTEGER NOT NULL DEFAULT 0, favorite INTEGER NOT NULL DEFAULT 0, preview_json TEXT, " +
    "archived INTEGER NOT NULL DEFAULT 0, archived_reason TEXT, archived_at INTEGER, last_seen_in_inbox_at INTEGER, " +
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL"));
  await db.execute(I("idx_conversations_other_profile", "conversations", "other_profile_id"));
  await db.execute(I("idx_conversations_archived", "conversations", "archived"));
  for (const column of [
    "block_state TEXT", "messages_synced_activity_timestamp INTEGER", "hidden INTEGER NOT NULL DEFAULT 0",
    "group_json TEXT", "history_complete INTEGER NOT NULL DEFAULT 0", "history_cursor TEXT",
  ]) await ignoringFailure(db, `ALTER TABLE conversations ADD COLUMN ${column}`);
  await db.execute("UPDATE conversations SET pinned = 0 WHERE archived = 1 AND pinned = 1");

  await db.execute(T("conversation_meta", "conversation_id TEXT PRIMARY KEY, last_read_timestamp INTEGER"));
  await db.execute(T("messages",
    "message_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, sender_id INTEGER NOT NULL, timestamp INTEGER NOT NULL, " +
    "type TEXT, chat1_type TEXT, body_json TEXT, unsent INTEGER NOT NULL DEFAULT 0, local_history INTEGER NOT NULL DEFAULT 0, " +
    "reply_to_message_id TEXT, reply_preview_json TEXT, reactions_json TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL"));
  await db.execute(I("idx_messages_conversation_ts", "messages", "conversation_id, timestamp"));
  await db.execute(I("idx_messages_reply_to", "messages", "reply_to_message_id"));
  await ignoringFailure(db, "ALTER TABLE messages ADD COLUMN edited_at INTEGER");

  // An older layout kept media bytes inside the database; those tables go.
  for (const table of MEDIA_TABLES_WITH_BYTES) {
    if ((await columnsOf(db, table)).has("data_base64")) {
      await db.execute(`DROP TABLE ${table}`);
      shrink = true;
    }
  }
  if ((await columnsOf(db, "media_posters")).has("data_uri")) {
    await db.execute("DROP TABLE media_posters");
    shrink = true;
  }

  await db.execute(T("media_files",
    "media_key TEXT PRIMARY KEY, conversation_id TEXT, message_id TEXT, kind TEXT NOT NULL, mime_type TEXT, file TEXT, " +
    "content_hash TEXT, view_once INTEGER NOT NULL DEFAULT 0, size_bytes INTEGER, fetch_status TEXT NOT NULL DEFAULT 'ok', " +
    "fetched_at INTEGER NOT NULL"));
  await db.execute(I("idx_media_files_message", "media_files", "message_id"));
  if (!(await columnsOf(db, "media_files")).has("sender_id")) await db.execute("ALTER TABLE media_files ADD COLUMN sender_id INTEGER");

  await db.execute(T("albums",
    "album_id TEXT PRIMARY KEY, owner_profile_id TEXT, album_name TEXT, conversation_id TEXT, shared_via_message_id TEXT, " +
    "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL"));
  for (const column of ["preview_cover_mime_type TEXT", "preview_cover_file TEXT", "preview_cover_source TEXT"]) {
    await ignoringFailure(db, `ALTER TABLE albums ADD COLUMN ${column}`);
  }
  if ((await columnsOf(db, "albums")).has("preview_cover_base64")) {
    await db.execute("ALTER TABLE albums DROP COLUMN preview_cover_base64");
    shrink = true;
  }

  await db.execute(T("album_media",
    "content_id TEXT PRIMARY KEY, album_id TEXT NOT NULL, content_type TEXT, thumb_file TEXT, thumb_mime_type TEXT, " +
    "remaining_views INTEGER, is_viewable INTEGER, fetched_at INTEGER"));
  await db.execute(I("idx_album_media_album", "album_media", "album_id"));
  await ignoringFailure(db, "ALTER TABLE album_media ADD COLUMN position INTEGER");
  await db.execute(T("avatars", "media_hash TEXT PRIMARY KEY, file TEXT NOT NULL, mime_type TEXT, fetched_at INTEGER NOT NULL"));

  await db.execute("DROP TABLE IF EXISTS downloaded_media");
  await db.execute(T("settings", "key TEXT PRIMARY KEY, value TEXT NOT NULL"));
  await db.execute(T("saved_phrases", "phrase TEXT PRIMARY KEY, created_at INTEGER NOT NULL"));
  await db.execute(T("saved_locations",
    "id TEXT PRIMARY KEY, name TEXT NOT NULL, geohash TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, created_at INTEGER NOT NULL"));
  await db.execute(T("sexual_health_prep_doses",
    "id TEXT PRIMARY KEY, taken_at INTEGER NOT NULL, scheme TEXT NOT NULL, dose_role TEXT NOT NULL, note TEXT, created_at INTEGER NOT NULL"));
  await db.execute(T("sexual_health_encounters",
    "id TEXT PRIMARY KEY, occurred_at INTEGER NOT NULL, profile_id TEXT, display_name TEXT NOT NULL, " +
    "tags_json TEXT NOT NULL DEFAULT '[]', note TEXT, conversation_id TEXT, created_at INTEGER NOT NULL"));
  await db.execute(T("sexual_health_appointments",
    "id TEXT PRIMARY KEY, title TEXT NOT NULL, scheduled_at INTEGER NOT NULL, kind TEXT NOT NULL, location TEXT, note TEXT, " +
    "completed_at INTEGER, created_at INTEGER NOT NULL"));
  await db.execute(T("sexual_health_sti_tests",
    "id TEXT PRIMARY KEY, tested_at INTEGER NOT NULL, test_type TEXT NOT NULL, result TEXT NOT NULL, note TEXT, created_at INTEGER NOT NULL"));

  await db.execute("DROP TABLE IF EXISTS drawer_media_usage");
  await db.execute(T("drawer_collections",
    "id TEXT PRIMARY KEY, name TEXT NOT NULL, media_ids_json TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL"));
  try {
    if ((await columnsOf(db, "local_drawer_albums")).size > 0) {
      await db.execute(
        "INSERT OR IGNORE INTO drawer_collections (id, name, media_ids_json, created_at, updated_at) " +
        "SELECT id, name, media_ids_json, created_at, updated_at FROM local_drawer_albums",
      );
      await db.execute("DROP TABLE local_drawer_albums");
    }
  } catch {
    // A retired table of an odd shape: its collections are left behind.
  }

  const photos = "media_hash TEXT PRIMARY KEY, position INTEGER NOT NULL, mime_type TEXT, file TEXT";
  await db.execute(T("own_profile_photos", photos));
  await db.execute(T("restored_profile_photos", `${photos}, uploaded_hash TEXT`));
  await db.execute(T("own_profile_details", "key TEXT PRIMARY KEY, data_json TEXT"));
  await db.execute(T("restored_profile_details", "key TEXT PRIMARY KEY, data_json TEXT"));
  await db.execute(T("own_blocked_profiles", "profile_id TEXT PRIMARY KEY"));
  await db.execute(T("restored_blocked_profiles", "profile_id TEXT PRIMARY KEY"));
  await db.execute(T("own_albums", "album_id TEXT PRIMARY KEY, position INTEGER NOT NULL, album_name TEXT"));
  const albumMedia = "content_id TEXT PRIMARY KEY, album_id TEXT NOT NULL, position INTEGER NOT NULL, content_type TEXT, file TEXT";
  await db.execute(T("own_album_media", albumMedia));
  await db.execute(T("restored_own_albums", "album_id TEXT PRIMARY KEY, position INTEGER NOT NULL, album_name TEXT, uploaded_album_id TEXT"));
  await db.execute(T("restored_own_album_media", albumMedia));
  await db.execute(T("restored_favorite_profiles", "profile_id TEXT PRIMARY KEY, notes TEXT, phone_number TEXT"));
  await db.execute("DROP TABLE IF EXISTS block_events");

  await db.execute(T("hidden_profiles", "profile_id TEXT PRIMARY KEY, display_name TEXT, avatar_media_hash TEXT, hidden_at INTEGER NOT NULL"));
  await db.execute(T("profile_snapshots", "profile_id TEXT PRIMARY KEY, data TEXT NOT NULL, updated_at INTEGER NOT NULL"));
  await db.execute(T("message_translations",
    "message_id TEXT NOT NULL, target_lang TEXT NOT NULL, conversation_id TEXT NOT NULL, source_text TEXT NOT NULL, " +
    "translated_text TEXT, detected_source_lang TEXT, created_at INTEGER NOT NULL, PRIMARY KEY (message_id, target_lang)"));
  await db.execute(I("idx_message_translations_conversation", "message_translations", "conversation_id, target_lang"));
  await db.execute(T("offline_cache", "key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL"));
  await db.execute(T("outbox_messages",
    "message_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, payload_json TEXT NOT NULL, created_at INTEGER NOT NULL"));
  await db.execute(T("outbox_actions", "action_key TEXT PRIMARY KEY, kind TEXT NOT NULL, payload_json TEXT NOT NULL, created_at INTEGER NOT NULL"));
  return { shrink };
}

/** The contact status database: no version, the whole initialisation runs at every open. */
export async function createContactTables(db: SqlHandle): Promise<void> {
  await db.execute("DROP TABLE IF EXISTS chat_contact_index");
  await db.execute(T("chat_contact_status",
    "account_id TEXT NOT NULL, profile_id TEXT NOT NULL, conversation_id TEXT, last_message_timestamp INTEGER, " +
    "unread_count INTEGER NOT NULL DEFAULT 0, has_chatted INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, " +
    "PRIMARY KEY (account_id, profile_id)"));
  await db.execute(T("chat_local_profile_meta", "profile_id TEXT PRIMARY KEY, local_nickname TEXT NOT NULL, updated_at INTEGER NOT NULL"));
  await db.execute(I("idx_chat_local_profile_meta_updated_at", "chat_local_profile_meta", "updated_at DESC"));
  const columns = await columnsOf(db, "chat_local_profile_meta");
  for (const column of ["seen_display_name", "previous_seen_display_name"]) {
    if (!columns.has(column)) await db.execute(`ALTER TABLE chat_local_profile_meta ADD COLUMN ${column} TEXT`);
  }
}

export async function shrinkFile(db: SqlHandle): Promise<void> {
  try {
    await db.execute("VACUUM");
  } catch (error) {
    logger.warn("[profile-db] could not shrink the file after moving media out", error);
  }
}
