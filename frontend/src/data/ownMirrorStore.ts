import { mediaRowsRemoved, pageDatabases, type PageDatabases } from "./profileDb";
import { placeholders } from "./sqlHandle";
import { DrawerCollections } from "./drawerCollections";
import { MediaRows } from "./mediaRows";
import { mediaStore } from "./mediaStore";

// The member's own profile, photos and block list as the profile database
// mirrors them (so a backup carries them to another account), and the rows
// a backup import restored that still wait to go back to the service.

export interface RestoredPhoto {
  mediaHash: string;
  position: number;
  mimeType: string | null;
  file: string | null;
  uploadedHash: string | null;
}

export interface MirroredAlbumItem {
  contentId: string;
  contentType: string | null;
}

export interface MirroredAlbum {
  albumId: string;
  name: string;
  items: MirroredAlbumItem[];
}

/** An album as the mirror holds it, each item with the name of its local copy (or none yet). */
export interface StoredOwnAlbum {
  albumId: string;
  name: string;
  items: (MirroredAlbumItem & { file: string | null })[];
}

export interface RestoredFavorite {
  profileId: string;
  notes: string | null;
  phoneNumber: string | null;
}

const parsedObject = (text: unknown): Record<string, unknown> | null => {
  if (typeof text !== "string") return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
};

export class OwnMirrorStore {
  private readonly mediaRows: MediaRows;
  private readonly collections: DrawerCollections;

  constructor(private readonly dbs: PageDatabases = pageDatabases()) {
    this.mediaRows = new MediaRows(dbs);
    this.collections = new DrawerCollections(dbs);
  }

  private async write(label: string, body: (db: Awaited<ReturnType<PageDatabases["profileDb"]>>) => Promise<unknown>): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, label, body);
  }

  private async select<T extends Record<string, unknown>>(query: string, values: (string | number | null)[] = []): Promise<T[]> {
    return (await this.dbs.profileDb()).select<T>(query, values);
  }

  // The own mirror.

  setOwnProfileDetails(record: Record<string, unknown>): Promise<void> {
    return this.write("set-own-profile-details", (db) => db.execute(
      "INSERT INTO own_profile_details (key, data_json) VALUES ('profile', $1) ON CONFLICT(key) DO UPDATE SET data_json = excluded.data_json",
      [JSON.stringify(record)],
    ));
  }

  async ownProfileDetails(): Promise<Record<string, unknown> | null> {
    const [row] = await this.select<{ data_json: unknown }>("SELECT data_json FROM own_profile_details WHERE key = 'profile'");
    return parsedObject(row?.data_json);
  }

  async replaceOwnProfilePhotos(hashes: string[]): Promise<void> {
    await this.write("replace-own-profile-photos", async (db) => {
      if (hashes.length === 0) await db.execute("DELETE FROM own_profile_photos");
      else await db.execute(`DELETE FROM own_profile_photos WHERE media_hash NOT IN (${placeholders(hashes.length)})`, hashes);
      for (const [position, hash] of hashes.entries()) {
        await db.execute(
          "INSERT INTO own_profile_photos (media_hash, position) VALUES ($1, $2) ON CONFLICT(media_hash) DO UPDATE SET position = excluded.position",
          [hash, position],
        );
      }
    });
    mediaRowsRemoved();
  }

  async ownPhotosWithoutCopy(): Promise<string[]> {
    const rows = await this.select<{ media_hash: unknown }>("SELECT media_hash FROM own_profile_photos WHERE file IS NULL ORDER BY position");
    return rows.map((r) => String(r.media_hash));
  }

  setOwnProfilePhotoData(hash: string, mimeType: string | null, file: string): Promise<void> {
    return this.write("set-own-profile-photo-data", (db) =>
      db.execute("UPDATE own_profile_photos SET mime_type = $1, file = $2 WHERE media_hash = $3", [mimeType, file, hash]));
  }

  /** The own albums in list order with their items in album order; whatever is not listed goes. */
  async replaceOwnAlbums(albums: MirroredAlbum[]): Promise<void> {
    const albumIds = albums.map((a) => a.albumId);
    const contentIds = albums.flatMap((a) => a.items.map((i) => i.contentId));
    await this.write("replace-own-albums", async (db) => {
      if (albumIds.length === 0) await db.execute("DELETE FROM own_albums");
      else await db.execute(`DELETE FROM own_albums WHERE album_id NOT IN (${placeholders(albumIds.length)})`, albumIds);
      if (contentIds.length === 0) await db.execute("DELETE FROM own_album_media");
      else await db.execute(`DELETE FROM own_album_media WHERE content_id NOT IN (${placeholders(contentIds.length)})`, contentIds);
      for (const [position, album] of albums.entries()) {
        await db.execute(
          "INSERT INTO own_albums (album_id, position, album_name) VALUES ($1, $2, $3) " +
          "ON CONFLICT(album_id) DO UPDATE SET position = excluded.position, album_name = excluded.album_name",
          [album.albumId, position, album.name],
        );
        for (const [index, item] of album.items.entries()) {
          await db.execute(
            "INSERT INTO own_album_media (content_id, album_id, position, content_type) VALUES ($1, $2, $3, $4) " +
            "ON CONFLICT(content_id) DO UPDATE SET album_id = excluded.album_id, position = excluded.position, " +
            "content_type = COALESCE(excluded.content_type, own_album_media.content_type)",
            [item.contentId, album.albumId, index, item.contentType],
          );
        }
      }
    });
    mediaRowsRemoved();
  }

  /** Items that have no local copy yet, by album position, then item position. */
  async ownAlbumItemsWithoutCopy(): Promise<MirroredAlbumItem[]> {
    const rows = await this.select<{ content_id: unknown; content_type: unknown }>(
      "SELECT m.content_id, m.content_type FROM own_album_media m JOIN own_albums a ON a.album_id = m.album_id " +
      "WHERE m.file IS NULL ORDER BY a.position, m.position",
    );
    return rows.map((r) => ({ contentId: String(r.content_id), contentType: typeof r.content_type === "string" ? r.content_type : null }));
  }

  setOwnAlbumItemData(contentId: string, contentType: string | null, file: string): Promise<void> {
    return this.write("set-own-album-media-data", (db) => db.execute(
      "UPDATE own_album_media SET file = $1, content_type = COALESCE(content_type, $2) WHERE content_id = $3",
      [file, contentType, contentId],
    ));
  }

  async ownAlbums(): Promise<StoredOwnAlbum[]> {
    const albums = await this.select<{ album_id: unknown; album_name: unknown }>("SELECT album_id, album_name FROM own_albums ORDER BY position");
    const items = await this.select<{ content_id: unknown; album_id: unknown; content_type: unknown; file: unknown }>(
      "SELECT content_id, album_id, content_type, file FROM own_album_media ORDER BY position",
    );
    const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
    return albums.map((a) => ({
      albumId: String(a.album_id),
      name: text(a.album_name) ?? "",
      items: items.filter((i) => String(i.album_id) === String(a.album_id))
        .map((i) => ({ contentId: String(i.content_id), contentType: text(i.content_type), file: text(i.file) })),
    }));
  }

  replaceOwnBlockedProfiles(ids: string[]): Promise<void> {
    return this.write("replace-own-blocked-profiles", async (db) => {
      await db.execute("DELETE FROM own_blocked_profiles");
      for (const id of ids) await db.execute("INSERT OR IGNORE INTO own_blocked_profiles (profile_id) VALUES ($1)", [id]);
    });
  }

  // Restored rows.

  /** Whether a backup brought profile details or photos that still wait. */
  async hasRestoredProfile(): Promise<boolean> {
    const [row] = await this.select<{ n: unknown }>(
      "SELECT (SELECT COUNT(*) FROM restored_profile_details) + (SELECT COUNT(*) FROM restored_profile_photos) AS n",
    );
    return Number(row?.n ?? 0) > 0;
  }

  async restoredDetails(): Promise<Record<string, unknown> | null> {
    const [row] = await this.select<{ data_json: unknown }>("SELECT data_json FROM restored_profile_details WHERE key = 'profile'");
    return parsedObject(row?.data_json);
  }

  clearRestoredDetails(): Promise<void> {
    return this.write("clear-restored-profile-details", (db) => db.execute("DELETE FROM restored_profile_details"));
  }

  async restoredPhotos(): Promise<RestoredPhoto[]> {
    const rows = await this.select<Record<string, unknown>>(
      "SELECT media_hash, position, mime_type, file, uploaded_hash FROM restored_profile_photos ORDER BY position",
    );
    const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
    return rows.map((r) => ({
      mediaHash: String(r.media_hash), position: Number(r.position), mimeType: text(r.mime_type), file: text(r.file), uploadedHash: text(r.uploaded_hash),
    }));
  }

  setRestoredPhotoUploaded(hash: string, uploadedHash: string): Promise<void> {
    return this.write("set-restored-photo-uploaded", (db) =>
      db.execute("UPDATE restored_profile_photos SET uploaded_hash = $1 WHERE media_hash = $2", [uploadedHash, hash]));
  }

  async clearRestoredPhotos(): Promise<void> {
    await this.write("clear-restored-profile-photos", (db) => db.execute("DELETE FROM restored_profile_photos"));
    mediaRowsRemoved();
  }

  async restoredBlockedIds(): Promise<string[]> {
    return (await this.select<{ profile_id: unknown }>("SELECT profile_id FROM restored_blocked_profiles ORDER BY rowid")).map((r) => String(r.profile_id));
  }

  deleteRestoredBlocked(ids: string[]): Promise<void> {
    if (ids.length === 0) return Promise.resolve();
    return this.write("delete-restored-blocked-profiles", (db) =>
      db.execute(`DELETE FROM restored_blocked_profiles WHERE profile_id IN (${placeholders(ids.length)})`, ids));
  }

  async restoredFavorites(): Promise<RestoredFavorite[]> {
    const rows = await this.select<Record<string, unknown>>("SELECT profile_id, notes, phone_number FROM restored_favorite_profiles ORDER BY rowid");
    const text = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v : null);
    return rows.map((r) => ({ profileId: String(r.profile_id), notes: text(r.notes), phoneNumber: text(r.phone_number) }));
  }

  deleteRestoredFavorites(ids: string[]): Promise<void> {
    if (ids.length === 0) return Promise.resolve();
    return this.write("delete-restored-favorites", (db) =>
      db.execute(`DELETE FROM restored_favorite_profiles WHERE profile_id IN (${placeholders(ids.length)})`, ids));
  }

  async restoredDrawerCount(): Promise<number> {
    const [row] = await this.select<{ n: unknown }>("SELECT COUNT(*) AS n FROM media_files WHERE media_key LIKE 'restored-drawer:%'");
    return Number(row?.n ?? 0);
  }

  async clearRestoredDrawer(): Promise<void> {
    await this.write("delete-restored-drawer-media", (db) => db.execute("DELETE FROM media_files WHERE media_key LIKE 'restored-drawer:%'"));
    mediaRowsRemoved();
  }

  /** Albums not yet created plus the items of restored albums. */
  async restoredAlbumCount(): Promise<number> {
    const [row] = await this.select<{ n: unknown }>(
      "SELECT (SELECT COUNT(*) FROM restored_own_albums WHERE uploaded_album_id IS NULL) + " +
      "(SELECT COUNT(*) FROM restored_own_album_media WHERE album_id IN (SELECT album_id FROM restored_own_albums)) AS n",
    );
    return Number(row?.n ?? 0);
  }

  async clearRestoredAlbums(): Promise<void> {
    await this.write("delete-restored-own-albums", async (db) => {
      await db.execute("DELETE FROM restored_own_album_media");
      await db.execute("DELETE FROM restored_own_albums");
    });
    mediaRowsRemoved();
  }

  /** The restored drawer rows in the numeric order of their old media ids. */
  async restoredDrawerItems(): Promise<RestoredDrawerItem[]> {
    const rows = await this.select<Record<string, unknown>>(
      "SELECT media_key, kind, mime_type, file, size_bytes FROM media_files WHERE media_key LIKE 'restored-drawer:%'",
    );
    const items = rows.map((r) => {
      const key = String(r.media_key);
      return {
        key, number: key.slice(RESTORED_DRAWER.length), kind: text(r.kind), mimeType: text(r.mime_type), file: text(r.file),
        sizeBytes: typeof r.size_bytes === "number" ? r.size_bytes : null,
      };
    });
    return items.sort((a, b) => compareNumbers(a.number, b.number));
  }

  deleteRestoredDrawerItem(key: string): Promise<void> {
    return this.mediaRows.delete(key);
  }

  /**
   * A restored drawer item is on the service again: its row (and its address
   * in memory) becomes the drawer row of the new media, and the collections
   * that held the old id hold the new one.
   */
  async restoredDrawerItemSent(item: RestoredDrawerItem, mediaId: string): Promise<void> {
    const newKey = `drawer:${mediaId}`;
    await this.mediaRows.rename(item.key, newKey);
    mediaStore().move(item.key, newKey);
    const oldId = Number(item.number);
    const newId = Number(mediaId);
    if (Number.isFinite(oldId) && Number.isFinite(newId)) await this.collections.remap(new Map([[oldId, newId]]));
  }

  /** The restored own albums in their order, each with its items in album order. */
  async restoredAlbums(): Promise<RestoredAlbum[]> {
    const albums = await this.select<Record<string, unknown>>(
      "SELECT album_id, album_name, uploaded_album_id FROM restored_own_albums ORDER BY position, rowid",
    );
    const items = await this.select<Record<string, unknown>>(
      "SELECT content_id, album_id, content_type, file FROM restored_own_album_media ORDER BY position, rowid",
    );
    return albums.map((a) => ({
      albumId: String(a.album_id), name: text(a.album_name) ?? "", createdId: text(a.uploaded_album_id),
      items: items.filter((i) => String(i.album_id) === String(a.album_id))
        .map((i) => ({ contentId: String(i.content_id), contentType: text(i.content_type), file: text(i.file) })),
    }));
  }

  setRestoredAlbumCreated(albumId: string, createdId: string): Promise<void> {
    return this.write("set-restored-own-album-created", (db) =>
      db.execute("UPDATE restored_own_albums SET uploaded_album_id = $1 WHERE album_id = $2", [createdId, albumId]));
  }

  async deleteRestoredAlbums(albumIds: string[]): Promise<void> {
    if (albumIds.length === 0) return;
    await this.write("delete-restored-own-albums", async (db) => {
      await db.execute(`DELETE FROM restored_own_album_media WHERE album_id IN (${placeholders(albumIds.length)})`, albumIds);
      await db.execute(`DELETE FROM restored_own_albums WHERE album_id IN (${placeholders(albumIds.length)})`, albumIds);
    });
    mediaRowsRemoved();
  }

  async deleteRestoredAlbumItem(contentId: string): Promise<void> {
    await this.write("delete-restored-own-album-media", (db) => db.execute("DELETE FROM restored_own_album_media WHERE content_id = $1", [contentId]));
    mediaRowsRemoved();
  }
}

const RESTORED_DRAWER = "restored-drawer:";

export interface RestoredDrawerItem {
  key: string;
  /** The item's media id in the account the backup came from. */
  number: string;
  kind: string | null;
  mimeType: string | null;
  file: string | null;
  sizeBytes: number | null;
}

export interface RestoredAlbumItem {
  contentId: string;
  contentType: string | null;
  file: string | null;
}

export interface RestoredAlbum {
  albumId: string;
  name: string;
  /** The album's id on the service once it was created there again. */
  createdId: string | null;
  items: RestoredAlbumItem[];
}

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

/** Ids of any length in numeric order; what is not a number goes last. */
function compareNumbers(a: string, b: string): number {
  const digits = /^\d+$/;
  if (!digits.test(a) || !digits.test(b)) return digits.test(a) ? -1 : digits.test(b) ? 1 : a.localeCompare(b);
  return a.length - b.length || (a < b ? -1 : a > b ? 1 : 0);
}

let shared: OwnMirrorStore | null = null;

export function ownMirrorStore(): OwnMirrorStore {
  if (!shared) shared = new OwnMirrorStore();
  return shared;
}
