import { isMediaHash } from "../../lib/mediaUrl";
import { encodeBase64 } from "../../bridge/shell";
import { mediaDirFor, profileDbFile } from "../../data/profileDb";
import { answerBytes } from "../../lib/restResponse";
import { logger } from "../../state/logger";
import { updateRecordOf } from "../../state/ownProfileRecord";

// Backing up a profile's data: from the settings, or offline from the status
// screen of a banned account, where nothing is asked of the service and the
// favourites stay out.

export const BACKUP_CATEGORIES: { id: string; key: string; label: string; needsService?: boolean }[] = [
  { id: "chat_messages", key: "backup.categories.chat_messages", label: "Chat messages" },
  { id: "media_albums", key: "backup.categories.media_albums", label: "Media & albums" },
  { id: "drawer_media", key: "backup.categories.drawer_media", label: "Drawer media" },
  { id: "own_albums", key: "backup.categories.own_albums", label: "My albums" },
  { id: "profile_details", key: "backup.categories.profile_details", label: "Profile details" },
  { id: "profile_photos", key: "backup.categories.profile_photos", label: "Profile photos" },
  { id: "blocked_profiles", key: "backup.categories.blocked_profiles", label: "Blocked profiles" },
  { id: "saved_phrases", key: "backup.categories.saved_phrases", label: "Saved phrases" },
  { id: "saved_locations", key: "backup.categories.saved_locations", label: "Saved locations" },
  { id: "settings", key: "backup.categories.settings", label: "Settings" },
  { id: "sexual_health", key: "backup.categories.sexual_health", label: "Sexual health" },
  { id: "favorites", key: "backup.categories.favorites", label: "Favorites & notes", needsService: true },
];

/** What an export without the service can fill. */
export const OFFLINE_CATEGORIES = BACKUP_CATEGORIES.filter((c) => !c.needsService);

export const APP_FOLDER = "Tovix";

export type Call = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** "tovix-data-YYYY-MM-DD.zip", the date in UTC. */
export function exportFileName(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `tovix-data-${String(now.getUTCFullYear()).padStart(4, "0")}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}.zip`;
}

/** Whether this device keeps the profile's database. */
export async function holdsProfileData(profileId: string, call: Call): Promise<boolean> {
  return (await call<boolean>("plugin:fs|exists", { path: profileDbFile(profileId), options: { baseDir: "AppData" } })) === true;
}

export interface BackupRequest {
  profileId: string;
  categories: string[];
  destination: "downloads" | "picker";
  saveDialogTitle: string;
  /** Without the service: the favourites stay out. */
  offline: boolean;
  /** The member's favourites from the service, asked for when the favourites are chosen online. */
  favorites?: () => Promise<unknown[]>;
  /** Where a profile picture is at "1024x1024", for the own-profile fallback; null when unknown. */
  pictureUrl?: (hash: string) => string | null;
  /** A new name for a file in the media folder. */
  randomName?: () => string;
}

export interface OwnProfileFallback {
  details?: Record<string, unknown>;
  photos?: { mediaHash: string; mimeType: string | null; dataBase64: string }[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A profile's picture hashes: the primary first, valid ones only, each once. */
export function snapshotPhotoHashes(snapshot: Record<string, unknown>): string[] {
  const media = Array.isArray(snapshot.media) ? snapshot.media : [];
  const hashes = [
    snapshot.primaryMediaHash,
    ...media.filter((m) => isObject(m) && (m.type === undefined || m.type === "image")).map((m) => (m as { hash?: unknown }).hash),
  ];
  return [...new Set(hashes.filter((h): h is string => typeof h === "string" && isMediaHash(h)))];
}

/**
 * What the export carries of the own profile when the profile database has
 * not recorded it: the details and pictures of the profile's last stored
 * snapshot, the pictures fetched into the media folder and read back.
 * Null when nothing is needed or no snapshot is kept.
 */
export async function ownProfileFallback(request: BackupRequest, categories: string[], call: Call): Promise<OwnProfileFallback | null> {
  const wantsDetails = categories.includes("profile_details");
  const wantsPhotos = categories.includes("profile_photos");
  if (!wantsDetails && !wantsPhotos) return null;
  const dbFileName = profileDbFile(request.profileId);
  const source = await call<{ needsDetails?: unknown; needsPhotos?: unknown; snapshot?: unknown }>(
    "read_own_profile_fallback_source", { dbFileName, ownerUserId: request.profileId },
  );
  const needsDetails = wantsDetails && source?.needsDetails === true;
  const needsPhotos = wantsPhotos && source?.needsPhotos === true;
  if ((!needsDetails && !needsPhotos) || typeof source?.snapshot !== "string") return null;
  const snapshot: unknown = JSON.parse(source.snapshot);
  if (!isObject(snapshot)) return null;
  const fallback: OwnProfileFallback = {};
  if (needsDetails) fallback.details = updateRecordOf(snapshot);
  if (needsPhotos) {
    const dir = mediaDirFor(dbFileName);
    const photos: NonNullable<OwnProfileFallback["photos"]> = [];
    for (const hash of snapshotPhotoHashes(snapshot)) {
      const url = request.pictureUrl?.(hash);
      if (!url || !request.randomName) throw new Error("no address for the profile's pictures");
      const name = request.randomName();
      try {
        const { mimeType } = await call<{ mimeType?: unknown }>("media_file_download", { dir, name, url });
        const bytes = answerBytes(await call<unknown>("media_file_read", { dir, name }));
        photos.push({ mediaHash: hash, mimeType: typeof mimeType === "string" ? mimeType : null, dataBase64: encodeBase64(bytes) });
      } finally {
        await call("media_file_delete", { dir, names: [name] }).catch(() => undefined);
      }
    }
    fallback.photos = photos;
  }
  return fallback;
}

/** A favourite as the archive keeps it: notes and number (empty when missing) only when either is set. */
export function favoriteEntry(item: unknown): Record<string, string> | null {
  const f = (item ?? {}) as { profileId?: unknown; note?: unknown; phoneNumber?: unknown; profile?: { displayName?: unknown } | null };
  if (typeof f.profileId !== "string" && typeof f.profileId !== "number") return null;
  const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const entry: Record<string, string> = { profileId: String(f.profileId), displayName: text(f.profile?.displayName) };
  const notes = text(f.note);
  const phoneNumber = text(f.phoneNumber);
  if (notes || phoneNumber) Object.assign(entry, { notes, phoneNumber });
  return entry;
}

/** The progress record of "backup-export-progress" and "backup-import-progress". */
export interface BackupProgress {
  table?: string;
  tableIndex?: number;
  tableCount?: number;
  rowsDone?: number;
  rowsTotal?: number | null;
}

/** The share of the work done, 0 to 1; null while it cannot be told. */
export function progressFraction(p: BackupProgress | null): number | null {
  if (!p || !p.tableCount || typeof p.tableIndex !== "number" || typeof p.rowsTotal !== "number") return null;
  const table = p.rowsTotal <= 0 ? 1 : Math.min((p.rowsDone ?? 0) / p.rowsTotal, 1);
  return Math.min((p.tableIndex + table) / p.tableCount, 1);
}

/** Writes the backup; answers where it went, or null when the save dialog was cancelled. */
export async function exportProfileBackup(request: BackupRequest, call: Call, now = new Date()): Promise<"downloads" | "picker" | null> {
  if (request.categories.length === 0) throw new Error("Choose at least one category to export.");
  const offered = new Set((request.offline ? OFFLINE_CATEGORIES : BACKUP_CATEGORIES).map((c) => c.id));
  const categories = request.categories.filter((id) => offered.has(id));
  const name = exportFileName(now);
  const downloads = await call<string>("plugin:path|resolve_directory", { directory: "Download" });
  let destPath: string;
  if (request.destination === "downloads") {
    await call("plugin:fs|mkdir", { path: APP_FOLDER, options: { baseDir: "Download", recursive: true } });
    destPath = await call<string>("plugin:path|join", { paths: [downloads, APP_FOLDER, name] });
  } else {
    const defaultPath = await call<string>("plugin:path|join", { paths: [downloads, name] });
    const chosen = await call<string | null>("plugin:dialog|save", {
      options: { title: request.saveDialogTitle, defaultPath, filters: [{ name: "Tovix backup", extensions: ["zip"] }] },
    });
    if (typeof chosen !== "string" || chosen === "") return null;
    destPath = chosen;
  }
  // Online, the favourites come from the service with their notes (a failure
  // fails the export); offline the export takes the conversations marked
  // favourite in the database.
  const remoteEntries: Record<string, unknown> = {};
  if (!request.offline && request.favorites && categories.includes("favorites")) {
    remoteEntries.favorites = (await request.favorites()).map(favoriteEntry).filter((f) => f !== null);
  }
  try {
    const fallback = await ownProfileFallback(request, categories, call);
    if (fallback) {
      remoteEntries.ownProfileFallback = fallback;
      logger.info("[backupRestore] own profile from its last snapshot", { details: fallback.details !== undefined, photos: fallback.photos?.length ?? 0 });
    }
  } catch (error) {
    logger.warn("[backupRestore] own profile fallback failed", error);
  }
  await call("export_backup_to_file", {
    dbFileName: profileDbFile(request.profileId), ownerUserId: request.profileId, destPath,
    categories, remoteEntries,
  });
  return request.destination;
}
