import { useQuery, type QueryClient } from "@tanstack/react-query";
import type { NetworkStatus, Reputation } from "../api/networkApi";
import { networkApi } from "../native/useNativeBridge";

// The profile network in the query cache: the reads of one profile and the
// member's own, and the changes with what each of them drops afterwards.

export const networkKeys = {
  reputation: (id: string) => ["profile-reputation", id] as const,
  links: (id: string) => ["profile-links", id] as const,
  myLinks: () => ["my-profile-links"] as const,
  partner: (id: string) => ["profile-partner", id] as const,
  myPartner: () => ["my-partner"] as const,
  insights: (id: string) => ["profile-insights", id] as const,
};

export const useReputationQuery = (id: string, enabled = true) =>
  useQuery({ queryKey: networkKeys.reputation(id), queryFn: () => networkApi().getProfileReputation(id), enabled });
export const useProfileLinksQuery = (id: string) =>
  useQuery({ queryKey: networkKeys.links(id), queryFn: () => networkApi().getProfileLinks(id) });
export const useMyLinksQuery = () =>
  useQuery({ queryKey: networkKeys.myLinks(), queryFn: () => networkApi().getMyProfileLinks() });
export const useProfilePartnerQuery = (id: string) =>
  useQuery({ queryKey: networkKeys.partner(id), queryFn: () => networkApi().getProfilePartner(id) });
export const useMyPartnerQuery = () =>
  useQuery({ queryKey: networkKeys.myPartner(), queryFn: () => networkApi().getMyPartner() });
export const useProfileInsightsQuery = (id: string) =>
  useQuery({ queryKey: networkKeys.insights(id), queryFn: () => networkApi().getProfileInsights(id) });

/**
 * Marks the profile as known personally or not: the cached reputation shows
 * the choice at once and takes it back when the service refuses; either way
 * the reputation is read again.
 */
export async function setPersonallyKnown(client: QueryClient, id: string, known: boolean): Promise<void> {
  const key = networkKeys.reputation(id);
  await client.cancelQueries({ queryKey: key });
  const before = client.getQueryData<Reputation>(key);
  if (before) client.setQueryData<Reputation>(key, { ...before, knownByMe: known });
  try {
    await networkApi().setPersonallyKnown(id, known);
  } catch (error) {
    client.setQueryData(key, before);
    throw error;
  } finally {
    void client.invalidateQueries({ queryKey: key });
  }
}

export type PairChange = "request" | "remove";

/** Asks for or accepts (request), or withdraws, declines or ends (remove) a friendship link. */
export async function changeLink(client: QueryClient, id: string, change: PairChange): Promise<NetworkStatus> {
  try {
    return change === "request" ? await networkApi().requestProfileLink(id) : await networkApi().removeProfileLink(id);
  } finally {
    for (const key of [["profile-links"], networkKeys.myLinks()]) void client.invalidateQueries({ queryKey: key });
  }
}

/** The same for a partnership; the own profile names the partner, so it goes too. */
export async function changePartner(client: QueryClient, id: string, change: PairChange): Promise<NetworkStatus> {
  try {
    return change === "request" ? await networkApi().requestPartner(id) : await networkApi().removePartner(id);
  } finally {
    for (const key of [["profile-partner"], networkKeys.myPartner(), ["my-own-profile"]]) void client.invalidateQueries({ queryKey: key });
  }
}
