import { ApiFunctionError, ApiProblem, BannedTermsError } from "../lib/errors";
import { SERVICE_ROUTES as R } from "./routes";
import type { Api, FetchRest } from "./api";
import type { FeatureAssignmentWire } from "./featureAssignments";

// The page's vocabulary towards the service. The area modules add their
// methods here as their screens arrive.

export interface MeAnswer {
  id?: string | number;
  roles?: string[];
  features?: string[];
  flags?: string[];
  [field: string]: unknown;
}

export interface ConfigAnswer {
  flags?: FeatureAssignmentWire[];
  legal?: LegalVersions;
  [field: string]: unknown;
}

/** The service's current versions of its documents (`legal` of the configuration). */
export interface LegalVersions {
  termsVersion?: string | null;
  privacyVersion?: string | null;
}

/** What the member accepted; versions may arrive as numbers. */
export interface AcceptedLegal {
  termsVersion?: string | number | null;
  privacyVersion?: string | number | null;
  consents?: string[];
  [field: string]: unknown;
}

export function createServiceApi(api: Api, fetchRest: FetchRest) {
  return {
    getMe: () => api<MeAnswer>(R.me),
    getFlags: (geohash?: string) => api<{ items?: FeatureAssignmentWire[] }>(R.flags, { query: { geohash } }),
    getConfig: () => api<ConfigAnswer>(R.config, { unauthenticated: true }),
    getLegalAgreementsInfo: async () =>
      (await api<ConfigAnswer>(R.config, { unauthenticated: true, failure: "Failed to load legal agreements" }))?.legal ?? {},
    getLegalDocument: (kind: string) =>
      api<unknown>(R.legalDocument, { params: { kind }, unauthenticated: true, failure: "Failed to load legal agreements" }),
    getAcceptedLegalAgreements: () => api<AcceptedLegal>(R.myLegal, { failure: "Failed to load legal agreements" }),
    acceptLegalAgreements: (versions: { termsVersion?: string; privacyVersion?: string }) =>
      api<AcceptedLegal>(R.acceptLegal, { body: versions, failure: "Failed to accept legal agreements" }),
    getAccountWarnings: async () =>
      (await api<{ items?: AccountWarning[] }>(R.myWarnings, { failure: "Failed to load account warnings" }))?.items ?? [],
    acknowledgeAccountWarnings: () => api<void>(R.ackWarnings, { failure: "Failed to acknowledge account warnings" }),
    getInviter: () => api<Inviter | null>(R.myInviter),
    getMySettings: () => api<MySettings>(R.mySettings, { failure: "Failed to load profile" }),
    updateMySettings: (sections: Partial<MySettings>) => api<MySettings>(R.updateMySettings, { body: sections, failure: "Failed to save profile" }),
    getPushSettings: async () => pushOf(await api<MySettings>(R.mySettings, { failure: "Couldn't load notification settings." })),
    /** Sends only the given kinds; answers the whole `push` record. */
    updatePushSettings: async (push: Record<string, unknown>) =>
      pushOf(await api<MySettings>(R.updateMySettings, { body: { push }, failure: "Couldn't save notification setting." })),
    /** Whether ads may be picked from what the member does here; null until they answered. */
    getAdConsent: async () => adConsentOf(await api<MySettings>(R.mySettings)),
    setAdConsent: async (personalized: boolean) =>
      adConsentOf(await api<MySettings>(R.updateMySettings, { body: { ads: { personalized } } })) ?? personalized,
    patchOwnProfile: async (patch: Record<string, unknown>) => {
      try {
        return await api<OwnProfile>(R.updateMyProfile, { body: patch, failure: "Failed to save profile" });
      } catch (error) {
        // Words the service refuses, by field, so the editor can show them where they are.
        if (error instanceof ApiProblem && error.code === "banned_terms") {
          const terms = (error.problem as { terms?: unknown }).terms;
          throw new BannedTermsError("Your profile contains words that aren't allowed. Nothing was saved.",
            typeof terms === "object" && terms !== null ? (terms as Record<string, unknown>) : {}, error.problem);
        }
        throw error;
      }
    },
    getOwnProfile: () => api<OwnProfile>(R.myProfile, { failure: "Failed to load profile" }),
    completeProfileSetup: () => api<void>(R.completeProfileSetup, { failure: "Failed to save profile" }),
    verifyEmail: (code: string) => api<void>(R.verifyEmail, { body: { code } }),
    sendEmailCode: () => api<void>(R.sendEmailCode),
    answerInviter: (known: boolean) => api<void>(R.answerInviter, { body: { known } }),
    // One answer holds every reference list, so the page asks once; it fails with the first list's text.
    getCatalogs: async () => (await api<Catalogs>(R.catalogs, { failure: "Failed to load genders" })) ?? {},
    getBlockedProfileIds: async () =>
      idsOf((await api<{ items?: unknown[] }>(R.myBlocks, { failure: "Failed to block profile" }))?.items),
    getBlockedByProfileIds: async () =>
      idsOf((await api<{ items?: unknown[] }>(R.blockedBy, { failure: "Failed to block profile" }))?.items),
    getNicknames: async () => (await api<{ items?: unknown[] }>(R.myNicknames))?.items ?? [],
    /** An empty nickname removes it. */
    putNickname: (profileId: string, nickname: string) =>
      nickname === ""
        ? api<void>(R.deleteNickname, { params: { id: profileId } })
        : api<void>(R.putNickname, { params: { id: profileId }, body: { nickname } }),
    addFavorite: (profileId: string) => api<void>(R.addFavorite, { params: { id: profileId }, body: {}, failure: "Failed to add favorite" }),
    removeFavorite: (profileId: string) => api<void>(R.removeFavorite, { params: { id: profileId }, failure: "Failed to remove favorite" }),
    tap: (profileId: string, type = 0) => {
      if (!/^\d+$/.test(profileId)) return Promise.reject(new ApiFunctionError("Invalid profile ID", 400));
      return api<{ mutual?: boolean }>(R.tap, { params: { id: profileId }, body: { type }, failure: "Failed to send tap" });
    },
    /** Developer inspector only: a full path straight to the native request. */
    request: (path: string, options?: Parameters<FetchRest>[1]) => {
      // Only the service's own paths: an absolute URL would leave the service.
      if (!/^\/(api\/v1(\/|$|\?)|status($|\?))/.test(path)) {
        return Promise.reject(new ApiFunctionError(`Not a service path: ${path}`, 0));
      }
      return fetchRest(path, options);
    },
  };
}

export interface MySettings {
  health?: { testReminderEnabled?: boolean } & Record<string, unknown>;
  ads?: { personalized?: boolean } & Record<string, unknown>;
  map?: { showOnMap?: boolean; fuzzRadiusMeters?: number; onboarded?: boolean } & Record<string, unknown>;
  privacy?: { showExplicitMedia?: boolean } & Record<string, unknown>;
  [section: string]: unknown;
}

function adConsentOf(settings: MySettings | undefined): boolean | null {
  const personalized = (settings?.ads as { personalized?: unknown } | undefined)?.personalized;
  return typeof personalized === "boolean" ? personalized : null;
}

function pushOf(settings: MySettings | undefined): Record<string, unknown> {
  const push = settings?.push;
  return typeof push === "object" && push !== null && !Array.isArray(push) ? (push as Record<string, unknown>) : {};
}

/** The reference lists: genders, pronouns and tag categories. */
export interface Catalogs {
  genders?: unknown[];
  pronouns?: unknown[];
  tagCategories?: unknown[];
  /** Safer-sex practices an encounter can be tagged with: keys, or keys with the service's label. */
  encounterTags?: (string | { key?: string; label?: string })[];
}

/** Profile ids of a list answer, as text. */
function idsOf(items: unknown[] | undefined): string[] {
  return (items ?? [])
    .map((item) => (typeof item === "object" && item !== null ? (item as { profileId?: unknown }).profileId : null))
    .filter((id): id is string | number => typeof id === "string" || typeof id === "number")
    .map(String);
}

export interface Inviter {
  id?: string | number;
  displayName?: string | null;
  primaryMediaHash?: string | null;
}

export interface OwnProfile {
  displayName?: string | null;
  about?: string | null;
  age?: number | null;
  /** True once the first-run profile setup was finished. */
  setupDone?: boolean;
  [field: string]: unknown;
}

export interface AccountWarning {
  id: string;
  [field: string]: unknown;
}

export type ServiceApi = ReturnType<typeof createServiceApi>;
