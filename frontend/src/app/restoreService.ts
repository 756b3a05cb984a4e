import { decode } from "@msgpack/msgpack";
import { invoke } from "../bridge";
import { ownMirrorStore } from "../data/ownMirrorStore";
import { pageDatabases } from "../data/profileDb";
import { answerBytes } from "../lib/restResponse";
import { mediaApi, nativeBridge, profileApi, serviceApi } from "../native/useNativeBridge";
import { registerMemberTask } from "../state/memberPipeline";
import { OwnAlbumsMirror, randomMediaName, recordBlockList, recordOwnProfile, type MirrorNative, type OwnMirrorService } from "../state/ownMirror";
import type { RestoredProfileDeps } from "../state/restoredProfile";
import { RestoreTasks } from "../state/restoreTasks";
import { serverConfig } from "../state/serverConfig";
import { restoreMediaService } from "./restoreUploads";

// The page's one set of restore tasks and own mirrors, wired to the service
// and the native commands, and started with every profile start.

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function mirrorService(): OwnMirrorService {
  return {
    getOwnProfile: () => serviceApi().getOwnProfile(),
    getUploadedProfileMedia: () => profileApi().getUploadedProfileMedia(),
    getBlockedProfileIds: () => serviceApi().getBlockedProfileIds(),
  };
}

function mediaBase(): string | null {
  const config = serverConfig.get();
  return config.mediaBase || config.apiBase.replace(/\/api\/v1\/?$/, "") || null;
}

const mirrorNative: MirrorNative = {
  download: (dir, name, url) => nativeBridge().callMethod("media_file_download", { dir, name, url }),
  mediaBase,
  randomName: randomMediaName,
};

let albumsMirror: OwnAlbumsMirror | null = null;

/** The one own-albums mirror, which records again after every album edit. */
export function ownAlbumsMirror(): OwnAlbumsMirror {
  if (!albumsMirror) {
    const media = mediaApi();
    const mirror = new OwnAlbumsMirror({
      service: {
        getOwnAlbums: () => media.getOwnAlbums(),
        ownAlbumDetailsInMemory: (id) => media.ownAlbumDetailsInMemory(id),
        getOwnAlbumDetails: (id) => media.getOwnAlbumDetails(id),
      },
      native: mirrorNative,
    });
    media.onAlbumsChanged(() => mirror.albumsChanged());
    albumsMirror = mirror;
  }
  return albumsMirror;
}

export const recordOwnBlockList = (isCurrent: () => boolean) => recordBlockList({ service: mirrorService() }, isCurrent);

let tasks: RestoreTasks | null = null;

export function restoreTasks(): RestoreTasks {
  if (!tasks) {
    tasks = new RestoreTasks({
      store: ownMirrorStore(),
      dbFile: () => pageDatabases().fileName(),
      service: {
        blockedIds: () => serviceApi().getBlockedProfileIds(),
        block: (id) => profileApi().blockProfile(id).then(() => undefined),
        favorites: async () => (await profileApi().getFavorites()).flatMap((item) => {
          const f = (item ?? {}) as { profileId?: unknown; note?: unknown; phoneNumber?: unknown };
          if (typeof f.profileId !== "string" && typeof f.profileId !== "number") return [];
          const text = (v: unknown) => (typeof v === "string" && v !== "" ? v : null);
          return [{ profileId: String(f.profileId), note: text(f.note), phoneNumber: text(f.phoneNumber) }];
        }),
        addFavorite: (id) => serviceApi().addFavorite(id).then(() => undefined),
        setFavoriteNote: (id, note, phoneNumber) => profileApi().setFavoriteNote(id, note, phoneNumber),
      },
      media: restoreMediaService(),
      recordBlockList: recordOwnBlockList,
      sleep,
      random: Math.random,
    });
  }
  return tasks;
}

/** Reads the image's size in the page; the service's thumbnail is given in its pixels. */
async function imageSize(bytes: Uint8Array, contentType: string): Promise<{ width: number; height: number }> {
  const bitmap = await createImageBitmap(new Blob([bytes as BlobPart], { type: contentType }));
  const size = { width: bitmap.width, height: bitmap.height };
  bitmap.close();
  return size;
}

export function restoredProfileDeps(): RestoredProfileDeps {
  return {
    store: ownMirrorStore(),
    tasks: restoreTasks(),
    service: {
      getOwnProfile: () => serviceApi().getOwnProfile(),
      getUploadedProfileMedia: () => profileApi().getUploadedProfileMedia(),
      getTravelPlans: (ownId) => profileApi().getTravelPlans(ownId),
      patchOwnProfile: (patch) => serviceApi().patchOwnProfile(patch),
      getSpotifyFavoriteSongIds: (ownId) => profileApi().getSpotifyFavoriteSongIds(ownId),
      setSpotifyFavoriteSongIds: (songIds) => profileApi().setSpotifyFavoriteSongIds(songIds),
      createTravelPlan: (plan) => profileApi().createTravelPlan(plan),
      setProfileMedia: (hashes) => profileApi().setProfileMedia(hashes),
      uploadProfilePhoto: (body, contentType, thumbnail) => profileApi().uploadProfilePhoto(body, contentType, thumbnail),
    },
    native: {
      readFile: async (name) => answerBytes(await invoke<unknown>("media_file_read", { dir: pageDatabases().mediaDir(), name })),
      sanitize: async (bytes) => {
        const answer = decode(answerBytes(await invoke<unknown>("sanitize_upload_media", bytes))) as { body?: unknown; contentType?: unknown };
        if (!(answer?.body instanceof Uint8Array) || typeof answer.contentType !== "string") throw new Error("sanitize_upload_media answered no photo");
        return { body: answer.body, contentType: answer.contentType };
      },
      imageSize,
    },
    sleep,
    random: Math.random,
    now: Date.now,
  };
}

// At every profile start: the own profile, photos and albums are recorded, then the
// restored blocks and favourites go back (the block list is recorded after
// them, so an export always carries the current one). They wait a moment
// first, so the start's own loads and the first screens go ahead of them.
const SETTLE_MS = 5000;

registerMemberTask("own-mirror", async (member) => {
  if (!member.profileId) return;
  // Listening from the start, so album edits made while it waits are recorded too.
  const albums = ownAlbumsMirror();
  await sleep(SETTLE_MS);
  if (!member.isCurrent()) return;
  await recordOwnProfile({ service: mirrorService(), native: mirrorNative, ownId: member.profileId }, member.isCurrent);
  void albums.start(member.profileId, member.isCurrent);
  await restoreTasks().startAutomatic({ ownId: member.profileId, isCurrent: member.isCurrent });
});
