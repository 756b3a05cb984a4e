import { ApiFunctionError, ApiProblem } from "../lib/errors";
import {
  ALLOWANCE_KEYS, CHAT_VIDEO_LENGTH_KEY, chatVideoLimit, expiringAllowance, isUsedUp, readEntitlements, type Allowance, type AllowanceKind,
} from "../lib/media/allowance";
import { albumVideoLimitsFrom, type AlbumVideoLimits } from "../lib/media/albumVideoLimits";
import { ATTACHMENT_LIMIT, INLINE_BODY_LIMIT } from "../lib/media/constants";
import { thumbnailRect, type CropFractions } from "../lib/media/thumbnail";
import type { AlbumVideoInput } from "../native/mediaPrep";
import type { Api } from "./api";
import type { Translate } from "./chatApi";
import { SERVICE_ROUTES as R } from "./routes";

// The album and media endpoints: own albums and their items, shares, albums
// others shared, the drawer, profile media, raw uploads and the account's
// media limits. Own albums and their details are cached for 5 minutes and
// dropped together on every change.

const CACHE_MS = 300_000;
const HASH = /^(?:[0-9a-f]{32}|[0-9a-f]{40}|[0-9a-f]{64})$/i;

export type ShareExpiration = "INDEFINITE" | "ONCE" | "TEN_MINUTES" | "ONE_HOUR" | "ONE_DAY";
export const SHARE_EXPIRATIONS: ShareExpiration[] = ["INDEFINITE", "ONCE", "TEN_MINUTES", "ONE_HOUR", "ONE_DAY"];

export interface AlbumCover {
  blurredUrl?: string | null;
  thumbnailUrl?: string | null;
}

export interface AlbumSummary {
  id: number;
  name: string;
  cover: AlbumCover | null;
  videoCount: number;
  imageCount: number;
}

export interface AlbumItem {
  id: number;
  contentType: string;
  url: string;
  blurredUrl?: string | null;
  thumbnailUrl?: string | null;
  posterUrl?: string | null;
  processing: boolean;
}

export interface AlbumDetail {
  id: number;
  name: string;
  items: AlbumItem[];
}

export interface SharedAlbum {
  album: AlbumSummary;
  owner: { profileId: string; displayName: string | null };
}

/** An album a profile shared with the member, as that profile's album list gives it. */
export interface ProfileAlbum {
  id: number;
  cover: AlbumCover | null;
  name?: string | null;
}

export interface ProfileAlbumShare {
  /** Whether the profile has albums at all, shared or not. */
  hasAlbums: boolean;
  items: ProfileAlbum[];
}

/** The badge's picture: the first shared album's blurred cover, else its thumbnail. */
export function profileAlbumBadgeCover(share: ProfileAlbumShare): string | null {
  const cover = share.items[0]?.cover;
  return cover?.blurredUrl || cover?.thumbnailUrl || null;
}

/** The own-album memory copy, for the modules that list or change albums with their own texts. */
export interface AlbumCache {
  ownAlbumsWith(failure: string): Promise<AlbumSummary[]>;
  changed(): void;
}

export interface ChatMediaRecord {
  mediaId: string;
  url: string;
  hash: string;
  expiresAt?: number | null;
}

export interface DrawerItem {
  mediaId: string;
  state: "ready" | "processing";
  url: string;
  thumbnailUrl?: string;
  type?: string;
}

/** The member's photo verification; `state` is "none" before any selfie. */
export interface PhotoVerification {
  state: string;
  [field: string]: unknown;
}

/** The pose a verification selfie imitates. */
export interface VerificationPose {
  id?: string;
  description?: string;
  imageUrl?: string;
  [field: string]: unknown;
}

export interface RawUpload {
  body: Uint8Array;
  contentType?: string;
  takenInApp?: boolean;
  onUploadProgress?: (fraction: number) => void;
}

const english: Translate = (_key, fallback, values) =>
  fallback.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));

const list = <T>(value: unknown): T[] => (Array.isArray((value as { items?: unknown })?.items) ? (value as { items: T[] }).items : []);

/**
 * Bodies above the inline limit never cross the bridge whole; the caller
 * stages those instead. Chat media and album photos have no staged road, so
 * they may be as large as an attachment.
 */
export function checkInlineBody(body: Uint8Array, limit: number = INLINE_BODY_LIMIT): void {
  if (body.byteLength > limit) {
    throw new ApiFunctionError("This file is too large to send this way.", 413);
  }
}

export interface MediaApiDeps {
  api: Api;
  t?: Translate;
  now?: () => number;
  /** The native album video upload (staged, prepared); answers the service's item record. */
  albumVideo?: (input: AlbumVideoInput) => Promise<unknown>;
}

/** The album video upload's item id: its `id`, else `contentId`; null when it has neither as an integer. */
function albumVideoContentId(answer: unknown): number | null {
  const record = answer as { id?: unknown; contentId?: unknown } | null;
  if (Number.isInteger(record?.id)) return record!.id as number;
  if (Number.isInteger(record?.contentId)) return record!.contentId as number;
  return null;
}

export function createMediaApi(deps: MediaApiDeps) {
  const { api } = deps;
  const t = deps.t ?? english;
  const now = deps.now ?? Date.now;

  let ownAlbums: { at: number; value: AlbumSummary[] } | null = null;
  const details = new Map<number, { at: number; value: AlbumDetail }>();
  const listeners = new Set<() => void>();
  const changed = () => {
    ownAlbums = null;
    details.clear();
    for (const listener of listeners) listener();
  };
  const afterChange = async <T>(work: Promise<T>): Promise<T> => {
    try {
      return await work;
    } finally {
      changed();
    }
  };

  let videoLimit: { at: number; value: number } | null = null;
  let videoLimitLoading: Promise<number | null> | null = null;
  const allowanceListeners = new Set<() => void>();
  const allowancesChanged = () => {
    for (const listener of allowanceListeners) listener();
  };

  const verificationFailed = () => t("verification.failed", "That didn't work. Please try again.");
  const raw = (upload: RawUpload, limit?: number) => {
    checkInlineBody(upload.body, limit);
    return {
      body: upload.body, contentType: upload.contentType || "application/octet-stream",
      takenInApp: upload.takenInApp === true, onUploadProgress: upload.onUploadProgress,
    };
  };

  const profileUpload = async (upload: RawUpload, query: Record<string, string>, failure: string): Promise<{ hash: string; state?: string }> => {
    const answer = await api<{ hash?: unknown; state?: string }>(R.uploadProfileMedia, { query, ...raw(upload), failure });
    if (typeof answer?.hash !== "string" || !HASH.test(answer.hash)) {
      throw new ApiFunctionError(t("profile_media.no_hash", "Upload completed but no valid media hash was returned"), 0);
    }
    return { hash: answer.hash, state: answer.state };
  };

  // One memory copy of the own albums for every module that lists them; each caller names its own failure text.
  const ownAlbumsWith = async (failure: string): Promise<AlbumSummary[]> => {
    if (ownAlbums && now() - ownAlbums.at < CACHE_MS) return ownAlbums.value;
    const value = list<AlbumSummary>(await api(R.ownAlbums, { failure }));
    ownAlbums = { at: now(), value };
    return value;
  };

  /** `fresh` asks the service even within the 5 minutes, and keeps its answer. */
  const getOwnAlbumDetails = async (id: number, fresh = false): Promise<AlbumDetail> => {
    const cached = details.get(id);
    if (!fresh && cached && now() - cached.at < CACHE_MS) return cached.value;
    const answer = await api<{ name?: string; items?: AlbumItem[] }>(R.album, { params: { id }, failure: t("albums.detail_failed", "Failed to load own album details") });
    const value = { id, name: answer?.name ?? "", items: answer?.items ?? [] };
    details.set(id, { at: now(), value });
    return value;
  };

  const ownAlbumLimits = async () => {
    const answer = await api<{ maxAlbums?: unknown }>(R.albumLimits, { failure: t("albums.storage_failed", "Failed to load own album storage") });
    return { maxAlbums: typeof answer?.maxAlbums === "number" ? answer.maxAlbums : 1, video: albumVideoLimitsFrom(answer) };
  };

  const removeAlbumShare = async (id: number, profileId: string): Promise<{ status: 200 | 403 }> => {
    try {
      await api<void>(R.removeAlbumShare, { params: { id, profileId }, failure: t("albums.unshare_failed", "Failed to remove album share") });
      return { status: 200 };
    } catch (error) {
      if (error instanceof ApiProblem && error.code === "forbidden") return { status: 403 };
      throw error;
    }
  };

  return {
    onAlbumsChanged(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    onAllowanceChanged(listener: () => void): () => void {
      allowanceListeners.add(listener);
      return () => allowanceListeners.delete(listener);
    },

    getOwnAlbums: () => ownAlbumsWith(t("albums.own_failed", "Failed to load own albums")),
    /** The album cache as the chat module's album calls share it. */
    albumCache: { ownAlbumsWith, changed } satisfies AlbumCache,
    getOwnAlbumDetails,
    /** The album's details while their memory copy is valid, else null. */
    ownAlbumDetailsInMemory(id: number): AlbumDetail | null {
      const cached = details.get(id);
      return cached && now() - cached.at < CACHE_MS ? cached.value : null;
    },
    /** Forgets the memory copies without telling anyone: they belonged to the member who left. */
    dropCaches(): void {
      ownAlbums = null;
      details.clear();
      videoLimit = null;
    },
    getAlbumContentProcessing: async (albumId: number, itemId: number): Promise<boolean> => {
      const answer = await api<{ items?: AlbumItem[] }>(R.album, { params: { id: albumId }, failure: t("albums.processing_failed", "Failed to check media processing status") });
      return answer?.items?.find((i) => i.id === itemId)?.processing === true;
    },
    /** How many albums the account may have; one when the service does not say. */
    getOwnAlbumStorage: async (): Promise<number> => (await ownAlbumLimits()).maxAlbums,
    /** What an album takes in videos; the limits the service does not name are none. */
    getOwnAlbumVideoLimits: async (): Promise<AlbumVideoLimits> => (await ownAlbumLimits()).video,
    createOwnAlbum: (name: string) => afterChange((async () => {
      const answer = await api<{ id?: number }>(R.createAlbum, { body: { name }, failure: t("albums.create_failed", "Failed to create own album") });
      if (typeof answer?.id !== "number") throw new ApiFunctionError(t("albums.create_failed", "Failed to create own album"), 0);
      return { albumId: answer.id };
    })()),
    renameOwnAlbum: (id: number, name: string) =>
      afterChange(api<void>(R.renameAlbum, { params: { id }, body: { name }, failure: t("albums.rename_failed", "Failed to rename own album") })),
    deleteOwnAlbum: (id: number) =>
      afterChange(api<void>(R.deleteAlbum, { params: { id }, failure: t("albums.delete_failed", "Failed to delete own album") })),
    uploadOwnAlbumContent: (input: RawUpload & { albumId: number; announce: boolean; width: number; height: number; cut?: { startMs: number; lengthMs: number } }) =>
      afterChange((async () => {
        const query = {
          width: Math.round(input.width), height: Math.round(input.height), announce: input.announce,
          ...(input.cut ? { startMs: Math.max(0, Math.round(input.cut.startMs)), durationMs: Math.round(input.cut.lengthMs) } : {}),
        };
        const answer = await api<{ id?: unknown }>(R.uploadAlbumItem, {
          params: { id: input.albumId }, query, ...raw(input, ATTACHMENT_LIMIT), failure: t("albums.upload_failed", "Failed to upload own album content"),
        });
        if (typeof answer?.id !== "number") throw new ApiFunctionError(t("albums.invalid_upload", "Invalid upload content response"), 0);
        return { contentId: answer.id };
      })()),
    /** A video into an album through the native staged upload: answer {contentId}. */
    uploadOwnAlbumVideo: (input: AlbumVideoInput) => afterChange((async () => {
      if (!deps.albumVideo) throw new ApiFunctionError(t("albums.upload_failed", "Failed to upload own album content"), 0);
      const contentId = albumVideoContentId(await deps.albumVideo(input));
      if (contentId === null) throw new ApiFunctionError(t("albums.invalid_upload", "Invalid upload content response"), 0);
      return { contentId };
    })()),
    reorderOwnAlbumContent: (id: number, itemIds: number[]) =>
      afterChange(api<void>(R.reorderAlbumItems, { params: { id }, body: { itemIds }, failure: t("albums.reorder_failed", "Failed to reorder own album content") })),
    addOwnAlbumContentByIds: (id: number, mediaIds: string[], announce: boolean) =>
      afterChange(api<void>(R.addAlbumItemsFromMedia, { params: { id }, body: { mediaIds, announce }, failure: t("albums.add_media_failed", "Failed to add media to album.") })),
    deleteOwnAlbumContent: (id: number, itemId: number) =>
      afterChange(api<void>(R.deleteAlbumItem, { params: { id, itemId }, failure: t("albums.delete_item_failed", "Failed to delete own album content") })),
    getAlbumPoster: (id: number, itemId: number) =>
      api<{ url?: string }>(R.albumItemPoster, { params: { id, itemId }, failure: t("albums.poster_failed", "Failed to load album poster.") }),

    shareAlbum: async (id: number, shares: { profileId: string; expiration: ShareExpiration }[]) => {
      const expiring = shares.some((s) => s.expiration !== "INDEFINITE");
      try {
        await api<void>(R.shareAlbum, { params: { id }, body: { profiles: shares }, failure: t("albums.share_failed", "Failed to share album") });
      } catch (error) {
        if (!expiring && error instanceof ApiProblem && error.code === "profile_photo_required") {
          throw new ApiFunctionError(t("chat.photo_required", "This profile only chats with profiles that have a profile photo. Add one, or start with a photo, video or album."), error.status, error.problem);
        }
        throw error;
      } finally {
        if (expiring) allowancesChanged();
      }
    },
    getAlbumShares: async (id: number): Promise<string[]> => {
      const answer = await api<{ profileIds?: unknown[] }>(R.albumShares, { params: { id }, failure: t("albums.shares_failed", "Failed to load album shares") });
      return (answer?.profileIds ?? []).map(String);
    },
    removeAlbumShare,
    /** One profile after the other; the first failure stops the rest. */
    unshareAlbum: async (id: number, profileIds: string[]) => {
      for (const profileId of profileIds) await removeAlbumShare(id, profileId);
    },

    getSharedAlbums: async (filters: { favorites?: boolean; online?: boolean; videoOnly?: boolean } = {}): Promise<SharedAlbum[]> =>
      list<SharedAlbum>(await api(R.sharedAlbums, {
        query: { favorites: filters.favorites || undefined, online: filters.online || undefined, videoOnly: filters.videoOnly || undefined },
        failure: t("albums.shared_failed", "Failed to load shared albums"),
      })),
    getSharedAlbumsForProfile: async (profileId: string): Promise<ProfileAlbum[]> => {
      try {
        return list(await api(R.profileAlbums, { params: { id: profileId }, failure: t("albums.profile_failed", "Failed to load shared albums for profile") }));
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "not_found") return [];
        throw error;
      }
    },
    /** The whole answer, for the album badge of a profile. */
    checkProfileAlbumShare: async (profileId: string): Promise<ProfileAlbumShare> => {
      const answer = await api<{ hasAlbums?: unknown; items?: unknown }>(R.profileAlbums, {
        params: { id: profileId }, failure: t("albums.check_failed", "Failed to check album status."),
      });
      const items = list<ProfileAlbum>(answer);
      return { hasAlbums: answer?.hasAlbums === true || items.length > 0, items };
    },
    openSharedAlbum: async (id: number): Promise<{ status: 200 | 403 }> => {
      try {
        await api<void>(R.openSharedAlbum, { params: { id }, failure: t("albums.open_failed", "Failed to open shared album") });
        return { status: 200 };
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "forbidden") return { status: 403 };
        throw error;
      }
    },
    viewAlbumContent: (id: number, itemId: number) =>
      api<void>(R.viewAlbumItem, { params: { id, itemId }, failure: t("albums.open_failed", "Failed to open shared album") }),

    getDrawerMedia: async (conversationId?: string): Promise<DrawerItem[]> =>
      list<DrawerItem>(await api(R.drawerMedia, { query: { conversationId }, failure: t("drawer.load_failed", "Failed to load drawer media") })),
    getGlobalDrawerMedia: async (): Promise<DrawerItem[]> =>
      list<DrawerItem>(await api(R.drawerMedia, { failure: t("drawer.load_failed", "Failed to load drawer media") })),
    addMediaToDrawer: (mediaId: string) => api<void>(R.addDrawerMedia, { params: { mediaId }, failure: t("drawer.upload_failed", "Failed to upload media") }),
    deleteDrawerMedia: (mediaId: string) => api<void>(R.deleteDrawerMedia, { params: { mediaId }, failure: t("drawer.delete_failed", "Failed to delete") }),

    getUploadedProfileMedia: async (): Promise<{ hash: string; type: "image" | "video"; state: string }[]> =>
      list(await api(R.profileMedia, { failure: t("profile_media.load_failed", "Failed to load your profile photos and videos") })),
    setProfileMedia: (hashes: string[]) => api<void>(R.setProfileMedia, { body: { hashes }, failure: t("profile_media.update_failed", "Failed to update profile photos") }),
    /** One call per hash, in order; the first failure stops the rest. */
    deleteProfileMedia: async (hashes: string[]) => {
      for (const hash of hashes) {
        await api<void>(R.deleteProfileMedia, { params: { hash }, failure: t("profile_media.delete_failed", "Failed to delete profile photos and videos") });
      }
    },

    uploadChatMedia: async (input: RawUpload & { looping?: boolean; durationMs?: number; startMs?: number }): Promise<ChatMediaRecord> => {
      const answer = await api<ChatMediaRecord>(R.uploadChatMedia, {
        query: { durationMs: input.durationMs === undefined ? undefined : Math.round(input.durationMs), startMs: input.startMs, looping: input.looping ? true : undefined },
        ...raw(input, ATTACHMENT_LIMIT), failure: t("drawer.upload_failed", "Failed to upload media"),
      });
      if (!answer || typeof answer.mediaId !== "string" || typeof answer.url !== "string") {
        throw new ApiFunctionError(t("drawer.upload_failed", "Failed to upload media"), 0);
      }
      return answer;
    },
    /** `thumbnail` is "bottom,left,right,top" in pixels of the uploaded picture. */
    uploadProfilePhoto: (input: RawUpload & { thumbnail: string }) =>
      profileUpload(input, { thumbnail: input.thumbnail }, t("profile_media.upload_failed", "Failed to upload profile image")),
    /** A profile video sent whole, for a program that cannot stage it. */
    uploadProfileVideo: (input: RawUpload) => profileUpload(input, {}, t("profile_media.video_failed", "Failed to upload profile video")),
    /** A Now photo: the whole picture as the crop, the thumbnail square as given or centred. */
    uploadRightNowMedia: async (input: RawUpload & { width: number; height: number; thumbnail?: CropFractions | null }): Promise<{ mediaId: string; thumbnailUrl: string | null }> => {
      const square = thumbnailRect(input.width, input.height, input.thumbnail);
      const answer = await api<{ mediaId?: unknown; thumbnailUrl?: unknown }>(R.uploadRightNowMedia, {
        query: {
          cropTop: 0, cropBottom: input.height, cropLeft: 0, cropRight: input.width,
          thumbnailTop: square.top, thumbnailBottom: square.bottom, thumbnailLeft: square.left, thumbnailRight: square.right,
          rotate: "0", flipVertical: false,
        },
        ...raw(input), failure: t("profile_media.upload_failed", "Failed to upload profile image"),
      });
      if (typeof answer?.mediaId !== "string" || answer.mediaId === "") throw new ApiFunctionError(t("profile_media.upload_failed", "Failed to upload profile image"), 0);
      return { mediaId: answer.mediaId, thumbnailUrl: typeof answer.thumbnailUrl === "string" ? answer.thumbnailUrl : null };
    },
    // Photo verification: a selfie imitating a pose, compared with the profile's photos.
    getPhotoVerification: async (): Promise<PhotoVerification> => {
      const answer = await api<Partial<PhotoVerification> | null>(R.photoVerification, { failure: verificationFailed() });
      return { ...(answer ?? {}), state: typeof answer?.state === "string" && answer.state !== "" ? answer.state : "none" };
    },
    getVerificationPose: async (): Promise<VerificationPose> =>
      (await api<VerificationPose | null>(R.verificationPose, { failure: verificationFailed() })) ?? {},
    sendVerificationSelfie: (input: RawUpload) =>
      api<Partial<PhotoVerification> | null>(R.sendVerificationSelfie, { query: { consent: true }, ...raw(input), failure: verificationFailed() }),
    withdrawPhotoVerification: () => api<void>(R.withdrawPhotoVerification, { failure: verificationFailed() }),

    /** The chat video limit in ms (Infinity for none); null when unknown, which is not kept. */
    getChatVideoMaxMs: (): Promise<number | null> => {
      if (videoLimit && now() - videoLimit.at < CACHE_MS) return Promise.resolve(videoLimit.value);
      videoLimitLoading ??= (async () => {
        try {
          const value = chatVideoLimit(readEntitlements(await api(R.entitlements, { query: { keys: CHAT_VIDEO_LENGTH_KEY } })));
          if (value !== null) videoLimit = { at: now(), value };
          return value;
        } catch {
          return null;
        } finally {
          videoLimitLoading = null;
        }
      })();
      return videoLimitLoading;
    },
    getExpiringAllowance: async (kind: AllowanceKind): Promise<Allowance> => {
      const answer = await api(R.entitlements, {
        query: { keys: ALLOWANCE_KEYS[kind].join(",") }, failure: t("allowance.failed", "Couldn't load the expiring media allowance"),
      });
      return expiringAllowance(readEntitlements(answer), kind);
    },
  };
}

export type MediaApi = ReturnType<typeof createMediaApi>;

/** A share picker offers only "INDEFINITE" while the albums allowance is used up or has no total. */
export function offeredExpirations(allowance: Allowance | null): ShareExpiration[] {
  if (!allowance) return SHARE_EXPIRATIONS;
  return allowance.total === 0 || isUsedUp(allowance) ? ["INDEFINITE"] : SHARE_EXPIRATIONS;
}
