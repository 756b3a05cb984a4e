import { isMediaHash } from "../lib/mediaUrl";
import type { AlbumDetail } from "../api/mediaApi";
import { ownMirrorStore, type MirroredAlbum, type OwnMirrorStore } from "../data/ownMirrorStore";
import { pageDatabases, type PageDatabases } from "../data/profileDb";
import { localMediaUri } from "../lib/media/mediaUri";
import { serviceImageUrl } from "../lib/mediaUrl";
import { readKey, removeKey, writeKey } from "../lib/storage";
import { updateRecordOf } from "./ownProfileRecord";
import { rememberSavedAccountProfile } from "./savedAccountProfiles";
import { logger } from "./logger";

// Keeps the member's own profile, photos, albums and block list in the
// profile database, so a backup of this profile carries them even when the
// export runs without the service, and the own albums show while offline.

export interface OwnMirrorService {
  getOwnProfile(): Promise<Record<string, unknown> | undefined>;
  getUploadedProfileMedia(): Promise<{ hash: string; type?: string }[]>;
  getBlockedProfileIds(): Promise<string[]>;
}

export interface MirrorNative {
  /** `media_file_download` {dir, name, url}. */
  download(dir: string, name: string, url: string): Promise<{ mimeType?: string | null }>;
  /** The service's media base, where "/images/profile/1024x1024/<hash>" lives. */
  mediaBase(): string | null;
  randomName(): string;
}

export interface MirrorDeps {
  service: OwnMirrorService;
  native: MirrorNative;
  store?: OwnMirrorStore;
  dbs?: PageDatabases;
  /** The member's profile id: the saved-accounts list learns the name and first photo under it. */
  ownId?: string;
}

/** A new file name in the media folder: 32 lower-case hexadecimal digits from 16 random bytes. */
export function randomMediaName(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Records the own profile and its photos; a photo's copy is downloaded once. */
export async function recordOwnProfile(deps: MirrorDeps, isCurrent: () => boolean): Promise<boolean> {
  const store = deps.store ?? ownMirrorStore();
  const dbs = deps.dbs ?? pageDatabases();
  try {
    const profile = await deps.service.getOwnProfile();
    if (!profile || !isCurrent()) return false;
    const stored = (await store.ownProfileDetails()) ?? {};
    const record = updateRecordOf(profile);
    // An answer without songs or trips keeps the ones recorded before.
    if (!("spotifySongIds" in record) && Array.isArray(stored.spotifySongIds)) record.spotifySongIds = stored.spotifySongIds as string[];
    if (!("travelPlans" in record) && Array.isArray(stored.travelPlans)) record.travelPlans = stored.travelPlans as never;
    await store.setOwnProfileDetails(record);

    const media = await deps.service.getUploadedProfileMedia();
    if (!isCurrent()) return false;
    const hashes = [...new Set(media.filter((m) => (m.type ?? "image") === "image" && isMediaHash(m.hash)).map((m) => m.hash))];
    await store.replaceOwnProfilePhotos(hashes);
    if (deps.ownId) rememberSavedAccountProfile(deps.ownId, {
      displayName: typeof profile.displayName === "string" ? profile.displayName : undefined,
      photoHash: hashes[0],
    });

    const dir = dbs.mediaDir();
    const base = deps.native.mediaBase();
    if (!base) return true;
    for (const hash of await store.ownPhotosWithoutCopy()) {
      if (!isCurrent() || dbs.mediaDir() !== dir) return false;
      const name = deps.native.randomName();
      const { mimeType } = await deps.native.download(dir, name, serviceImageUrl(base, hash, "1024x1024"));
      await store.setOwnProfilePhotoData(hash, mimeType ?? null, name);
    }
    return true;
  } catch (error) {
    logger.warn("[ownProfilePhotos] recording own profile failed", error);
    return false;
  }
}

/** Records the ids the member blocks. */
export async function recordBlockList(deps: Pick<MirrorDeps, "service" | "store">, isCurrent: () => boolean): Promise<boolean> {
  try {
    const ids = await deps.service.getBlockedProfileIds();
    if (!isCurrent()) return false;
    await (deps.store ?? ownMirrorStore()).replaceOwnBlockedProfiles(ids);
    return true;
  } catch (error) {
    logger.warn("[ownBlocklist] recording block list failed", error);
    return false;
  }
}

/** What the album recording reads: the page's album calls with their 5-minute memory copies. */
export interface OwnAlbumsService {
  getOwnAlbums(): Promise<{ id: number; name: string }[]>;
  /** The album's details from memory, or null when they would come from the service. */
  ownAlbumDetailsInMemory(id: number): AlbumDetail | null;
  getOwnAlbumDetails(id: number): Promise<AlbumDetail>;
}

export interface OwnAlbumsDeps {
  service: OwnAlbumsService;
  native: Omit<MirrorNative, "mediaBase">;
  store?: OwnMirrorStore;
  dbs?: PageDatabases;
  sleep?: (ms: number) => Promise<void>;
}

export type OwnAlbumsOutcome = "complete" | "incomplete" | "stopped";

const ALBUM_FETCH_GAP_MS = 500;
const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * One recording of the own albums: the list and each album's items replace
 * the mirror, then every item without a copy is downloaded in album and item
 * order. Complete only when every item has its copy.
 */
export async function recordOwnAlbums(deps: OwnAlbumsDeps, isCurrent: () => boolean): Promise<OwnAlbumsOutcome> {
  const store = deps.store ?? ownMirrorStore();
  const dbs = deps.dbs ?? pageDatabases();
  const sleep = deps.sleep ?? wait;
  try {
    const list = await deps.service.getOwnAlbums();
    if (!isCurrent()) return "stopped";
    const albums: MirroredAlbum[] = [];
    const urls = new Map<string, string>();
    let fetched = 0;
    for (const summary of list) {
      let detail = deps.service.ownAlbumDetailsInMemory(summary.id);
      if (!detail) {
        if (fetched++ > 0) await sleep(ALBUM_FETCH_GAP_MS);
        detail = await deps.service.getOwnAlbumDetails(summary.id);
        if (!isCurrent()) return "stopped";
      }
      const items = detail.items.map((item) => {
        const contentId = String(item.id);
        // Items still being processed have no address yet.
        const url = item.processing ? null : item.url || item.blurredUrl;
        if (url) urls.set(contentId, url);
        return { contentId, contentType: item.contentType || null };
      });
      albums.push({ albumId: String(summary.id), name: detail.name || summary.name, items });
    }
    await store.replaceOwnAlbums(albums);

    const dir = dbs.mediaDir();
    let missing = 0;
    for (const item of await store.ownAlbumItemsWithoutCopy()) {
      if (!isCurrent() || dbs.mediaDir() !== dir) return "stopped";
      const url = urls.get(item.contentId);
      if (!url) {
        missing++;
        continue;
      }
      const name = deps.native.randomName();
      try {
        const { mimeType } = await deps.native.download(dir, name, url);
        await store.setOwnAlbumItemData(item.contentId, item.contentType ?? mimeType ?? null, name);
      } catch (error) {
        missing++;
        logger.warn("[ownAlbums] item copy failed", item.contentId, error);
      }
    }
    return missing === 0 ? "complete" : "incomplete";
  } catch (error) {
    logger.warn("[ownAlbums] recording own albums failed", error);
    return "incomplete";
  }
}

export const OWN_ALBUMS_SYNC_PREFIX = "ownAlbums.lastCompleteSync.";
const OWN_ALBUMS_STALE_MS = 21_600_000;
const OWN_ALBUMS_AFTER_EDIT_MS = 30_000;

export interface OwnAlbumsMirrorDeps extends OwnAlbumsDeps {
  now?: () => number;
  /** Page storage for the time of the last complete recording. */
  storage?: { read(key: string): string | null; write(key: string, value: string): void; remove(key: string): void };
  setTimer?: (run: () => void, ms: number) => () => void;
}

/**
 * Keeps the own-albums mirror of the signed-in profile: recorded at start
 * when the last complete recording is 6 hours old (or there is none), and
 * 30 s after the member's album edits. One recording at a time; a request
 * during one runs one more after it.
 */
export class OwnAlbumsMirror {
  private member: { profileId: string; isCurrent: () => boolean } | null = null;
  private running: Promise<void> | null = null;
  private again = false;
  private cancelTimer: (() => void) | null = null;
  // Edits made while no profile had started its recording yet (its start waits a moment).
  private editedBeforeStart = false;

  constructor(private readonly deps: OwnAlbumsMirrorDeps) {}

  private get now() { return this.deps.now ?? Date.now; }
  private get storage() {
    return this.deps.storage ?? { read: readKey, write: writeKey, remove: removeKey };
  }

  /** A profile started: records now unless a complete recording is recent enough. */
  start(profileId: string, isCurrent: () => boolean): Promise<void> {
    this.cancelTimer?.();
    this.cancelTimer = null;
    this.member = { profileId, isCurrent };
    const last = Number(this.storage.read(OWN_ALBUMS_SYNC_PREFIX + profileId));
    // Edits made before now are recorded once they settle, like any other.
    if (this.editedBeforeStart) {
      this.editedBeforeStart = false;
      this.albumsChanged();
    }
    if (Number.isFinite(last) && last > 0 && this.now() - last < OWN_ALBUMS_STALE_MS) return Promise.resolve();
    return this.request();
  }

  /** The page's own-album caches were invalidated: records again once the edits settle. */
  albumsChanged(): void {
    if (!this.member?.isCurrent()) {
      this.editedBeforeStart = true;
      return;
    }
    // The mirror is behind until that recording completes: a page run that
    // ends before it must not find a recent complete recording at its start.
    this.storage.remove(OWN_ALBUMS_SYNC_PREFIX + this.member.profileId);
    this.cancelTimer?.();
    const timer = this.deps.setTimer ?? ((run, ms) => {
      const id = setTimeout(run, ms);
      return () => clearTimeout(id);
    });
    this.cancelTimer = timer(() => {
      this.cancelTimer = null;
      void this.request();
    }, OWN_ALBUMS_AFTER_EDIT_MS);
  }

  /** Records now, or once more after the recording that is running. */
  request(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          const member = this.member;
          if (!member?.isCurrent()) return;
          const outcome = await recordOwnAlbums(this.deps, member.isCurrent);
          const key = OWN_ALBUMS_SYNC_PREFIX + member.profileId;
          if (outcome === "complete") this.storage.write(key, String(this.now()));
          else if (outcome === "incomplete") this.storage.remove(key);
        } while (this.again);
      } finally {
        this.running = null;
      }
    })();
    return this.running;
  }
}

/** The own albums as this device keeps them, each item pointing at its local copy. */
export async function mirroredOwnAlbums(store: OwnMirrorStore = ownMirrorStore(), dbs: PageDatabases = pageDatabases()): Promise<AlbumDetail[]> {
  const dir = dbs.mediaDir();
  return (await store.ownAlbums()).map((album) => ({
    id: Number(album.albumId),
    name: album.name,
    items: album.items.flatMap((item) => {
      if (!item.file) return [];
      const contentType = item.contentType ?? "image/jpeg";
      const url = localMediaUri(contentType.startsWith("video/") ? "video" : "image", dir, item.file, item.contentType);
      return [{ id: Number(item.contentId), contentType, url, thumbnailUrl: contentType.startsWith("video/") ? null : url, processing: false }];
    }),
  }));
}
