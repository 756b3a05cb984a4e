import { invoke as bridgeInvoke } from "../bridge";
import { localMediaUri } from "../lib/media/mediaUri";
import { isMediaHash } from "../lib/mediaUrl";
import { Slots } from "../lib/slots";
import { logger } from "../state/logger";
import { registerAfterLoads } from "../state/memberPipeline";
import { isPageMadeId, type ChatMessage } from "./chatRecords";
import { MediaRows, type MediaKind, type MediaRow } from "./mediaRows";
import { pageDatabases, type PageDatabases } from "./profileDb";

export type { MediaKind, MediaRow };

// Local copies of chat media: a row per media key in `media_files` naming a
// file in the profile's media folder, filled by the native download, so a
// picture once seen shows again without the service.

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const MAX_DOWNLOADS = 8;
const SWEEP_DELAY_MS = 20_000;
const FORGET_CHUNK = 500;

// Every column that names a file in the media folder; the sweep keeps them all.
const FILE_COLUMNS: [table: string, column: string][] = [
  ["media_files", "file"], ["albums", "preview_cover_file"], ["album_media", "thumb_file"], ["avatars", "file"],
  ["own_profile_photos", "file"], ["restored_profile_photos", "file"], ["own_album_media", "file"], ["restored_own_album_media", "file"],
];
const DROPPED_WITHOUT_FILE = new Set(["media_files", "avatars"]);
const TOKENLIKE = /^[A-Za-z0-9_-]{16,}$/;
const UNLIMITED_VIEWS = 999999;

function lastSegment(url: unknown): string | null {
  if (typeof url !== "string") return null;
  try {
    const segment = new URL(url).pathname.split("/").pop() ?? "";
    return isMediaHash(segment) || TOKENLIKE.test(segment) ? segment : null;
  } catch {
    return null;
  }
}

/** Media that may only be seen a limited number of times is never kept. */
export function isViewLimited(message: Pick<ChatMessage, "type" | "body">): boolean {
  if (message.type === "ExpiringImage" || message.type === "PrivateVideo") return true;
  if (message.type !== "Video") return false;
  const views = message.body?.maxViews ?? message.body?.viewsRemaining;
  return typeof views === "number" && views < UNLIMITED_VIEWS;
}

/** The media key and kind of a message's media; null for messages without copyable media. */
export function mediaKeyOf(message: Pick<ChatMessage, "id" | "type" | "body">): { key: string; kind: MediaKind } | null {
  if (message.type === "Giphy" || message.id.startsWith("local:") || message.id.startsWith("local-upload:")) return null;
  const body = message.body ?? {};
  const mediaId = typeof body.mediaId === "string" && body.mediaId !== "" ? body.mediaId : null;
  if (message.type === "Image" || message.type === "ExpiringImage") {
    const hash = [body.imageHash, body.mediaHash, body.hash, body.fileCacheKey].find((h) => typeof h === "string" && h !== "") as string | undefined
      ?? lastSegment(body.url);
    if (hash) return { key: `image:${hash}`, kind: "image" };
    return { key: mediaId ? `image:media:${mediaId}` : `image:msg:${message.id}`, kind: "image" };
  }
  if (message.type === "Video" || message.type === "PrivateVideo" || message.type === "NonExpiringVideo") {
    return { key: mediaId ? `video:media:${mediaId}` : `video:msg:${message.id}`, kind: "video" };
  }
  if (message.type === "Audio") return { key: `audio:msg:${message.id}`, kind: "audio" };
  return null;
}

/** A signed address past its `Expires` time. */
export function isExpiredUrl(url: string, now: number): boolean {
  try {
    const expires = new URL(url).searchParams.get("Expires");
    return expires !== null && Number(expires) * 1000 <= now;
  } catch {
    return false;
  }
}

/**
 * What a local copy of the message's media is made from; null when it is not
 * kept. Media someone else limited to a few views is never kept; the
 * member's own is.
 */
export function copyRequestOf(message: Pick<ChatMessage, "id" | "type" | "body" | "conversationId" | "senderId">, ownId: string | null = null): MediaRequest | null {
  const media = mediaKeyOf(message);
  const url = message.body?.url;
  if (!media || typeof url !== "string" || url === "") return null;
  if (isViewLimited(message) && (ownId === null || String(message.senderId) !== ownId)) return null;
  return {
    key: media.key, kind: media.kind, url, conversationId: message.conversationId,
    messageId: isPageMadeId(message.id) ? null : message.id, viewOnce: false,
  };
}

function randomName(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** A wish for a local copy of one media key. */
export interface MediaRequest {
  key: string;
  kind: MediaKind;
  url: string;
  conversationId: string | null;
  messageId: string | null;
  viewOnce: boolean;
}

/** A file the native download put into the media folder. */
export interface DownloadedFile {
  file: string;
  mimeType: string | null;
  sizeBytes: number | null;
  contentHash: string | null;
}

export class MediaFiles {
  private readonly inFlight = new Map<string, Promise<string | null>>();
  private readonly namesInFlight = new Set<string>();
  private sweepTimer: ReturnType<typeof setTimeout> | null = null;
  private sweeping: Promise<void> | null = null;
  private readonly downloads = new Slots(MAX_DOWNLOADS);
  readonly rows: MediaRows;

  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly invoke: Invoke = bridgeInvoke as Invoke,
    private readonly now: () => number = Date.now,
  ) {
    this.rows = new MediaRows(dbs, now);
  }

  upsert(row: MediaRow): Promise<void> {
    return this.rows.upsert(row);
  }

  row(key: string): Promise<MediaRow | null> {
    return this.rows.row(key);
  }

  /** The local address of a kept copy, or null. */
  async localUri(key: string): Promise<string | null> {
    const row = await this.row(key);
    return row ? this.uriOf(row) : null;
  }

  /** The local address of a row's file when it was copied. */
  uriOf(row: Pick<MediaRow, "kind" | "file" | "mime_type" | "fetch_status">): string | null {
    if (row.fetch_status !== "ok" || !row.file) return null;
    return localMediaUri(row.kind === "image" ? "image" : "video", this.dbs.mediaDir(), row.file, row.mime_type);
  }

  /** The message's media from its local copy, downloading it first when there is none. */
  ensureCopy(message: Pick<ChatMessage, "id" | "type" | "body" | "conversationId" | "senderId">, ownId: string | null = null): Promise<string | null> {
    const request = copyRequestOf(message, ownId);
    return request ? this.ensure(request) : Promise.resolve(null);
  }

  /** A local copy for the media key, made from the address when there is none; one at a time per key. */
  ensure(request: MediaRequest): Promise<string | null> {
    if (!request.key || !request.url || request.viewOnce) return Promise.resolve(null);
    let pending = this.inFlight.get(request.key);
    if (!pending) {
      pending = this.runEnsure(request).finally(() => this.inFlight.delete(request.key));
      this.inFlight.set(request.key, pending);
    }
    return pending;
  }

  private async runEnsure(request: MediaRequest): Promise<string | null> {
    const kept = await this.row(request.key);
    const keptUri = kept ? this.uriOf(kept) : null;
    if (kept && keptUri) {
      if (request.messageId && kept.message_id !== request.messageId) {
        await this.upsert({ ...kept, message_id: request.messageId, conversation_id: request.conversationId });
      }
      return keptUri;
    }
    const failed: MediaRow = {
      media_key: request.key, conversation_id: request.conversationId, message_id: request.messageId,
      kind: request.kind, mime_type: null, file: null, content_hash: null, view_once: 0, size_bytes: null, fetch_status: "failed",
    };
    if (isExpiredUrl(request.url, this.now())) {
      if (kept?.fetch_status !== "failed") await this.upsert(failed);
      return null;
    }
    const dir = this.dbs.mediaDir();
    const uri = await this.downloads.run(() => this.downloadFor(request.url, async (copy) => {
      await this.upsert({
        ...failed, mime_type: copy.mimeType, file: copy.file, content_hash: copy.contentHash, size_bytes: copy.sizeBytes,
        view_once: request.viewOnce ? 1 : 0, fetch_status: "ok",
      });
      return localMediaUri(request.kind === "image" ? "image" : "video", dir, copy.file, copy.mimeType);
    }));
    if (uri === null && this.dbs.mediaDir() === dir) await this.upsert(failed).catch(() => undefined);
    return uri;
  }

  /**
   * Downloads the address into the current media folder under a new name and
   * hands the copy to `record`, answering what it answers. Answers null when
   * the download failed, or when another profile took over meanwhile: that
   * copy is nobody's and is deleted, and its record would land in the wrong
   * database.
   */
  async downloadFor<T>(url: string, record: (copy: DownloadedFile) => Promise<T>): Promise<T | null> {
    const name = randomName();
    const dir = this.dbs.mediaDir();
    this.namesInFlight.add(name);
    try {
      const answer = await this.invoke<{ mimeType?: string; sizeBytes?: number; contentHash?: string }>("media_file_download", { dir, name, url });
      if (this.dbs.mediaDir() !== dir) {
        await this.invoke("media_file_delete", { dir, names: [name] }).catch(() => undefined);
        return null;
      }
      return await record({ file: name, mimeType: answer?.mimeType ?? null, sizeBytes: answer?.sizeBytes ?? null, contentHash: answer?.contentHash ?? null });
    } catch (error) {
      logger.warn("[media-files] download failed", error);
      return null;
    } finally {
      this.namesInFlight.delete(name);
    }
  }

  /** The current profile's media folder. */
  mediaDir(): string {
    return this.dbs.mediaDir();
  }

  /** Every file name the profile's records still point at. */
  async referencedFiles(): Promise<string[]> {
    const db = await this.dbs.profileDb();
    const names = new Set<string>();
    for (const [table, column] of FILE_COLUMNS) {
      const rows = await db.select(`SELECT ${column} AS name FROM ${table} WHERE ${column} IS NOT NULL AND ${column} != ''`);
      for (const row of rows) names.add(String(row.name));
    }
    return [...names];
  }

  /** Sweeps 20 s after the last call, one sweep at a time. */
  scheduleSweep(): void {
    if (this.sweepTimer) clearTimeout(this.sweepTimer);
    this.sweepTimer = setTimeout(() => {
      this.sweepTimer = null;
      void this.sweep();
    }, SWEEP_DELAY_MS);
  }

  /** Removes files no record names; forgets records whose file has gone. */
  sweep(): Promise<void> {
    this.sweeping ??= this.runSweep().finally(() => (this.sweeping = null));
    return this.sweeping;
  }

  private async runSweep(): Promise<void> {
    try {
      const dir = this.dbs.mediaDir();
      const keep = [...new Set([...(await this.referencedFiles()), ...this.namesInFlight])];
      if (this.dbs.mediaDir() !== dir) return;
      const answer = await this.invoke<{ removed?: number; missing?: string[] }>("media_file_sweep", { dir, keep });
      const missing = (answer?.missing ?? []).filter((name) => !this.namesInFlight.has(name));
      if (missing.length > 0 && this.dbs.mediaDir() === dir) await this.forget(missing);
      if ((answer?.removed ?? 0) > 0 || missing.length > 0) logger.warn("[media-files] swept", { removed: answer?.removed ?? 0, missing: missing.length });
    } catch (error) {
      logger.warn("[media-files] sweep failed", error);
    }
  }

  private async forget(names: string[]): Promise<void> {
    const db = await this.dbs.profileDb();
    for (let i = 0; i < names.length; i += FORGET_CHUNK) {
      const chunk = names.slice(i, i + FORGET_CHUNK);
      const marks = chunk.map((_, n) => `$${n + 1}`).join(", ");
      await this.dbs.write(db, "forget-kept-files", async (d) => {
        for (const [table, column] of FILE_COLUMNS) {
          // Rows that are nothing without their file go; the others keep their record and lose the copy.
          const sql = DROPPED_WITHOUT_FILE.has(table)
            ? `DELETE FROM ${table} WHERE ${column} IN (${marks})`
            : `UPDATE ${table} SET ${column} = NULL WHERE ${column} IN (${marks})`;
          await d.execute(sql, chunk);
        }
      });
    }
  }
}

let shared: MediaFiles | null = null;

export function mediaFiles(): MediaFiles {
  return (shared ??= new MediaFiles());
}

/** Arms the sweep: after rows naming files go, and once a member's settings are ready. */
export function startMediaSweep(): () => void {
  const schedule = () => mediaFiles().scheduleSweep();
  window.addEventListener("qv:media-rows-removed", schedule);
  const unregister = registerAfterLoads("media-sweep", schedule);
  return () => {
    window.removeEventListener("qv:media-rows-removed", schedule);
    unregister();
  };
}
