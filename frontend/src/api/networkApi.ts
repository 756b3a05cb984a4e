import { ApiFunctionError, ApiProblem } from "../lib/errors";
import type { Api } from "./api";
import { isProfileId, listedProfiles, type ListedProfile, type Translate } from "./profileApi";
import { SERVICE_ROUTES as R } from "./routes";

// The profile network: knowing someone personally, friendship links and
// partners; and the insights another member shows on their profile.

export const NETWORK_STATUSES = ["none", "pending_outgoing", "pending_incoming", "accepted"] as const;
export type NetworkStatus = (typeof NETWORK_STATUSES)[number];

export interface Reputation {
  knownByMe: boolean;
  knownByCount: number;
}

/** Another profile's links: the member's own link with them, and their friends. */
export interface ProfileLinks {
  status: NetworkStatus;
  friends: ListedProfile[];
}

/** One of the member's own links, pending ones included. */
export interface OwnLink extends ListedProfile {
  status: NetworkStatus;
}

/** A profile's partner, and the partner request the member made that is still open. */
export interface PartnerState {
  partner: ListedProfile | null;
  outgoing: ListedProfile | null;
}

const english: Translate = (_key, fallback) => fallback;

export const networkStatus = (value: unknown): NetworkStatus =>
  NETWORK_STATUSES.includes(value as NetworkStatus) ? (value as NetworkStatus) : "none";

const oneProfile = (value: unknown): ListedProfile | null => listedProfiles([value])[0] ?? null;

function partnerState(answer: { partner?: unknown; outgoing?: unknown } | undefined): PartnerState {
  return { partner: oneProfile(answer?.partner), outgoing: oneProfile(answer?.outgoing) };
}

export function createNetworkApi(deps: { api: Api; t?: Translate }) {
  const { api } = deps;
  const t = deps.t ?? english;
  const loadFailed = () => t("profile_network.load_failed", "Loading failed");
  const linkFailed = () => t("profile_network.link_failed", "Couldn't change the friendship");
  const partnerFailed = () => t("profile_network.partner_failed", "Couldn't change the partnership");
  /** Runs the call for a valid profile id; any other id fails here, before the service. */
  const withId = <T>(id: string, call: () => Promise<T>): Promise<T> =>
    isProfileId(id) ? call() : Promise.reject(new ApiFunctionError(t("api.errors.invalid_profile_id", "Invalid profile ID"), 400));

  return {
    getProfileReputation: (id: string) => withId(id, async (): Promise<Reputation> => {
      const answer = await api<{ knownByMe?: unknown; knownByCount?: unknown }>(R.profileReputation, { params: { id }, failure: loadFailed() });
      const count = answer?.knownByCount;
      return { knownByMe: answer?.knownByMe === true, knownByCount: typeof count === "number" && Number.isFinite(count) ? count : 0 };
    }),
    setPersonallyKnown: (id: string, known: boolean) => withId(id, () =>
      api<void>(known ? R.markKnown : R.unmarkKnown, { params: { id }, failure: t("profile_network.known_failed", "Couldn't save “personally known”") })),
    getProfileLinks: (id: string) => withId(id, async (): Promise<ProfileLinks> => {
      const answer = await api<{ status?: unknown; items?: unknown[] }>(R.profileLinks, { params: { id }, failure: loadFailed() });
      return { status: networkStatus(answer?.status), friends: listedProfiles(answer?.items) };
    }),
    getMyProfileLinks: async (): Promise<OwnLink[]> => {
      const answer = await api<{ items?: unknown[] }>(R.myLinks, { failure: loadFailed() });
      return (answer?.items ?? []).flatMap((item) => {
        const profile = oneProfile(item);
        return profile ? [{ ...profile, status: networkStatus((item as { status?: unknown }).status) }] : [];
      });
    },
    /** Asks for a friendship link, or accepts the one the other asked for. */
    requestProfileLink: (id: string) => withId(id, async () =>
      networkStatus((await api<{ status?: unknown }>(R.requestLink, { params: { id }, failure: linkFailed() }))?.status)),
    /** Withdraws, declines or ends the link; what the service answers does not matter. */
    removeProfileLink: (id: string) => withId(id, async (): Promise<NetworkStatus> => {
      await api<unknown>(R.removeLink, { params: { id }, failure: linkFailed() });
      return "none";
    }),
    getProfilePartner: (id: string) => withId(id, async () =>
      partnerState(await api(R.profilePartner, { params: { id }, failure: t("profile_network.partner_load_failed", "Couldn't load the partner") }))),
    getMyPartner: async () =>
      partnerState(await api(R.myPartner, { failure: t("profile_network.partner_load_failed", "Couldn't load the partner") })),
    requestPartner: (id: string) => withId(id, async () =>
      networkStatus((await api<{ status?: unknown }>(R.requestPartner, { params: { id }, failure: partnerFailed() }))?.status)),
    removePartner: (id: string) => withId(id, async (): Promise<NetworkStatus> => {
      await api<unknown>(R.removePartner, { params: { id }, failure: partnerFailed() });
      return "none";
    }),
    /** The insights the profile shows to others; null when it shows none. */
    getProfileInsights: (id: string) => withId(id, async (): Promise<Record<string, unknown> | null> => {
      try {
        return (await api<Record<string, unknown>>(R.profileInsights, { params: { id }, failure: t("common.try_again_failed", "That didn't work. Please try again.") })) ?? {};
      } catch (error) {
        if (error instanceof ApiProblem && error.code === "not_found") return null;
        throw error;
      }
    }),
  };
}

export type NetworkApi = ReturnType<typeof createNetworkApi>;
