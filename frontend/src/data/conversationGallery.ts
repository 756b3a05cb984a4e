import { logger } from "../state/logger";
import { mediaFiles, mediaKeyOf, type MediaFiles } from "./mediaFiles";
import { mediaStore, type MediaStore } from "./mediaStore";
import type { GalleryRow } from "./mediaRows";

// The photos and videos of one conversation: the copies on this device
// first, then what the service lists, each kept here as it arrives, so the
// gallery shows again without the service.

/** A photo or video of the service's gallery answer. */
export interface ServiceGalleryItem {
  mediaId?: string;
  hash?: string;
  type?: string;
  url?: string;
  messageId?: string;
}

export interface GalleryEntry {
  key: string;
  kind: "image" | "video";
  /** The local copy, else the service's address. */
  uri: string | null;
  remote: string | null;
  senderId: string | null;
}

export type GalleryListing = (conversationId: string, direction: "sent" | "received") => Promise<unknown[]>;

/** The picture hash a gallery key names, if it names one. */
function hashOfKey(key: string): string | null {
  if (key.startsWith("image:hash:")) return key.slice("image:hash:".length);
  if (key.startsWith("image:media:") || key.startsWith("image:msg:")) return null;
  return key.startsWith("image:") ? key.slice("image:".length) : null;
}

function itemsOf(list: unknown[]): ServiceGalleryItem[] {
  return list.filter((i): i is ServiceGalleryItem => typeof i === "object" && i !== null && typeof (i as ServiceGalleryItem).url === "string");
}

const kindOf = (item: ServiceGalleryItem): "image" | "video" => (item.type === "video" ? "video" : "image");
const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

/** The key of a sent item: the key its message's media has. */
function sentKey(item: ServiceGalleryItem): string | null {
  const body = { imageHash: text(item.hash) ?? undefined, mediaId: text(item.mediaId) ?? undefined, url: item.url };
  const messageId = text(item.messageId);
  if (!messageId && !body.imageHash && !body.mediaId) return null;
  return mediaKeyOf({ id: messageId ?? "", type: kindOf(item) === "video" ? "Video" : "Image", body })?.key ?? null;
}

/** The key of a received picture fetched for the gallery alone; a video is known by its media id. */
function receivedKey(item: ServiceGalleryItem): string | null {
  if (kindOf(item) === "video") return sentKey(item);
  const hash = text(item.hash);
  const mediaId = text(item.mediaId);
  return hash ? `image:hash:${hash}` : mediaId ? `image:media:${mediaId}` : null;
}

export class ConversationGallery {
  constructor(
    private readonly listing: GalleryListing,
    private readonly files: MediaFiles = mediaFiles(),
    private readonly store: MediaStore = mediaStore(),
  ) {}

  private async stored(conversationId: string): Promise<GalleryRow[]> {
    try {
      return await this.files.rows.gallery(conversationId);
    } catch (error) {
      logger.warn("[gallery] reading stored media failed", error);
      return [];
    }
  }

  private async listed(conversationId: string, direction: "sent" | "received"): Promise<ServiceGalleryItem[] | null> {
    try {
      return itemsOf(await this.listing(conversationId, direction));
    } catch (error) {
      logger.warn("[gallery] listing failed", error);
      return null;
    }
  }

  private entry(row: GalleryRow): GalleryEntry {
    const uri = this.files.uriOf({ kind: row.kind, file: row.file, mime_type: row.mimeType, fetch_status: "ok" });
    return { key: row.mediaKey, kind: row.kind, uri, remote: null, senderId: row.senderId };
  }

  /**
   * Shows the stored copies, then keeps the member's sent media and the
   * received pictures not yet here; `show` is called with each fuller list.
   * Answers whether the service could be asked.
   */
  async load(conversationId: string, ownId: string, show: (entries: GalleryEntry[]) => void): Promise<boolean> {
    const first = await this.stored(conversationId);
    show(first.map((row) => this.entry(row)));

    const sent = await this.listed(conversationId, "sent");
    const sentKeys: string[] = [];
    await Promise.all((sent ?? []).map(async (item) => {
      const key = sentKey(item);
      if (!key) return;
      const uri = await this.store.ensure({ key, kind: kindOf(item), url: item.url!, conversationId, messageId: text(item.messageId), viewOnce: false });
      if (uri) sentKeys.push(key);
    }));
    await this.files.rows.markSentBy(sentKeys, ownId).catch((error) => logger.warn("[gallery] marking sent media failed", error));

    const received = await this.listed(conversationId, "received");
    const known = await this.stored(conversationId);
    const keys = new Set(known.map((row) => row.mediaKey));
    const twins = new Set<string>();
    const hashes = new Set(known.flatMap((row) => [hashOfKey(row.mediaKey), row.contentHash]).filter((h): h is string => h !== null));
    for (const item of received ?? []) {
      const key = receivedKey(item);
      if (kindOf(item) !== "image" || !key || keys.has(key) || (item.hash && hashes.has(item.hash))) continue;
      keys.add(key);
      if (!(await this.store.ensure({ key, kind: "image", url: item.url!, conversationId, messageId: null, viewOnce: false }))) continue;
      const row = await this.files.rows.row(key);
      // The same picture under another key: this copy is one too many.
      if (row?.content_hash && hashes.has(row.content_hash)) {
        this.store.forget(key);
        await this.files.rows.delete(key);
        twins.add(key);
        continue;
      }
      if (row?.content_hash) hashes.add(row.content_hash);
    }

    const rows = await this.stored(conversationId);
    const entries = rows.map((row) => this.entry(row));
    const shownKeys = new Set([...entries.map((e) => e.key), ...twins]);
    const shownHashes = new Set(rows.flatMap((row) => [hashOfKey(row.mediaKey), row.contentHash]).filter((h): h is string => h !== null));
    // What could not be kept here still shows from the service.
    const remote = (items: ServiceGalleryItem[] | null, key: (item: ServiceGalleryItem) => string | null, senderId: string | null) =>
      (items ?? []).flatMap((item): GalleryEntry[] => {
        const k = key(item) ?? `remote:${item.url}`;
        if (shownKeys.has(k) || (item.hash && shownHashes.has(item.hash))) return [];
        shownKeys.add(k);
        return [{ key: k, kind: kindOf(item), uri: null, remote: item.url!, senderId }];
      });
    show([...entries, ...remote(sent, sentKey, ownId), ...remote(received, receivedKey, null)]);
    return sent !== null || received !== null;
  }
}
