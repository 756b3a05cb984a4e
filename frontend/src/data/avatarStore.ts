import { localMediaUri } from "../lib/media/mediaUri";
import { isMediaHash, serviceImageUrl } from "../lib/mediaUrl";
import { CoalescedSignal } from "../lib/coalescedSignal";
import { Slots } from "../lib/slots";
import { logger } from "../state/logger";
import { mediaFiles, type MediaFiles } from "./mediaFiles";
import { pageDatabases, type PageDatabases } from "./profileDb";

// Local copies of profile pictures: a row per avatar key in `avatars` naming
// a file in the profile's media folder, so a picture once seen shows again
// while the service is slow or away.

const FULL_SIZE_PATH = "/images/profile/";
const NOTIFY_MS = 16;
// A browse grid asks for hundreds of pictures at once; the rest wait their turn.
const MAX_DOWNLOADS = 4;

export interface AvatarRow {
  mediaHash: string;
  file: string;
  mimeType: string | null;
  fetchedAt: number;
}

/** Which explicit pictures the member hides, and how a hidden one is asked for. */
export interface ExplicitRule {
  mustBlur(hash: string): boolean;
  blurUrl(url: string): string;
}

/** The hash; "full:" before it for a full-size picture; "blur:" before that when the member hides it as explicit. */
export function avatarKey(hash: string, sourceUrl: string | null | undefined, explicit: Pick<ExplicitRule, "mustBlur">): string {
  const sized = sourceUrl?.includes(FULL_SIZE_PATH) ? `full:${hash}` : hash;
  return explicit.mustBlur(hash) ? `blur:${sized}` : sized;
}

export interface AvatarOptions {
  /** The address the picture was shown from; a full-size profile image makes a full key. */
  sourceUrl?: string | null;
  /** Show a copy already kept, but do not make one. */
  noCaching?: boolean;
}

export class AvatarStore {
  private readonly published = new Map<string, string>();
  private publishedDir: string | null = null;
  private readonly inFlight = new Map<string, Promise<string | null>>();
  private readonly changes = new CoalescedSignal(NOTIFY_MS);
  private readonly downloads = new Slots(MAX_DOWNLOADS);

  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly files: MediaFiles = mediaFiles(),
    private readonly mediaOrigin: () => string,
    private readonly explicit: ExplicitRule,
    private readonly now: () => number = Date.now,
  ) {}

  async upsert(key: string, file: string, mimeType: string | null): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "upsert-avatar", (d) => d.execute(
      "INSERT INTO avatars (media_hash, file, mime_type, fetched_at) VALUES ($1, $2, $3, $4) " +
      "ON CONFLICT(media_hash) DO UPDATE SET file = excluded.file, mime_type = excluded.mime_type, fetched_at = excluded.fetched_at",
      [key, file, mimeType, this.now()]));
  }

  async get(key: string): Promise<AvatarRow | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select<{ media_hash: string; file: string; mime_type: string | null; fetched_at: number }>(
      "SELECT media_hash, file, mime_type, fetched_at FROM avatars WHERE media_hash = $1", [key]);
    return row ? { mediaHash: row.media_hash, file: row.file, mimeType: row.mime_type, fetchedAt: Number(row.fetched_at) } : null;
  }

  keyOf(hash: string, sourceUrl?: string | null): string {
    return avatarKey(hash, sourceUrl, this.explicit);
  }

  /** The local copy published for a key, if any (copies of another profile's folder do not count). */
  publishedUri(key: string): string | null {
    if (this.publishedDir !== this.dbs.mediaDir()) return null;
    return this.published.get(key) ?? null;
  }

  /**
   * What a screen shows for a picture: the fallback for anything that is not
   * a media hash, else the local copy of its key, else the fallback while a
   * copy is made.
   */
  display(hash: string | null | undefined, fallback: string | null, options: AvatarOptions = {}): string | null {
    if (!isMediaHash(hash)) return fallback;
    const local = this.publishedUri(this.keyOf(hash, options.sourceUrl));
    if (local) return local;
    if (!options.noCaching) void this.cache(hash, options.sourceUrl);
    return fallback;
  }

  /** Makes sure the picture has a local copy, one run per key; answers its address or null. */
  cache(hash: string, sourceUrl?: string | null): Promise<string | null> {
    if (!isMediaHash(hash)) return Promise.resolve(null);
    const key = this.keyOf(hash, sourceUrl);
    const known = this.publishedUri(key);
    if (known) return Promise.resolve(known);
    let pending = this.inFlight.get(key);
    if (!pending) {
      pending = this.runCache(key, hash, sourceUrl).finally(() => this.inFlight.delete(key));
      this.inFlight.set(key, pending);
    }
    return pending;
  }

  subscribe(listener: () => void): () => void {
    return this.changes.subscribe(listener);
  }

  private async runCache(key: string, hash: string, sourceUrl: string | null | undefined): Promise<string | null> {
    const dir = this.dbs.mediaDir();
    try {
      const kept = await this.get(key);
      if (kept) return this.publish(dir, key, kept.file, kept.mimeType);
      const url = this.downloadUrl(key, hash, sourceUrl);
      const uri = url ? await this.download(key, url) : null;
      if (uri) return uri;
      const full = key.startsWith("full:");
      if (full) {
        const bare = await this.get(hash);
        if (bare) return this.publish(dir, key, bare.file, bare.mimeType);
      }
      logger.warn(`[avatar-store] failed to fetch/store avatar ${key}`);
      return null;
    } catch (error) {
      logger.warn(`[avatar-store] failed to fetch/store avatar ${key}`, error);
      return null;
    }
  }

  private downloadUrl(key: string, hash: string, sourceUrl: string | null | undefined): string | null {
    const blurred = key.startsWith("blur:");
    const base = this.mediaOrigin();
    if (key.includes("full:")) return base ? serviceImageUrl(base, hash, "1024x1024", blurred) : null;
    if (sourceUrl) return blurred ? this.explicit.blurUrl(sourceUrl) : sourceUrl;
    return base ? serviceImageUrl(base, hash, "320x320", blurred) : null;
  }

  private download(key: string, url: string): Promise<string | null> {
    return this.downloads.run(() => {
      const dir = this.dbs.mediaDir();
      return this.files.downloadFor(url, async (copy) => {
        await this.upsert(key, copy.file, copy.mimeType);
        return this.publish(dir, key, copy.file, copy.mimeType);
      });
    });
  }

  private publish(dir: string, key: string, file: string, mimeType: string | null): string | null {
    if (this.dbs.mediaDir() !== dir) return null;
    if (this.publishedDir !== dir) {
      this.published.clear();
      this.publishedDir = dir;
    }
    const uri = localMediaUri("image", dir, file, mimeType);
    this.published.set(key, uri);
    this.changes.notify();
    return uri;
  }
}
