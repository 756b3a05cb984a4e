import { useQuery, type QueryClient } from "@tanstack/react-query";
import { readKey, removeKey } from "../lib/storage";
import { nativeLayer } from "../native/nativeLayer";
import { serviceApi } from "../native/useNativeBridge";
import { logger } from "../state/logger";
import type { AcceptedLegal, LegalVersions, MySettings, ServiceApi } from "./serviceApi";

// The page's service reads, each under its key of the query cache, so that
// the cache settings govern them and a reconnect or the end of maintenance
// refreshes what is shown. An empty answer is kept as an empty record (the
// cache holds no undefined). The session empties the cache when another
// member signs in, so keys without a member id never show the previous one's.

export const queryKeys = {
  config: () => ["config"] as const,
  me: (user: string) => ["me", user] as const,
  ownProfile: () => ["my-own-profile"] as const,
  settings: () => ["my-settings"] as const,
  legalInfo: () => ["legal-agreements-info"] as const,
  legalAccepted: (user: string) => ["legal-agreements-accepted", user] as const,
  accountWarnings: (user: string) => ["account-warnings", user] as const,
  inviter: (user: string) => ["my-inviter", user] as const,
  genders: () => ["managed-genders"] as const,
  pronouns: () => ["managed-pronouns"] as const,
  tagCategories: (user: string) => ["managed-tag-categories", user] as const,
};

/** The reference lists, from one catalogue answer, kept without expiry. */
export async function prefetchReferenceLists(client: QueryClient, user: string): Promise<void> {
  const catalogs = await client.fetchQuery({ queryKey: ["catalogs", user], queryFn: () => serviceApi().getCatalogs(), staleTime: Infinity });
  client.setQueryData(queryKeys.genders(), catalogs.genders ?? []);
  client.setQueryData(queryKeys.pronouns(), catalogs.pronouns ?? []);
  client.setQueryData(queryKeys.tagCategories(user), catalogs.tagCategories ?? []);
}

export function useConfigQuery() {
  return useQuery({ queryKey: queryKeys.config(), queryFn: async () => (await serviceApi().getConfig()) ?? {} });
}

export function useMeQuery(user: string | null, enabled = true) {
  return useQuery({ queryKey: queryKeys.me(user ?? ""), queryFn: async () => (await serviceApi().getMe()) ?? {}, enabled: enabled && user !== null });
}

export function useOwnProfileQuery(enabled = true) {
  return useQuery({ queryKey: queryKeys.ownProfile(), queryFn: async () => (await serviceApi().getOwnProfile()) ?? {}, enabled });
}

export const NSFW_PENDING_KEY = "qv-nsfw-pending";

/**
 * The member's settings. A choice about explicit media made before they were
 * read (during onboarding) goes to the service when it differs; either way
 * the local switch then follows the service.
 */
export async function loadMySettings(api: ServiceApi, explicit: { setShowFlag(show: boolean): void }): Promise<MySettings> {
  let settings = (await api.getMySettings()) ?? {};
  const pending = readKey(NSFW_PENDING_KEY);
  if (pending === "1" || pending === "0") {
    const wanted = pending === "1";
    if (settings.privacy?.showExplicitMedia !== wanted) {
      try {
        settings = (await api.updateMySettings({ privacy: { showExplicitMedia: wanted } })) ?? settings;
      } catch (error) {
        logger.warn("[settings] could not send the explicit-media choice", error);
      }
    }
    removeKey(NSFW_PENDING_KEY);
  }
  if (typeof settings.privacy?.showExplicitMedia === "boolean") explicit.setShowFlag(settings.privacy.showExplicitMedia);
  return settings;
}

export function useSettingsQuery(enabled = true) {
  return useQuery({ queryKey: queryKeys.settings(), queryFn: () => loadMySettings(serviceApi(), nativeLayer().explicitMedia), enabled });
}

export function useLegalInfoQuery(enabled = true) {
  return useQuery<LegalVersions>({ queryKey: queryKeys.legalInfo(), queryFn: () => serviceApi().getLegalAgreementsInfo(), enabled });
}

export function useLegalAcceptedQuery(user: string) {
  return useQuery<AcceptedLegal>({ queryKey: queryKeys.legalAccepted(user), queryFn: async () => (await serviceApi().getAcceptedLegalAgreements()) ?? {} });
}
