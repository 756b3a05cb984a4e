import { mediaRowsRemoved, pageDatabases, type PageDatabases } from "./profileDb";
import { chunks, placeholders } from "./sqlHandle";

// The rows of `media_files`: one per media key, naming the local copy of
// chat, drawer and gallery media in the profile's media folder.

export type MediaKind = "image" | "video" | "audio";

const SENT_BY_CHUNK = 500;
const DRAWER_PREFIX = "drawer:";
const UNLIMITED_VIEWS = 999999;

export interface MediaRow {
  media_key: string;
  conversation_id: string | null;
  message_id: string | null;
  kind: MediaKind;
  mime_type: string | null;
  file: string | null;
  content_hash: string | null;
  view_once: number;
  size_bytes: number | null;
  fetch_status: "ok" | "failed";
}

/** A stored copy in a conversation's gallery; `senderId` is null when nobody is known to have sent it. */
export interface GalleryRow {
  mediaKey: string;
  kind: "image" | "video";
  mimeType: string | null;
  file: string;
  contentHash: string | null;
  messageId: string | null;
  senderId: string | null;
}

export class MediaRows {
  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  async upsert(row: MediaRow): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "upsert-media-file", (d) => d.execute(
      "INSERT INTO media_files (media_key, conversation_id, message_id, kind, mime_type, file, content_hash, view_once, size_bytes, fetch_status, fetched_at) " +
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT(media_key) DO UPDATE SET conversation_id = excluded.conversation_id, " +
      "message_id = COALESCE(excluded.message_id, media_files.message_id), kind = excluded.kind, mime_type = excluded.mime_type, file = excluded.file, " +
      "content_hash = excluded.content_hash, view_once = excluded.view_once, size_bytes = excluded.size_bytes, fetch_status = excluded.fetch_status, " +
      "fetched_at = excluded.fetched_at",
      [row.media_key, row.conversation_id, row.message_id, row.kind, row.mime_type, row.file, row.content_hash, row.view_once, row.size_bytes, row.fetch_status, this.now()]));
  }

  async row(key: string): Promise<MediaRow | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select("SELECT * FROM media_files WHERE media_key = $1", [key]);
    return (row as unknown as MediaRow | undefined) ?? null;
  }

  /** The message's newest copy that arrived whole. */
  async newestCopyOf(messageId: string): Promise<MediaRow | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select(
      "SELECT * FROM media_files WHERE message_id = $1 AND fetch_status = 'ok' ORDER BY fetched_at DESC LIMIT 1", [messageId]);
    return (row as unknown as MediaRow | undefined) ?? null;
  }

  async keysWithPrefix(prefix: string): Promise<{ mediaKey: string; kind: MediaKind }[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select<{ media_key: string; kind: MediaKind }>(
      "SELECT media_key, kind FROM media_files WHERE substr(media_key, 1, length($1)) = $1", [prefix]);
    return rows.map((r) => ({ mediaKey: r.media_key, kind: r.kind }));
  }

  /** The copy changes its key; a row already under the new key gives way to it. */
  async rename(oldKey: string, newKey: string): Promise<void> {
    if (oldKey === newKey) return;
    const db = await this.dbs.profileDb();
    const replaced = await this.dbs.write(db, "rename-media-file", async (d) => {
      const [other] = await d.select<{ file: unknown }>("SELECT file FROM media_files WHERE media_key = $1", [newKey]);
      if (other) await d.execute("DELETE FROM media_files WHERE media_key = $1", [newKey]);
      await d.execute("UPDATE media_files SET media_key = $1 WHERE media_key = $2", [newKey, oldKey]);
      return other !== undefined;
    });
    if (replaced) mediaRowsRemoved();
  }

  async delete(key: string): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-media-file", (d) => d.execute("DELETE FROM media_files WHERE media_key = $1", [key]));
    mediaRowsRemoved();
  }

  /** Drops the drawer rows of items the service no longer lists; an empty list drops them all. */
  async deleteStaleDrawer(keep: string[]): Promise<void> {
    const db = await this.dbs.profileDb();
    const isDrawer = "substr(media_key, 1, length($1)) = $1";
    await this.dbs.write(db, "delete-stale-drawer-media", (d) => keep.length === 0
      ? d.execute(`DELETE FROM media_files WHERE ${isDrawer}`, [DRAWER_PREFIX])
      : d.execute(`DELETE FROM media_files WHERE ${isDrawer} AND media_key NOT IN (${placeholders(keep.length, 1)})`, [DRAWER_PREFIX, ...keep]));
    mediaRowsRemoved();
  }

  /**
   * The conversation's stored photos and videos, newest first, without
   * anything meant to be seen a limited number of times.
   */
  async gallery(conversationId: string): Promise<GalleryRow[]> {
    const db = await this.dbs.profileDb();
    const views = "COALESCE(json_extract(m.body_json, '$.maxViews'), json_extract(m.body_json, '$.viewsRemaining'))";
    const rows = await db.select<Record<string, unknown>>(
      "SELECT f.media_key, f.kind, f.mime_type, f.file, f.content_hash, f.message_id, " +
      "CAST(COALESCE(m.sender_id, f.sender_id) AS TEXT) AS sender FROM media_files f " +
      "LEFT JOIN messages m ON m.message_id = f.message_id " +
      "WHERE f.conversation_id = $1 AND f.fetch_status = 'ok' AND f.kind IN ('image', 'video') AND f.file IS NOT NULL AND f.view_once = 0 " +
      "AND (m.message_id IS NULL OR (m.unsent = 0 AND COALESCE(m.type, '') NOT IN ('ExpiringImage', 'PrivateVideo') " +
      "AND COALESCE(m.chat1_type, '') NOT IN ('expiring_image', 'expiring_video', 'private_video') " +
      `AND NOT (m.type = 'Video' AND json_valid(m.body_json) AND ${views} IS NOT NULL AND ${views} < ${UNLIMITED_VIEWS}))) ` +
      "ORDER BY COALESCE(m.timestamp, f.fetched_at) DESC",
      [conversationId]);
    return rows.map((r) => ({
      mediaKey: String(r.media_key), kind: r.kind === "video" ? "video" : "image", mimeType: typeof r.mime_type === "string" ? r.mime_type : null,
      file: String(r.file), contentHash: typeof r.content_hash === "string" ? r.content_hash : null,
      messageId: typeof r.message_id === "string" ? r.message_id : null, senderId: typeof r.sender === "string" ? r.sender : null,
    }));
  }

  /** Records who sent these copies, for copies whose message is not stored. */
  async markSentBy(keys: string[], profileId: string): Promise<void> {
    if (keys.length === 0) return;
    const db = await this.dbs.profileDb();
    for (const chunk of chunks(keys, SENT_BY_CHUNK)) {
      await this.dbs.write(db, "mark-media-files-sent-by", (d) =>
        d.execute(`UPDATE media_files SET sender_id = $1 WHERE media_key IN (${placeholders(chunk.length, 1)})`, [profileId, ...chunk]));
    }
  }
}
