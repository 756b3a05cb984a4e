import { travelPlanFromMirror, type MirroredTravelPlan, type TravelPlan } from "../api/profileApi";
import type { OwnMirrorStore, RestoredPhoto } from "../data/ownMirrorStore";
import {
  changesNothing, profilePatchOf, restoredSongIds, sameTrip, upcomingTrips, updateRecordOf, type UpdateRecord,
} from "./ownProfileRecord";
import { logger } from "./logger";
import { PACING, type RestoreTasks } from "./restoreTasks";

// The restored own profile: what of it would change the current profile,
// and applying the parts the member accepts (details, photos).

export const RESTORED_PHOTO_LIMIT = 5;

export interface RestoredProfileService {
  getOwnProfile(): Promise<Record<string, unknown> | undefined>;
  getUploadedProfileMedia(): Promise<{ hash: string; type?: string }[]>;
  getTravelPlans(ownId: string): Promise<TravelPlan[]>;
  getSpotifyFavoriteSongIds(ownId: string): Promise<string[]>;
  patchOwnProfile(patch: Record<string, unknown>): Promise<unknown>;
  setSpotifyFavoriteSongIds(songIds: string[]): Promise<unknown>;
  createTravelPlan(plan: TravelPlan): Promise<unknown>;
  setProfileMedia(hashes: string[]): Promise<unknown>;
  uploadProfilePhoto(body: Uint8Array, contentType: string, thumbnail: string): Promise<string>;
}

export interface PhotoNative {
  /** The stored file's bytes (`media_file_read`). */
  readFile(name: string): Promise<Uint8Array>;
  /** The photo cleaned of its metadata (`sanitize_upload_media`). */
  sanitize(bytes: Uint8Array): Promise<{ body: Uint8Array; contentType: string }>;
  imageSize(bytes: Uint8Array, contentType: string): Promise<{ width: number; height: number }>;
}

export interface RestoredProfileDeps {
  store: OwnMirrorStore;
  service: RestoredProfileService;
  native: PhotoNative;
  tasks: RestoreTasks;
  sleep(ms: number): Promise<void>;
  random(): number;
  now(): number;
}

export interface RestoredOffer {
  details: Record<string, unknown> | null;
  photos: RestoredPhoto[];
  current: { record: UpdateRecord; photoHashes: string[] };
}

/** The largest centred square as the service's thumbnail value: bottom, left, right, top. */
export function centredSquare(width: number, height: number): string {
  const side = Math.min(width, height);
  const left = Math.floor((width - side) / 2);
  const top = Math.floor((height - side) / 2);
  return [top + side, left, left + side, top].join(",");
}

/**
 * What the restored rows would still change. Details equal to the current
 * profile and photos equal to the current ones (the first 5 in order, by
 * uploaded hash else their own) are discarded without asking.
 */
export async function restoredOffer(deps: RestoredProfileDeps, ownId: string): Promise<RestoredOffer | null> {
  const { store, service } = deps;
  let details = await store.restoredDetails();
  let photos = await store.restoredPhotos();
  if (!details && photos.length === 0) return null;
  const profile = (await service.getOwnProfile()) ?? {};
  // Trips and songs are part of the profile as others see it, not of the own record.
  const trips = details && Array.isArray(details.travelPlans) ? await service.getTravelPlans(ownId) : undefined;
  const songIds = details && Array.isArray(details.spotifySongIds) ? await service.getSpotifyFavoriteSongIds(ownId) : undefined;
  const record = updateRecordOf(profile, { travelPlans: trips, songIds });
  const photoHashes = (await service.getUploadedProfileMedia()).filter((m) => (m.type ?? "image") === "image").map((m) => m.hash);
  if (details && changesNothing(details, record, deps.now())) {
    await store.clearRestoredDetails();
    details = null;
  }
  const restoredHashes = photos.slice(0, RESTORED_PHOTO_LIMIT).map((p) => p.uploadedHash ?? p.mediaHash);
  if (photos.length > 0 && JSON.stringify(restoredHashes) === JSON.stringify(photoHashes.slice(0, RESTORED_PHOTO_LIMIT))) {
    await store.clearRestoredPhotos();
    photos = [];
  }
  if (!details && photos.length === 0) return null;
  return { details, photos, current: { record, photoHashes } };
}

/** Patches the profile, sets the songs and adds the trips still to come; answers whether every step worked. */
export async function applyRestoredDetails(deps: RestoredProfileDeps, offer: RestoredOffer): Promise<boolean> {
  const { details } = offer;
  if (!details) return true;
  const { service, store, tasks } = deps;
  tasks.report("profile_details", "running", 0, 1);
  let ok = true;
  try {
    const patch = profilePatchOf(details);
    if (Object.keys(patch).length > 0) await service.patchOwnProfile(patch);
    const songs = restoredSongIds(details);
    if (songs !== null) await service.setSpotifyFavoriteSongIds(songs);
  } catch (error) {
    logger.warn("[ownProfileDetails] restoring profile details failed", error);
    ok = false;
  }
  const present: MirroredTravelPlan[] = offer.current.record.travelPlans ?? [];
  for (const trip of upcomingTrips(details, deps.now())) {
    if (present.some((t) => sameTrip(t, trip))) continue;
    try {
      await service.createTravelPlan(travelPlanFromMirror(trip));
    } catch (error) {
      logger.warn("[ownProfileDetails] restoring a trip failed", error);
      ok = false;
    }
  }
  // A failed part keeps the rows, so the next start asks again.
  if (ok) await store.clearRestoredDetails();
  tasks.report("profile_details", ok ? "done" : "failed", ok ? 1 : 0, 1);
  return ok;
}

/** Uploads the restored photos (cleaned first) and makes them the profile's photos, in order. */
export async function applyRestoredPhotos(deps: RestoredProfileDeps, offer: RestoredOffer): Promise<boolean> {
  const photos = offer.photos.slice(0, RESTORED_PHOTO_LIMIT);
  if (photos.length === 0) return true;
  const { service, store, tasks, native } = deps;
  const total = photos.length + 1;
  const collected: string[] = [];
  tasks.report("profile_photos", "running", 0, total);
  try {
    for (const photo of photos) {
      if (photo.uploadedHash) collected.push(photo.uploadedHash);
      else if (offer.current.photoHashes.includes(photo.mediaHash)) collected.push(photo.mediaHash);
      else {
        const bytes = photo.file ? await native.readFile(photo.file).catch(() => null) : null;
        if (!bytes || bytes.byteLength === 0) {
          logger.warn("[ownProfilePhotos] restored photo has no data, skipping", { mediaHash: photo.mediaHash });
          tasks.report("profile_photos", "running", collected.length, total);
          continue;
        }
        const clean = await native.sanitize(bytes);
        const { width, height } = await native.imageSize(clean.body, clean.contentType);
        if (collected.length > 0) {
          const [base, spread] = PACING.profile_photos;
          await deps.sleep(base + Math.floor(deps.random() * spread));
        }
        const hash = await service.uploadProfilePhoto(clean.body, clean.contentType, centredSquare(width, height));
        await store.setRestoredPhotoUploaded(photo.mediaHash, hash);
        collected.push(hash);
      }
      tasks.report("profile_photos", "running", collected.length, total);
    }
    if (collected.length > 0) await service.setProfileMedia(collected);
    await store.clearRestoredPhotos();
    tasks.report("profile_photos", "done", total, total);
    return true;
  } catch (error) {
    // Uploaded photos keep their hash, so the next attempt does not send them twice.
    logger.warn("[ownProfilePhotos] restoring profile photos failed", error);
    tasks.report("profile_photos", "failed", collected.length, total);
    return false;
  }
}
