import { CoalescedSignal } from "../lib/coalescedSignal";
import { localMediaUri } from "../lib/media/mediaUri";
import { logger } from "../state/logger";
import type { ChatMessage } from "./chatRecords";
import { mediaFiles, type MediaFiles } from "./mediaFiles";
import { mediaRowsRemoved, pageDatabases, type PageDatabases } from "./profileDb";

// Albums others shared in chats, as the device last saw them: the cover and
// the item thumbnails as local copies, so an album message shows its picture
// and counts while the service is slow or away.

const SHARE_TYPES = new Set(["Album", "ExpiringAlbum", "ExpiringAlbumV2"]);
const ITEM_TYPES = new Set(["AlbumContentReply", "AlbumContentReaction"]);
const NOTIFY_MS = 16;

export interface AlbumRow {
  albumId: string;
  ownerProfileId: string | null;
  albumName: string | null;
  conversationId: string | null;
  sharedViaMessageId: string | null;
  previewCoverFile: string | null;
  previewCoverMimeType: string | null;
  previewCoverSource: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface AlbumItemRow {
  contentId: string;
  albumId: string;
  contentType: string | null;
  thumbFile: string | null;
  thumbMimeType: string | null;
  remainingViews: number | null;
  isViewable: number | null;
  fetchedAt?: number | null;
  position: number | null;
}

/** What the device knows of one album. */
export interface AlbumCache {
  albumName: string | null;
  coverUri: string | null;
  /** Item thumbnails by "<album id>:<content id>". */
  thumbs: ReadonlyMap<string, string>;
  imageCount: number;
  videoCount: number;
}

const ALBUM_COLUMNS = "album_id, owner_profile_id, album_name, conversation_id, shared_via_message_id, preview_cover_file, " +
  "preview_cover_mime_type, preview_cover_source, created_at, updated_at";

type Raw = Record<string, unknown>;
const text = (value: unknown): string | null => (value === null || value === undefined ? null : String(value));
const num = (value: unknown): number | null => (value === null || value === undefined ? null : Number(value));

function albumOf(row: Raw): AlbumRow {
  return {
    albumId: String(row.album_id), ownerProfileId: text(row.owner_profile_id), albumName: text(row.album_name),
    conversationId: text(row.conversation_id), sharedViaMessageId: text(row.shared_via_message_id),
    previewCoverFile: text(row.preview_cover_file), previewCoverMimeType: text(row.preview_cover_mime_type),
    previewCoverSource: text(row.preview_cover_source), createdAt: Number(row.created_at), updatedAt: Number(row.updated_at),
  };
}

function itemOf(row: Raw): AlbumItemRow {
  return {
    contentId: String(row.content_id), albumId: String(row.album_id), contentType: text(row.content_type),
    thumbFile: text(row.thumb_file), thumbMimeType: text(row.thumb_mime_type), remainingViews: num(row.remaining_views),
    isViewable: num(row.is_viewable), fetchedAt: num(row.fetched_at), position: num(row.position),
  };
}

/** A positive whole number, or its decimal text, as an id. */
export function numericId(value: unknown): string | null {
  if (typeof value === "string" && /^[1-9]\d{0,18}$/.test(value)) return value;
  return typeof value === "number" && Number.isSafeInteger(value) && value > 0 ? String(value) : null;
}

/** The album a chat message shares or is about, when it is one of the album kinds. */
export function albumIdOf(message: Pick<ChatMessage, "type" | "body">): string | null {
  return SHARE_TYPES.has(message.type) || ITEM_TYPES.has(message.type) ? numericId(message.body?.albumId) : null;
}

const withoutQuery = (url: string) => url.split(/[?#]/)[0];
const previewOf = (message: Pick<ChatMessage, "body">): string | null =>
  typeof message.body?.previewUrl === "string" && message.body.previewUrl !== "" ? message.body.previewUrl : null;

export class AlbumStore {
  private readonly caches = new Map<string, AlbumCache>();
  private readonly checked = new Map<string, Promise<void>>();
  private readonly coverSources = new Map<string, string>();
  private readonly thumbsInFlight = new Set<string>();
  private cacheDir: string | null = null;
  private readonly changes = new CoalescedSignal(NOTIFY_MS);

  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly files: MediaFiles = mediaFiles(),
    private readonly now: () => number = Date.now,
  ) {}

  async upsertPreviewCover(albumId: string, file: string, mimeType: string | null, source: string): Promise<void> {
    const db = await this.dbs.profileDb();
    const at = this.now();
    await this.dbs.write(db, "upsert-album-preview-cover", (d) => d.execute(
      `INSERT INTO albums (${ALBUM_COLUMNS}) VALUES ($1, NULL, NULL, NULL, NULL, $2, $3, $4, $5, $6) ` +
      "ON CONFLICT(album_id) DO UPDATE SET preview_cover_file = excluded.preview_cover_file, preview_cover_mime_type = excluded.preview_cover_mime_type, " +
      "preview_cover_source = excluded.preview_cover_source, updated_at = excluded.updated_at",
      [albumId, file, mimeType, source, at, at]));
    // The cover it replaced may name a file nobody needs any more.
    mediaRowsRemoved();
  }

  async album(albumId: string): Promise<AlbumRow | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select(`SELECT ${ALBUM_COLUMNS} FROM albums WHERE album_id = $1`, [albumId]);
    return row ? albumOf(row) : null;
  }

  async albumsIn(conversationId: string): Promise<AlbumRow[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(`SELECT ${ALBUM_COLUMNS} FROM albums WHERE conversation_id = $1 ORDER BY updated_at DESC`, [conversationId]);
    return rows.map(albumOf);
  }

  async upsertItem(item: AlbumItemRow): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "upsert-album-media", (d) => d.execute(
      "INSERT INTO album_media (content_id, album_id, content_type, thumb_file, thumb_mime_type, remaining_views, is_viewable, fetched_at, position) " +
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT(content_id) DO UPDATE SET album_id = excluded.album_id, content_type = excluded.content_type, " +
      "thumb_file = excluded.thumb_file, thumb_mime_type = excluded.thumb_mime_type, remaining_views = excluded.remaining_views, " +
      "is_viewable = excluded.is_viewable, fetched_at = excluded.fetched_at, position = COALESCE(excluded.position, album_media.position)",
      [item.contentId, item.albumId, item.contentType, item.thumbFile, item.thumbMimeType, item.remainingViews, item.isViewable, this.now(), item.position]));
  }

  async items(albumId: string): Promise<AlbumItemRow[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(
      "SELECT * FROM album_media WHERE album_id = $1 ORDER BY position IS NULL, position, content_id", [albumId]);
    return rows.map(itemOf);
  }

  /**
   * The expiry each album was last shared with, from the newest album
   * message of another sender that names one (the service's list of shared
   * albums does not say).
   */
  async expiryTypes(albumIds: readonly string[], ownProfileId: string): Promise<Map<string, string>> {
    const found = new Map<string, string>();
    if (albumIds.length === 0) return found;
    const db = await this.dbs.profileDb();
    const marks = albumIds.map((_, n) => `$${n + 2}`).join(", ");
    const rows = await db.select<{ album_id: string; expiration: string }>(
      "SELECT CAST(json_extract(body_json, '$.albumId') AS TEXT) AS album_id, json_extract(body_json, '$.expirationType') AS expiration " +
      "FROM messages WHERE type IN ('Album', 'ExpiringAlbum', 'ExpiringAlbumV2') AND unsent = 0 AND sender_id != $1 " +
      `AND json_extract(body_json, '$.expirationType') IS NOT NULL AND CAST(json_extract(body_json, '$.albumId') AS TEXT) IN (${marks}) ` +
      "ORDER BY timestamp DESC", [ownProfileId, ...albumIds]);
    for (const row of rows) if (!found.has(String(row.album_id))) found.set(String(row.album_id), String(row.expiration));
    return found;
  }

  /** What the device knows of the album, once its local copy was read this page run. */
  cacheOf(albumId: string): AlbumCache | null {
    return this.cacheDir === this.dbs.mediaDir() ? this.caches.get(albumId) ?? null : null;
  }

  subscribe(listener: () => void): () => void {
    return this.changes.subscribe(listener);
  }

  /**
   * For album messages shown or arriving: reads each album's local copy once,
   * keeps the cover of the newest share with a preview, and the thumbnail of
   * an item a reply or reaction is about.
   */
  async capture(messages: readonly Pick<ChatMessage, "id" | "type" | "body" | "sentAt" | "unsent">[]): Promise<void> {
    const albumMessages = messages.filter((m) => !m.unsent && albumIdOf(m) !== null);
    const albumIds = [...new Set(albumMessages.map((m) => albumIdOf(m)!))];
    await Promise.all(albumIds.map((id) => this.readKept(id)));
    const newestShare = new Map<string, Pick<ChatMessage, "body" | "sentAt">>();
    for (const message of albumMessages) {
      if (!SHARE_TYPES.has(message.type) || !previewOf(message)) continue;
      const id = albumIdOf(message)!;
      const known = newestShare.get(id);
      if (!known || message.sentAt >= known.sentAt) newestShare.set(id, message);
    }
    const work: Promise<void>[] = [...newestShare].map(([id, message]) => this.captureCover(id, previewOf(message)!));
    for (const message of albumMessages) {
      if (ITEM_TYPES.has(message.type)) work.push(this.captureThumb(message));
    }
    await Promise.all(work);
  }

  /** Reads what the device keeps of the album, once per page run. */
  readKept(albumId: string): Promise<void> {
    if (this.cacheDir !== this.dbs.mediaDir()) this.forgetRun();
    let reading = this.checked.get(albumId);
    if (!reading) {
      reading = this.readLocal(albumId);
      this.checked.set(albumId, reading);
    }
    return reading;
  }

  private async readLocal(albumId: string): Promise<void> {
    const dir = this.dbs.mediaDir();
    try {
      const [album, items] = await Promise.all([this.album(albumId), this.items(albumId)]);
      if (this.dbs.mediaDir() !== dir) return;
      const thumbs = new Map<string, string>();
      let videoCount = 0;
      for (const item of items) {
        if (item.contentType?.startsWith("video/")) videoCount++;
        if (item.thumbFile) thumbs.set(`${albumId}:${item.contentId}`, localMediaUri("image", dir, item.thumbFile, item.thumbMimeType));
      }
      if (album?.previewCoverSource) this.coverSources.set(albumId, album.previewCoverSource);
      const cover = album?.previewCoverFile ? localMediaUri("image", dir, album.previewCoverFile, album.previewCoverMimeType) : null;
      this.update(dir, albumId, () => ({
        albumName: album?.albumName ?? null, coverUri: cover ?? thumbs.values().next().value ?? null,
        thumbs, imageCount: items.length - videoCount, videoCount,
      }));
    } catch (error) {
      logger.warn(`[album-store] failed to check local cache for album ${albumId}`, error);
    }
  }

  private async captureCover(albumId: string, previewUrl: string): Promise<void> {
    const source = withoutQuery(previewUrl);
    if (this.coverSources.get(albumId) === source) return;
    // Taken before the download so that the next render does not start another.
    this.coverSources.set(albumId, source);
    const dir = this.dbs.mediaDir();
    try {
      const uri = await this.files.downloadFor(previewUrl, async (copy) => {
        await this.upsertPreviewCover(albumId, copy.file, copy.mimeType, source);
        return localMediaUri("image", dir, copy.file, copy.mimeType);
      });
      if (!uri) throw new Error("no copy");
      this.update(dir, albumId, (old) => ({ ...old, coverUri: uri }));
    } catch (error) {
      if (this.coverSources.get(albumId) === source) this.coverSources.delete(albumId);
      logger.warn(`[album-store] failed to capture preview cover for album ${albumId}`, error);
    }
  }

  private async captureThumb(message: Pick<ChatMessage, "type" | "body">): Promise<void> {
    const albumId = albumIdOf(message)!;
    const contentId = numericId(message.body?.albumContentId);
    if (!contentId) return;
    const thumbKey = `${albumId}:${contentId}`;
    const dir = this.dbs.mediaDir();
    if (this.cacheOf(albumId)?.thumbs.has(thumbKey) || this.thumbsInFlight.has(thumbKey)) return;
    this.thumbsInFlight.add(thumbKey);
    try {
      const stored = (await this.items(albumId)).find((item) => item.contentId === contentId);
      let uri = stored?.thumbFile ? localMediaUri("image", dir, stored.thumbFile, stored.thumbMimeType) : null;
      const preview = previewOf(message);
      if (!uri && preview) {
        uri = await this.files.downloadFor(preview, async (copy) => {
          const messageType = typeof message.body?.contentType === "string" ? message.body.contentType : null;
          await this.upsertItem({
            contentId, albumId, contentType: stored?.contentType ?? messageType ?? copy.mimeType,
            thumbFile: copy.file, thumbMimeType: copy.mimeType,
            remainingViews: stored?.remainingViews ?? null, isViewable: stored?.isViewable ?? null, position: null,
          });
          return localMediaUri("image", dir, copy.file, copy.mimeType);
        });
        if (!uri) throw new Error("no copy");
      }
      if (uri) {
        const found = uri;
        this.update(dir, albumId, (old) => ({ ...old, thumbs: new Map(old.thumbs).set(thumbKey, found), coverUri: old.coverUri ?? found }));
      }
    } catch (error) {
      logger.warn(`[album-store] failed to capture content thumb ${thumbKey}`, error);
    } finally {
      this.thumbsInFlight.delete(thumbKey);
    }
  }

  private update(dir: string, albumId: string, change: (old: AlbumCache) => AlbumCache): void {
    if (this.dbs.mediaDir() !== dir) return;
    if (this.cacheDir !== dir) this.forgetRun();
    const old = this.caches.get(albumId) ?? { albumName: null, coverUri: null, thumbs: new Map(), imageCount: 0, videoCount: 0 };
    this.caches.set(albumId, change(old));
    this.changes.notify();
  }

  // Another profile's database took over: what was read belongs to the old one.
  private forgetRun(): void {
    this.caches.clear();
    this.checked.clear();
    this.coverSources.clear();
    this.cacheDir = this.dbs.mediaDir();
  }
}

let shared: AlbumStore | null = null;

export function albumStore(): AlbumStore {
  return (shared ??= new AlbumStore());
}
