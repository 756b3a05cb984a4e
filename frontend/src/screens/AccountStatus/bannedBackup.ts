import { profileDbFile } from "../../data/profileDb";

// Backing up the data of a banned account from its status screen. It runs
// offline: nothing is asked of the service, so favourites stay out.

export const BACKUP_CATEGORIES: { id: string; key: string; label: string }[] = [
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
  { id: "favorites", key: "backup.categories.favorites", label: "Favorites & notes" },
];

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
}

/** Writes the backup; answers where it went, or null when the save dialog was cancelled. */
export async function exportBannedProfile(request: BackupRequest, call: Call, now = new Date()): Promise<"downloads" | "picker" | null> {
  if (request.categories.length === 0) throw new Error("Choose at least one category to export.");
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
  // The favourites list would need the service; this export runs without it.
  await call("export_backup_to_file", {
    dbFileName: profileDbFile(request.profileId), ownerUserId: request.profileId, destPath,
    categories: request.categories, remoteEntries: {},
  });
  return request.destination;
}
