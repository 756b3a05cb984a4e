import { FAVORITE_NOTES_KEY, offlineCache } from "../../data/offlineCache";
import { profileSnapshots } from "../../data/profileSnapshots";
import { profileApi } from "../../native/useNativeBridge";
import { nativeLayer } from "../../native/nativeLayer";
import { keepFullPictures } from "../../state/avatars";
import { logger } from "../../state/logger";
import { pictureUrl } from "../../state/pictures";

// Another profile's details: from the service (each answer stored as the
// profile's snapshot and its first pictures preloaded), kept 5 minutes in
// memory, and the snapshot when the service cannot answer; and the
// favourites' notes, with their offline copy.

const MEMORY_MS = 300_000;
const PRELOAD_PICTURES = 3;
const PRELOAD_LIMIT = 400;

const memory = new Map<string, { data: Record<string, unknown>; at: number }>();
const preloaded = new Set<string>();

/** The profile's picture hashes in profile order, else its primary picture. */
function pictureHashes(detail: Record<string, unknown>): string[] {
  const media = Array.isArray(detail.media) ? (detail.media as { hash?: unknown }[]) : [];
  const hashes = media.map((m) => m.hash).filter((h): h is string => typeof h === "string");
  if (hashes.length === 0 && typeof detail.primaryMediaHash === "string") hashes.push(detail.primaryMediaHash);
  return hashes;
}

function preload(detail: Record<string, unknown>): void {
  if (nativeLayer().connectivity.isOffline()) return;
  for (const hash of pictureHashes(detail).slice(0, PRELOAD_PICTURES)) {
    const url = pictureUrl(hash, "1024x1024");
    if (!url || preloaded.has(url) || preloaded.size >= PRELOAD_LIMIT) continue;
    preloaded.add(url);
    const image = new Image();
    image.src = url;
  }
}

export async function loadProfileDetail(id: string): Promise<Record<string, unknown>> {
  const detail = await profileApi().getProfileDetail(id);
  memory.set(id, { data: detail, at: Date.now() });
  await profileSnapshots().save(id, detail);
  preload(detail);
  return detail;
}

/**
 * Before a block hides the profile from the member, keeps what they saw of
 * it: its snapshot and full-size copies of its pictures (best effort).
 */
export async function keepBeforeBlocking(id: string, detail: Record<string, unknown>): Promise<void> {
  await Promise.all([profileSnapshots().save(id, detail), keepFullPictures(pictureHashes(detail))]);
}

export function memoryDetail(id: string): Record<string, unknown> | null {
  const copy = memory.get(id);
  return copy && Date.now() - copy.at < MEMORY_MS ? copy.data : null;
}

const NAME_CHUNK = 50;

const nameIn = (record: Record<string, unknown> | null | undefined): string | null =>
  typeof record?.displayName === "string" && record.displayName.trim() !== "" ? record.displayName : null;

/**
 * The display names of these profiles: from the details already in memory or
 * stored, else asked of the service 50 at a time. A profile whose name is not
 * known is left out.
 */
export async function profileNames(ids: string[]): Promise<Map<string, string>> {
  const names = new Map<string, string>();
  const unknown: string[] = [];
  for (const id of new Set(ids)) {
    const name = nameIn(memoryDetail(id)) ?? nameIn((await profileSnapshots().get(id))?.data);
    if (name) names.set(id, name);
    else unknown.push(id);
  }
  for (let i = 0; i < unknown.length; i += NAME_CHUNK) {
    try {
      for (const profile of await profileApi().getProfiles(unknown.slice(i, i + NAME_CHUNK))) {
        const id = profile.profileId ?? profile.id;
        const name = nameIn(profile);
        if ((typeof id === "string" || typeof id === "number") && name) names.set(String(id), name);
      }
    } catch (error) {
      logger.warn("[profile] names not loaded", error);
    }
  }
  return names;
}

export function dropProfileMemory(): void {
  memory.clear();
}

/** The favourites with their notes: from the service (and kept), else the kept list. */
export async function loadFavoriteNotes(): Promise<unknown[]> {
  try {
    const items = await profileApi().getFavorites();
    await offlineCache().set(FAVORITE_NOTES_KEY, items);
    return items;
  } catch (error) {
    const stored = await offlineCache().get(FAVORITE_NOTES_KEY);
    if (Array.isArray(stored?.value)) return stored.value;
    throw error;
  }
}

/** The member's note about one profile, or "". */
export async function noteAbout(id: string): Promise<string> {
  const items = await loadFavoriteNotes().catch(() => []);
  const entry = items.find((item) => String((item as { profileId?: unknown }).profileId) === id) as { note?: unknown } | undefined;
  return typeof entry?.note === "string" ? entry.note : "";
}
