import { ApiFunctionError, ApiProblem } from "../lib/errors";
import type { Api } from "./api";
import { checkInlineBody } from "./mediaApi";
import { english, type Translate } from "./chatApi";
import { logger } from "../state/logger";
import { SERVICE_ROUTES as R } from "./routes";
import type { QueryValue } from "../lib/route";

// Now posts with their requests and group sessions, and cruising spots. The
// calls fail with named errors; the screens turn each into its text.

export const SPOT_CATEGORIES = ["park", "woods", "beach", "restroom", "parking", "rest_area", "sauna", "gym", "bar", "club", "cinema", "other"] as const;
export const ARRIVAL_MINUTES = [5, 10, 15, 20, 30, 45, 60, 90, 120] as const;
export const SCHEDULE_AHEAD_MS = 7 * 86_400_000;
const SCHEDULE_GRACE_MS = 60_000;

export type RightNowErrorName =
  | "NoFreeRightNowPostsError" | "RightNowScheduleOverlapError" | "RightNowPostAlreadyRunningError" | "RightNowLocationMissingError"
  | "RightNowDiscreetNotAllowedError" | "RightNowDiscreetSetupError" | "RightNowSessionEndedError" | "RightNowRequestAlreadySentError"
  | "RightNowPostGoneError" | "RightNowLimitError" | "RightNowScheduleRangeError";

export class RightNowError extends ApiFunctionError {
  constructor(readonly code: RightNowErrorName, message: string, readonly cause?: unknown, readonly post?: RightNowPost) {
    super(message, cause instanceof ApiFunctionError ? cause.status : 0, cause);
  }
}

export interface RightNowPost {
  id: string | number;
  status?: string;
  expiresAt?: number;
  text?: string;
  startsAt?: number | null;
  durationHours?: number;
  group?: boolean;
  hidden?: boolean;
  [field: string]: unknown;
}

export interface PostFields {
  text: string;
  shareLocation: boolean;
  mediaIds: string[];
  hosting: boolean;
  group: boolean;
  privateDetails?: string | null;
  joinMode?: "open" | "approval";
  venue?: unknown;
  startsAt?: number;
  durationHours?: number;
}

export interface Entitlement {
  key: string;
  remaining?: number | null;
  limit?: number | null;
  unlimited?: boolean;
}

/** Posts left: a number, or null for no limit. */
export function postsRemaining(items: Entitlement[]): number | null {
  const entry = items.find((e) => e.key === "rightnow.posts");
  if (!entry || entry.unlimited || typeof entry.remaining !== "number") return null;
  return entry.remaining;
}

/** Scheduled posts allowed: 1 unless the service says otherwise, null for no limit. */
export function upcomingLimit(items: Entitlement[]): number | null {
  const entry = items.find((e) => e.key === "rightnow.maxUpcomingPosts");
  if (entry?.unlimited) return null;
  return typeof entry?.limit === "number" ? entry.limit : 1;
}

/** Whether a scheduled start may be sent: from a minute ago to seven days ahead. */
export function startInRange(startsAt: number, now: number): boolean {
  return startsAt >= now - SCHEDULE_GRACE_MS && startsAt <= now + SCHEDULE_AHEAD_MS;
}

/** The post that runs now, as the page keeps it, or null. */
export function runningPost(post: RightNowPost | null | undefined, now: number): { id: string; expiresAt: number; hidden: boolean } | null {
  if (!post || typeof post.expiresAt !== "number" || post.expiresAt <= now || (post.status !== "ACTIVE" && post.status !== "HIDDEN")) return null;
  return { id: String(post.id), expiresAt: post.expiresAt, hidden: post.status === "HIDDEN" };
}

/** The text of a cruising-spot problem's reason, or null for a reason without one. */
export function spotReasonText(reason: string, t: Translate, distance?: number): string | null {
  const values = { distance: distance ?? (reason === "too_far_to_vote" ? 2000 : 300) };
  switch (reason) {
    case "too_far": return t("cruising.too_far", "You're too far away. You can only check in within {{distance}} m.", values);
    case "too_far_to_vote": return t("cruising.too_far_to_vote", "You're too far away. You can only vote within {{distance}} m.", values);
    case "location_required": return t("cruising.location_required", "Your current location is missing. Update your location and try again.", values);
    case "incognito": return t("cruising.incognito", "You can't check in while incognito.", values);
    case "duplicate": return t("cruising.duplicate", "There already is a spot here.", values);
    case "too_many_pending": return t("cruising.too_many_pending", "You already have too many suggestions under review. Wait until they're reviewed.", values);
    case "spot_not_found": return t("cruising.spot_not_found", "This spot no longer exists.", values);
    case "already_approved": return t("cruising.already_approved", "Approved spots can't be withdrawn.", values);
    case "own_spot": return t("cruising.own_spot", "You can't vote on your own suggestion.", values);
    case "photo_explicit": return t("cruising.photo_explicit", "No explicit photos, please.", values);
    case "photo_people": return t("cruising.photo_people", "Please use a photo without people in it.", values);
    case "photo_exists": return t("cruising.photo_exists", "This spot already has a photo.", values);
    case "photo_rejected": return t("cruising.photo_rejected", "This photo was removed and can't be used again.", values);
    case "not_your_photo": return t("cruising.not_your_photo", "Only whoever added the photo can remove it.", values);
    case "not_your_spot": return t("cruising.not_your_spot", "Only whoever suggested the spot or added its photo can edit it.", values);
    case "already_requested": return t("cruising.already_requested", "You already asked this person.", values);
    case "person_not_found": return t("cruising.person_not_found", "This person isn't there any more.", values);
    default: return null;
  }
}

export interface CruisingSpot {
  id: string;
  name: string;
  description: string | null;
  category: string;
  lat: number;
  lon: number;
  status?: string;
  myVote?: "confirm" | "reject" | null;
  photoUrl?: string | null;
  photoMine?: boolean;
  /** The member suggested it. */
  mine?: boolean;
  /** The persons checked in there, by an anonymous handle; `revealed` once they show who they are. */
  present?: SpotPerson[];
  [field: string]: unknown;
}

export interface SpotPerson {
  handle: string;
  me?: boolean;
  revealed?: { profileId: string; displayName?: string | null; age?: number | null; primaryImageUrl?: string | null } | null;
}

export interface CruisingPrefs {
  autoCheckIn: boolean;
}

export interface ExplorePlace {
  id: string;
  name: string;
  kind: "city" | "neighbourhood";
  lat: number;
  lon: number;
  cityId?: string | null;
  decoration?: string | null;
}

export interface HeatCell {
  lat: number;
  lon: number;
  intensity: number;
}

export function createRightNowApi({ api, t = english, incognito = () => false }: { api: Api; t?: Translate; incognito?: () => boolean }) {
  const named = (code: RightNowErrorName, cause?: unknown, post?: RightNowPost) => {
    const texts: Record<RightNowErrorName, () => string> = {
      NoFreeRightNowPostsError: () => t("right_now.no_sessions_left", "You've used all your sessions."),
      RightNowScheduleOverlapError: () => t("right_now.overlap", "Another of your sessions runs at that time."),
      RightNowPostAlreadyRunningError: () => t("right_now.already_running", "You already have a Now session running."),
      RightNowLocationMissingError: () => t("right_now.location_missing", "Now needs your location. Allow location access and try again."),
      RightNowDiscreetNotAllowedError: () => t("right_now.discreet_not_allowed", "Anonymous posts aren't available for your account"),
      RightNowDiscreetSetupError: () => cause instanceof RightNowError && cause.code === "RightNowDiscreetNotAllowedError"
        ? t("right_now.discreet_refused_hidden", "Your post was created but kept hidden: anonymous posts aren't available for your account. Edit it to post it normally.")
        : t("right_now.discreet_failed_hidden", "Your post was created but kept hidden, because it couldn't be made anonymous. Edit it to try again."),
      RightNowSessionEndedError: () => t("right_now.session_expired", "Session expired"),
      RightNowRequestAlreadySentError: () => t("right_now.request_already_sent", "You already sent a request for this post"),
      RightNowPostGoneError: () => t("right_now.post_gone", "This post is no longer available"),
      RightNowLimitError: () => t("right_now.request_limit", "You've reached your limit for requests. Try again later."),
      RightNowScheduleRangeError: () => t("right_now.schedule_range", "Pick a start within the next 7 days."),
    };
    return new RightNowError(code, texts[code](), cause, post);
  };
  const entitlementOf = (error: ApiProblem) => error.problem.entitlement;

  const getEntitlements = async () =>
    (await api<{ items?: Entitlement[] }>(R.entitlements, { query: { keys: "rightnow.posts,rightnow.maxUpcomingPosts" }, failure: t("right_now.feed_failed", "Failed to load Now feed") }))?.items ?? [];
  const getActiveRightNowPost = async () =>
    (await api<{ post?: RightNowPost | null }>(R.activeRightNowPost, { failure: t("right_now.feed_failed", "Failed to load Now feed") }))?.post ?? null;

  const updateRightNowPost = async (id: string, change: Partial<PostFields> & Record<string, unknown>) => {
    try {
      return await api<RightNowPost>(R.updateRightNowPost, { params: { id }, body: change, failure: t("right_now.update_failed", "Failed to update session") });
    } catch (error) {
      if (!(error instanceof ApiProblem)) throw error;
      if (entitlementOf(error) === "rightnow.maxActivePosts") throw named("RightNowScheduleOverlapError", error);
      if (error.code === "entitlement_limit" || error.code === "feature_unavailable") throw named("RightNowDiscreetNotAllowedError", error);
      if (error.code === "action_not_allowed" || error.code === "not_found") throw named("RightNowSessionEndedError", error);
      throw error;
    }
  };

  const spotCall = async <T>(call: Promise<T>, distance?: number): Promise<T> => {
    try {
      return await call;
    } catch (error) {
      const text = error instanceof ApiProblem ? spotReasonText(String(error.problem.reason ?? ""), t, distance) : null;
      if (text) throw new ApiFunctionError(text, (error as ApiProblem).status, (error as ApiProblem).problem);
      throw error;
    }
  };
  const spotFailure = t("common.try_again_failed", "That didn't work. Please try again.");

  return {
    getEntitlements,
    getActiveRightNowPost,
    getUpcomingRightNowPosts: async () => (await api<{ items?: RightNowPost[] }>(R.upcomingRightNowPosts, { failure: t("right_now.feed_failed", "Failed to load Now feed") }))?.items ?? [],
    /** The feed; the member's position goes first, unless incognito. */
    getRightNowFeed: async (options: {
      geohash?: string | null; manual?: boolean; sort?: "NEWEST" | "DISTANCE" | "STARTING_SOON"; cursor?: string | null;
      /** The feed filters as query keys. */
      filters?: Record<string, QueryValue>;
      /** One post the feed must include, e.g. the one a notification points at. */
      post?: string | null;
    } = {}) => {
      if (options.geohash && !incognito()) {
        await api<void>(R.putLocation, { body: { geohash: options.geohash, ...(options.manual !== undefined ? { manual: options.manual } : {}) } })
          .catch((error) => logger.warn("moving my position for the Now feed failed", error));
      }
      const sort = options.sort === "NEWEST" ? "newest" : options.sort === "DISTANCE" ? "distance" : undefined;
      const answer = await api<{ items?: RightNowPost[]; nextCursor?: string | null }>(R.rightNowFeed, {
        query: { ...options.filters, sort, spots: true, post: options.post ?? undefined, cursor: options.cursor ?? undefined }, failure: t("right_now.feed_failed", "Failed to load Now feed"),
      });
      const seen = new Set<string>();
      const items = (answer?.items ?? []).filter((p) => !seen.has(String(p.id)) && (seen.add(String(p.id)), true));
      return { items, nextCursor: answer?.nextCursor ?? null };
    },
    createRightNowPost: async (fields: PostFields, discreet: { sharedFields: string[] } | null = null, now = Date.now()) => {
      if (fields.startsAt !== undefined && !startInRange(fields.startsAt, now)) throw named("RightNowScheduleRangeError");
      if (postsRemaining(await getEntitlements()) === 0) throw named("NoFreeRightNowPostsError");
      const body = { ...fields, text: fields.text.trim(), ...(fields.group ? { privateDetails: fields.privateDetails?.trim() || null } : {}), ...(discreet ? { hidden: true } : {}) };
      let post: RightNowPost | undefined;
      try {
        post = await api<RightNowPost>(R.createRightNowPost, { body, failure: t("right_now.start_failed", "Failed to start session") });
      } catch (error) {
        if (!(error instanceof ApiProblem)) throw error;
        if (error.code === "entitlement_limit" && entitlementOf(error) === "rightnow.posts") throw named("NoFreeRightNowPostsError", error);
        if (entitlementOf(error) === "rightnow.maxActivePosts") throw named("RightNowScheduleOverlapError", error);
        if (error.code === "action_not_allowed") {
          const running = await getActiveRightNowPost().catch(() => null);
          if (runningPost(running, Date.now())) {
            const scheduled = fields.startsAt !== undefined;
            throw new RightNowError("RightNowPostAlreadyRunningError", scheduled
              ? t("right_now.already_planned", "You already have a session planned.")
              : t("right_now.already_running", "You already have a Now session running."), error);
          }
          throw named("RightNowLocationMissingError", error);
        }
        throw error;
      }
      if (!post) throw new ApiFunctionError(t("right_now.start_failed", "Failed to start session"), 0);
      if (discreet) {
        try {
          post = (await updateRightNowPost(String(post.id), { discreet: true, sharedFields: discreet.sharedFields, hidden: false })) ?? post;
        } catch (cause) {
          throw named("RightNowDiscreetSetupError", cause, post);
        }
      }
      return post;
    },
    updateRightNowPost,
    setRightNowPostHidden: (id: string, hidden: boolean) => updateRightNowPost(id, { hidden }),
    cancelRightNowPost: (id: string) => api<void>(R.cancelRightNowPost, { params: { id }, failure: t("right_now.update_failed_post", "Failed to update post") }),
    getReceivedRightNowRequests: async () =>
      (await api<{ items?: Record<string, unknown>[] }>(R.rightNowRequests, { query: { direction: "received" }, failure: t("right_now.feed_failed", "Failed to load Now feed") }))?.items ?? [],
    /** The member's own requests by post; a refusal is not told to its sender. */
    getSentRightNowRequests: async () => {
      const items = (await api<{ items?: { postId?: unknown; status?: string }[] }>(R.rightNowRequests, { query: { direction: "sent" }, failure: t("right_now.feed_failed", "Failed to load Now feed") }))?.items ?? [];
      return new Map(items.filter((r) => r.postId !== undefined).map((r) => [String(r.postId), r.status === "REJECTED" ? "PENDING" : r.status ?? "PENDING"]));
    },
    sendRightNowRequest: async (postId: string) => {
      try {
        await api<void>(R.sendRightNowRequest, { params: { id: postId }, failure: t("right_now.request_failed", "Failed to send request") });
      } catch (error) {
        if (!(error instanceof ApiProblem)) throw error;
        if (error.code === "conflict") throw named("RightNowRequestAlreadySentError", error);
        if (error.code === "not_found") throw named("RightNowPostGoneError", error);
        if (error.code === "entitlement_limit") throw named("RightNowLimitError", error);
        if (error.code === "profile_photo_required") {
          throw new ApiFunctionError(error.problem.reason === "face"
            ? t("right_now.request_face_required", "Requests to this post are only accepted from profiles that show their face. Add a face photo to your profile first.")
            : t("right_now.request_photo_required", "Requests to this post are only accepted from profiles with a profile photo. Add one first."), error.status, error.problem);
        }
        throw error;
      }
    },
    respondToRightNowRequest: async (requestId: string, status: "ACCEPTED" | "REJECTED") => {
      try {
        await api<void>(R.answerRightNowRequest, { params: { id: requestId }, body: { status }, failure: t("right_now.answer_failed", "Failed to answer request") });
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "not_found") throw named("RightNowPostGoneError", error);
        throw error;
      }
    },
    getRightNowGroup: async (postId: string) => {
      try {
        return (await api<Record<string, unknown>>(R.rightNowGroup, { params: { id: postId } })) ?? null;
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "not_found") return null;
        throw error;
      }
    },
    leaveRightNowGroup: (postId: string) => api<void>(R.leaveRightNowGroup, { params: { id: postId }, failure: t("right_now.update_failed_post", "Failed to update post") }),
    setRightNowAttendance: async (postId: string, state: "HERE" | "ON_THE_WAY" | "NONE", minutes: number | null, geohash?: string) => {
      try {
        return await api<Record<string, unknown>>(R.rightNowAttendance, {
          params: { id: postId }, body: { state, minutes, ...(state === "HERE" && geohash ? { geohash } : {}) }, failure: t("right_now.update_failed_post", "Failed to update post"),
        });
      } catch (error) {
        const reason = error instanceof ApiProblem ? error.problem.reason : null;
        if (reason === "too_far") throw new ApiFunctionError(t("right_now.too_far", "You can only say you're there once you're at the group session."), 400, error);
        if (reason === "location_required") throw named("RightNowLocationMissingError", error);
        throw error;
      }
    },

    getCruisingSpots: async (geohash: string) => {
      const answer = await spotCall(api<{ items?: CruisingSpot[] } | CruisingSpot[]>(R.cruisingSpots, { query: { geohash }, failure: spotFailure }));
      return (Array.isArray(answer) ? answer : answer?.items ?? []) as CruisingSpot[];
    },
    getCruisingSpot: (id: string) => spotCall(api<CruisingSpot>(R.cruisingSpot, { params: { id }, failure: spotFailure })),
    suggestCruisingSpot: async (spot: { name: string; description: string | null; category: string; lat: number; lon: number }) => {
      try {
        await spotCall(api<void>(R.suggestCruisingSpot, {
          body: { ...spot, name: spot.name.trim(), description: spot.description?.trim() || null }, failure: spotFailure,
        }));
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "entitlement_limit") {
          throw new ApiFunctionError(t("cruising.suggest_limit", "You've used all your spot suggestions for now."), error.status, error.problem);
        }
        throw error;
      }
    },
    withdrawCruisingSpot: (id: string) => spotCall(api<void>(R.withdrawCruisingSpot, { params: { id }, failure: spotFailure })),
    editCruisingSpot: (id: string, change: { name: string; description: string | null; geohash: string | null }) =>
      spotCall(api<void>(R.editCruisingSpot, {
        params: { id }, body: { ...change, name: change.name.trim(), description: change.description?.trim() || null }, failure: spotFailure,
      })),
    uploadCruisingSpotPhoto: async (id: string, photo: { body: Uint8Array; contentType?: string }, geohash: string | null) => {
      checkInlineBody(photo.body);
      await spotCall(api<void>(R.uploadCruisingSpotPhoto, {
        params: { id }, query: { geohash }, body: photo.body, contentType: photo.contentType || "image/jpeg", failure: spotFailure,
      }));
    },
    removeCruisingSpotPhoto: (id: string) => spotCall(api<void>(R.removeCruisingSpotPhoto, { params: { id }, failure: spotFailure })),
    reportCruisingSpotPhoto: (id: string) => spotCall(api<void>(R.reportCruisingSpotPhoto, { params: { id }, body: {}, failure: spotFailure })),
    /** Choosing the current vote again withdraws it. */
    voteOnCruisingSpot: (spot: Pick<CruisingSpot, "id" | "myVote">, vote: "confirm" | "reject", geohash: string | null, distance?: number) =>
      spotCall(api<CruisingSpot>(R.voteCruisingSpot, {
        params: { id: spot.id }, body: { vote: spot.myVote === vote ? null : vote, geohash }, failure: spotFailure,
      }), distance),
    checkInAtCruisingSpot: (spotId: string, geohash: string | null, anonymous = false, note: string | null = null, distance?: number) =>
      spotCall(api<{ checkIn?: unknown }>(R.cruisingCheckIn, { body: { spotId, geohash, anonymous, note }, failure: spotFailure }), distance),
    checkOutOfCruisingSpot: () => spotCall(api<void>(R.cruisingCheckOut, { failure: spotFailure })),
    announceCruisingArrival: (spotId: string, minutes: number, anonymous = false, note: string | null = null) =>
      spotCall(api<{ arrival?: unknown }>(R.cruisingArrival, { body: { spotId, minutes, anonymous, note }, failure: spotFailure })),
    cancelCruisingArrival: () => spotCall(api<void>(R.cancelCruisingArrival, { failure: spotFailure })),
    requestCruisingChat: (spotId: string, handle: string) =>
      spotCall(api<void>(R.requestCruisingChat, { params: { id: spotId }, body: { handle }, failure: spotFailure })),
    getCruisingPrefs: async (): Promise<CruisingPrefs> => {
      const answer = await spotCall(api<{ cruising?: Partial<CruisingPrefs> | null }>(R.mySettings, { failure: spotFailure }));
      return { autoCheckIn: answer?.cruising?.autoCheckIn === true };
    },
    setCruisingAutoCheckIn: (autoCheckIn: boolean) =>
      spotCall(api<void>(R.updateMySettings, { body: { cruising: { autoCheckIn } }, failure: spotFailure })),

    getOwnMapPosition: () => api<{ lat?: number; lon?: number; radiusMeters?: number; visible?: boolean } | null>(R.ownMapPosition, { failure: spotFailure }),
    getExplorePlaces: async () =>
      (await api<{ items?: ExplorePlace[] }>(R.explorePlaces, { failure: t("map.explore_failed", "Failed to load explore locations") }))?.items ?? [],
    getExploreHeatmap: async (query: { lat: number; lon: number; spanDegrees: number }) =>
      (await api<{ cells?: HeatCell[] }>(R.heatmap, { query, failure: t("map.heatmap_failed", "Failed to load the heatmap") }))?.cells ?? [],
  };
}

export type RightNowApi = ReturnType<typeof createRightNowApi>;
