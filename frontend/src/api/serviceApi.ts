import { ApiFunctionError } from "../lib/errors";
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
  legal?: { terms?: LegalVersionInfo; privacy?: LegalVersionInfo };
  [field: string]: unknown;
}

export interface LegalVersionInfo {
  version: string;
  url?: string;
}

export interface AcceptedLegal {
  termsVersion?: string | null;
  privacyVersion?: string | null;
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
    getMySettings: () => api<{ health?: { testReminderEnabled?: boolean } & Record<string, unknown> } & Record<string, unknown>>(R.mySettings),
    updateOwnProfile: (patch: Record<string, unknown>) => api<OwnProfile>(R.updateMyProfile, { body: patch, failure: "Failed to save profile" }),
    getOwnProfile: () => api<OwnProfile>(R.myProfile, { failure: "Failed to load profile" }),
    completeProfileSetup: () => api<void>(R.completeProfileSetup, { failure: "Failed to save profile" }),
    verifyEmail: (code: string) => api<void>(R.verifyEmail, { body: { code } }),
    sendEmailCode: () => api<void>(R.sendEmailCode),
    answerInviter: (known: boolean) => api<void>(R.answerInviter, { body: { known } }),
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

export interface Inviter {
  id?: string | number;
  displayName?: string | null;
  primaryMediaHash?: string | null;
}

export interface OwnProfile {
  displayName?: string | null;
  /** True once the first-run profile setup was finished. */
  setupDone?: boolean;
  [field: string]: unknown;
}

export interface AccountWarning {
  id: string;
  [field: string]: unknown;
}

export type ServiceApi = ReturnType<typeof createServiceApi>;
