import { ApiFunctionError, ApiProblem } from "../lib/errors";
import type { QueryValue, Route } from "../lib/route";
import { logger } from "../state/logger";
import type { Api } from "./api";
import { SERVICE_ROUTES as R } from "./routes";
import { isMediaHash } from "../lib/mediaUrl";

// The profile endpoints the browse, profile and interest screens use:
// nearby profiles, one profile or several, views, the interest lists,
// favourite notes, and blocking, hiding and reporting.

export type Translate = (key: string, fallback: string, values?: Record<string, unknown>) => string;
const english: Translate = (_key, fallback) => fallback;

/** Where a card is drawn on the map. */
export interface MapPosition {
  lat: number;
  lon: number;
}

/** A browse card as the page keeps it: the service's card with its id as text. */
export interface BrowseCard {
  id: string;
  displayName: string | null;
  age: number | null;
  primaryMediaHash: string | null;
  primaryExplicit: boolean;
  media: { hash: string; type: string }[];
  onlineUntil: number | null;
  distanceMeters: number | null;
  /** The distance is a rough one. */
  distanceApproximate: boolean;
  /** Null keeps the card off the map. */
  mapPosition: MapPosition | null;
  favorite: boolean;
  isPopular: boolean;
  unreadCount: number;
  lastChatAt: number | null;
  [field: string]: unknown;
}

export interface BrowsePage {
  cards: BrowseCard[];
  nextCursor: string | null;
  self: BrowseCard | null;
}

export interface ProfileSummary {
  id: string;
  displayName: string | null;
  primaryMediaHash: string | null;
  onlineUntil: number | null;
  distanceMeters: number | null;
  favorite: boolean;
}

export interface InterestEntry {
  /** A profile that cannot be opened gets a made-up id ("view:..."). */
  id: string;
  profile: ProfileSummary | null;
  at: number;
  tapType: number | null;
  mutual: boolean;
  viewCount: number | null;
}

export interface InterestLists {
  taps: InterestEntry[];
  views: InterestEntry[];
  sentTaps: InterestEntry[];
  viewedCount: number;
}

export const REPORT_REASONS = [
  "SPAM", "HARASSMENT_BULLYING", "HATE_DISCRIMINATION", "NUDITY_PORNOGRAPHY", "UNDERAGE", "IMPERSONATION", "ILLEGAL_ACTIVITY",
  "SEXUAL_SOLICITATION", "SERIOUS_IN_PERSON_INCIDENT",
] as const;
export type ReportReason = (typeof REPORT_REASONS)[number];
export const REPORT_LOCATIONS = ["PROFILE_PHOTO", "PROFILE_INFORMATION", "CHAT_MESSAGE", "ALBUM", "RIGHT_NOW_PHOTO", "RIGHT_NOW_TEXT"] as const;
export type ReportLocation = (typeof REPORT_LOCATIONS)[number];

export interface Report {
  reason: ReportReason;
  comment: string;
  locations: ReportLocation[];
  rightNowPostId?: number;
}

/** The locations a Now-post report may name; a new one starts with both. */
export const NOW_REPORT_LOCATIONS = ["RIGHT_NOW_PHOTO", "RIGHT_NOW_TEXT"] as const satisfies readonly ReportLocation[];
const isNowLocation = (l: ReportLocation) => (NOW_REPORT_LOCATIONS as readonly ReportLocation[]).includes(l);

/** The report as sent: trimmed; a spam report carries no comment. */
export function reportBody(report: Report, target: "profile" | "post"): Report {
  const spam = report.reason === "SPAM";
  const comment = spam ? "" : report.comment.trim();
  if (target === "post") return { ...report, comment, locations: spam ? [...NOW_REPORT_LOCATIONS] : report.locations.filter(isNowLocation) };
  return { ...report, comment, locations: spam ? ["CHAT_MESSAGE"] : report.locations };
}

/** What the service tells about the views of the own profile. */
export interface ViewsSummary {
  total: number;
  viewers: number;
  lastViewedAt: number | null;
}

/** A listed profile of the blocked and hidden lists. */
export interface ListedProfile {
  profileId: string;
  displayName: string | null;
  primaryMediaHash: string | null;
}

/** A travel plan as the service names its fields. */
export interface TravelPlan {
  id?: string;
  geohash: string;
  startsAt: string;
  endsAt: string;
  showOnProfile: boolean;
  notes: string;
}

/** The same plan as the own-profile mirror and backups record it. */
export interface MirroredTravelPlan {
  geohash: string;
  startDate: string;
  endDate: string;
  showOnProfile: boolean;
  notes: string;
}

export function travelPlans(value: unknown): TravelPlan[] {
  return (Array.isArray(value) ? value : []).flatMap((item) => {
    const raw = (item ?? {}) as Record<string, unknown>;
    if (typeof raw.geohash !== "string" || typeof raw.startsAt !== "string" || typeof raw.endsAt !== "string") return [];
    return [{
      ...(raw.id !== undefined ? { id: String(raw.id) } : {}), geohash: raw.geohash, startsAt: raw.startsAt, endsAt: raw.endsAt,
      showOnProfile: raw.showOnProfile === true, notes: typeof raw.notes === "string" ? raw.notes : "",
    }];
  });
}

export function mirroredTravelPlan(plan: TravelPlan): MirroredTravelPlan {
  return { geohash: plan.geohash, startDate: plan.startsAt, endDate: plan.endsAt, showOnProfile: plan.showOnProfile, notes: plan.notes };
}

export function travelPlanFromMirror(plan: MirroredTravelPlan): TravelPlan {
  return { geohash: plan.geohash, startsAt: plan.startDate, endsAt: plan.endDate, showOnProfile: plan.showOnProfile, notes: plan.notes };
}

const text = (v: unknown) => (typeof v === "string" ? v : null);
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const idText = (v: unknown) => (typeof v === "string" && /^\d+$/.test(v) ? v : typeof v === "number" && Number.isSafeInteger(v) ? String(v) : null);

/** A position on the globe, as {lat, lon} or {latitude, longitude}; else null. */
export function mapPositionOf(value: unknown): MapPosition | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  const lat = num(raw.lat ?? raw.latitude);
  const lon = num(raw.lon ?? raw.lng ?? raw.longitude);
  if (lat === null || lon === null || Math.abs(lat) > 90 || Math.abs(lon) > 180) return null;
  return { lat, lon };
}

/** A service card with a usable id, else null. */
export function toBrowseCard(value: unknown): BrowseCard | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  const id = idText(raw.profileId ?? raw.id);
  if (!id) return null;
  const media = Array.isArray(raw.media)
    ? raw.media.filter((m): m is { hash: string; type: string } => typeof m === "object" && m !== null && typeof (m as { hash?: unknown }).hash === "string")
    : [];
  return {
    ...raw,
    id,
    displayName: text(raw.displayName),
    age: num(raw.age),
    primaryMediaHash: text(raw.primaryMediaHash),
    primaryExplicit: raw.primaryExplicit === true,
    media,
    onlineUntil: num(raw.onlineUntil),
    distanceMeters: num(raw.distanceMeters),
    distanceApproximate: raw.distanceApproximate === true,
    mapPosition: mapPositionOf(raw.mapPosition),
    favorite: raw.favorite === true,
    isPopular: raw.isPopular === true,
    unreadCount: num(raw.unreadCount) ?? 0,
    lastChatAt: num(raw.lastChatAt),
  };
}

function toSummary(value: unknown): ProfileSummary | null {
  if (typeof value !== "object" || value === null) return null;
  const raw = value as Record<string, unknown>;
  const id = idText(raw.id ?? raw.profileId);
  if (!id) return null;
  return {
    id, displayName: text(raw.displayName), primaryMediaHash: text(raw.primaryMediaHash), onlineUntil: num(raw.onlineUntil),
    distanceMeters: num(raw.distanceMeters), favorite: raw.favorite === true,
  };
}

function tapEntry(value: unknown): InterestEntry | null {
  const raw = (value ?? {}) as Record<string, unknown>;
  const profile = toSummary(raw.profile);
  if (!profile) return null;
  return { id: profile.id, profile, at: num(raw.at) ?? 0, tapType: num(raw.type) ?? 0, mutual: raw.mutual === true, viewCount: null };
}

function viewEntry(value: unknown, index: number): InterestEntry {
  const raw = (value ?? {}) as Record<string, unknown>;
  const profile = toSummary(raw.profile);
  const at = num(raw.viewedAt) ?? 0;
  // A view without a profile cannot be opened; it still needs a stable id of its own.
  const id = profile?.id ?? `view:${text(raw.primaryMediaHash) ?? index}:${at}`;
  return { id, profile, at, tapType: null, mutual: false, viewCount: num(raw.viewCount) };
}

const newestFirst = (a: InterestEntry, b: InterestEntry) => b.at - a.at;

export function listedProfiles(items: unknown[] | undefined): ListedProfile[] {
  return (items ?? []).flatMap((item) => {
    const raw = (item ?? {}) as Record<string, unknown>;
    const profileId = idText(raw.profileId);
    return profileId ? [{ profileId, displayName: text(raw.displayName), primaryMediaHash: text(raw.primaryMediaHash) }] : [];
  });
}

/** The id of a direct conversation: the two ids in numeric order (they may pass 2^53). */
export function directConversationId(a: string, b: string): string {
  return BigInt(a) <= BigInt(b) ? `${a}:${b}` : `${b}:${a}`;
}

export function isProfileId(id: string): boolean {
  return /^\d+$/.test(id);
}

export interface ProfileApiDeps {
  api: Api;
  t?: Translate;
  dispatch?: (name: string, detail: unknown) => void;
}

export function createProfileApi(deps: ProfileApiDeps) {
  const { api } = deps;
  const t = deps.t ?? english;
  const dispatch = deps.dispatch ?? ((name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })));
  const failLocally = (message: string) => Promise.reject(new ApiFunctionError(message, 400));
  const invalidId = () => failLocally(t("api.errors.invalid_profile_id", "Invalid profile ID"));

  const getTaps = async (direction: "received" | "sent") => {
    const answer = await api<{ items?: unknown[] }>(R.myTaps, { query: { direction }, failure: t("interest.taps_failed", "Failed to load taps") });
    return (answer?.items ?? []).map(tapEntry).filter((e): e is InterestEntry => e !== null).sort(newestFirst);
  };
  const getViews = async () => {
    const answer = await api<{ items?: unknown[]; total?: number }>(R.myViews, { failure: t("interest.views_failed", "Failed to load views") });
    const views = (answer?.items ?? []).map(viewEntry).sort(newestFirst);
    return { views, total: num(answer?.total) ?? views.length };
  };

  const setSpotifyFavoriteSongIds = (songIds: string[]) =>
    api<void>(R.setSongIds, { body: { songIds }, failure: t("profile.songs_save_failed", "Couldn't save favorite songs") });

  const reportFailure = () => t("profile.report_failed", "Failed to send report");
  /** The member's own report, or null when there is none. */
  const readReport = async (route: Route, id: string): Promise<Report | null> => {
    try {
      return (await api<Report>(route, { params: { id }, failure: reportFailure() })) ?? null;
    } catch (error) {
      if (error instanceof ApiProblem && error.code === "not_found") return null;
      throw error;
    }
  };

  return {
    getBrowseCards: async (query: Record<string, QueryValue>): Promise<BrowsePage> => {
      const answer = await api<{ items?: unknown[]; nextCursor?: unknown; self?: unknown }>(R.nearbyProfiles, {
        query, failure: t("browse_page.load_failed", "Failed to load browse profiles"),
      });
      return {
        cards: (answer?.items ?? []).map(toBrowseCard).filter((c): c is BrowseCard => c !== null),
        nextCursor: text(answer?.nextCursor),
        self: toBrowseCard(answer?.self),
      };
    },
    getProfileDetail: async (id: string) => {
      if (!isProfileId(id)) return invalidId();
      const answer = await api<Record<string, unknown>>(R.profile, { params: { id }, failure: t("profile.load_failed", "Failed to load profile details") });
      return answer ?? {};
    },
    /** The profile's favourite songs: the music service's track ids. */
    getSpotifyFavoriteSongIds: async (id: string) => {
      if (!isProfileId(id)) return invalidId();
      const answer = await api<{ songIds?: unknown }>(R.profile, { params: { id }, failure: t("profile.songs_failed", "Couldn't load favorite songs") });
      return Array.isArray(answer?.songIds) ? answer.songIds.filter((s): s is string => typeof s === "string" && s !== "") : [];
    },
    getTravelPlans: async (id: string) => {
      if (!isProfileId(id)) return invalidId();
      return travelPlans((await api<{ travelPlans?: unknown }>(R.profile, { params: { id }, failure: t("profile.travel_failed", "Failed to load travel plans") }))?.travelPlans);
    },
    createTravelPlan: async (plan: TravelPlan) => {
      const { id: _id, ...body } = plan;
      return travelPlans((await api<{ travelPlans?: unknown }>(R.createTravelPlan, { body, failure: t("profile.travel_save_failed", "Failed to save travel plan") }))?.travelPlans);
    },
    updateTravelPlan: async (id: string, plan: TravelPlan) => {
      const { id: _id, ...body } = plan;
      return travelPlans((await api<{ travelPlans?: unknown }>(R.updateTravelPlan, { params: { id }, body, failure: t("profile.travel_save_failed", "Failed to save travel plan") }))?.travelPlans);
    },
    deleteTravelPlan: async (id: string) =>
      travelPlans((await api<{ travelPlans?: unknown }>(R.deleteTravelPlan, { params: { id }, failure: t("profile.travel_delete_failed", "Failed to delete travel plan") }))?.travelPlans),
    getProfiles: async (ids: string[]) => {
      const valid = ids.filter(isProfileId);
      if (valid.length === 0) return [];
      const answer = await api<{ items?: unknown[] }>(R.profilesByIds, { query: { ids: valid.join(",") }, failure: t("profile.load_one_failed", "Failed to load profile") });
      return (answer?.items ?? []).filter((p): p is Record<string, unknown> => typeof p === "object" && p !== null);
    },
    recordProfileView: async (id: string) => {
      if (!isProfileId(id)) return;
      try {
        await api<void>(R.profileView, { params: { id } });
      } catch (error) {
        logger.warn("Failed to record profile view", error);
      }
    },
    getViewsSummary: async (): Promise<ViewsSummary> => {
      const answer = await api<Record<string, unknown>>(R.myViewsSummary, { failure: t("interest.views_failed", "Failed to load views") });
      return { total: num(answer?.total) ?? 0, viewers: num(answer?.viewers) ?? 0, lastViewedAt: num(answer?.lastViewedAt) };
    },
    getTaps: () => getTaps("received"),
    getSentTaps: () => getTaps("sent"),
    getViews,
    /** Received taps, views and sent taps at once; failing sent taps count as none. */
    loadInterest: async (): Promise<InterestLists> => {
      const [taps, views, sentTaps] = await Promise.all([
        getTaps("received"),
        getViews(),
        getTaps("sent").catch((error) => {
          logger.warn("[interest] sent taps failed", error);
          return [] as InterestEntry[];
        }),
      ]);
      return { taps, views: views.views, sentTaps, viewedCount: views.total };
    },
    getFavorites: async () =>
      (await api<{ items?: unknown[] }>(R.myFavorites, { failure: t("profile.notes_failed", "Failed to load notes") }))?.items ?? [],
    setFavoriteNote: async (id: string, note: string, phoneNumber = "") => {
      if (!isProfileId(id)) return invalidId();
      const body = { note: note.trim() || null, phoneNumber: phoneNumber.trim() || null };
      const failure = body.note || body.phoneNumber ? t("profile.note_save_failed", "Failed to save note") : t("profile.note_delete_failed", "Failed to delete note");
      await api<void>(R.addFavorite, { params: { id }, body, failure });
      dispatch("qv:favorites-changed", { profileId: id });
    },
    blockProfile: (id: string) =>
      isProfileId(id) ? api<void>(R.blockProfile, { params: { id }, failure: t("profile.block_failed", "Failed to block profile") }) : invalidId(),
    unblockProfile: (id: string) =>
      isProfileId(id) ? api<void>(R.unblockProfile, { params: { id }, failure: t("profile.unblock_failed", "Failed to unblock profile") }) : invalidId(),
    unblockAllProfiles: () => api<void>(R.unblockAll, { failure: t("settings_blocked.unblock_all_failed", "Failed to unblock all profiles.") }),
    /** The own profile's uploaded photos and videos, in profile order. */
    getUploadedProfileMedia: async () =>
      ((await api<{ items?: unknown[] }>(R.ownProfileMedia, { failure: t("profile.own_media_failed", "Failed to load your profile photos and videos") }))?.items ?? [])
        .filter((m): m is { hash: string; type?: string; state?: string } => typeof (m as { hash?: unknown })?.hash === "string"),
    setProfileMedia: (hashes: string[]) =>
      api<void>(R.setOwnProfileMedia, { body: { hashes }, failure: t("profile.own_media_save_failed", "Failed to update profile photos") }),
    setSpotifyFavoriteSongIds,
    /** The music screen's name for the same call. */
    setSongIds: setSpotifyFavoriteSongIds,
    /** Uploads a prepared photo; answers the service's media hash. */
    uploadProfilePhoto: async (body: Uint8Array, contentType: string, thumbnail: string) => {
      const answer = await api<{ hash?: unknown }>(R.uploadProfilePhoto, {
        body, contentType, query: { thumbnail }, failure: t("profile.photo_upload_failed", "Failed to upload profile image"),
      });
      const hash = answer?.hash;
      if (typeof hash !== "string" || !isMediaHash(hash)) {
        throw new ApiFunctionError(t("profile.photo_upload_no_hash", "Upload completed but no valid media hash was returned"), 0);
      }
      return hash;
    },
    getBlocks: async () =>
      listedProfiles((await api<{ items?: unknown[] }>(R.myBlocks, { failure: t("profile.block_failed", "Failed to block profile") }))?.items),
    getHiddenProfiles: async () =>
      listedProfiles((await api<{ items?: unknown[] }>(R.myHides, { failure: t("settings_hidden.load_failed", "Failed to load hidden profiles") }))?.items),
    hideProfile: async (id: string) => {
      if (!isProfileId(id)) return invalidId();
      await api<void>(R.hideProfile, { params: { id }, failure: t("profile.hide_failed", "Failed to hide profile.") });
      dispatch("qv:grid-hide-state", { profileId: id, hidden: true });
    },
    unhideProfile: async (id: string) => {
      if (!isProfileId(id)) return invalidId();
      await api<void>(R.unhideProfile, { params: { id }, failure: t("profile.unhide_failed", "Failed to unhide profile.") });
      dispatch("qv:grid-hide-state", { profileId: id, hidden: false });
    },
    unhideAllProfiles: () => api<void>(R.unhideAll, { failure: t("settings_hidden.unhide_all_failed", "Failed to unhide all profiles.") }),
    /** A spam report always names the chat and carries no comment. */
    reportProfile: (id: string, report: Report) => {
      if (!isProfileId(id)) return invalidId();
      return api<Report>(R.reportProfile, { params: { id }, body: reportBody(report, "profile"), failure: reportFailure() });
    },
    getProfileReport: (id: string) => (isProfileId(id) ? readReport(R.profileReport, id) : invalidId()),
    /** A Now post's report names only where in the post the problem is. */
    reportRightNowPost: (postId: string, report: Report) =>
      api<Report>(R.reportRightNowPost, { params: { id: postId }, body: reportBody(report, "post"), failure: reportFailure() }),
    getRightNowPostReport: (postId: string) => readReport(R.rightNowPostReport, postId),
  };
}

export type ProfileApi = ReturnType<typeof createProfileApi>;
