import { keepPreviousData, QueryClient, type QueryKey } from "@tanstack/react-query";

// Cache settings of service reads: the defaults, and the keys that differ.

const SECOND = 1_000;
const MINUTE = 60 * SECOND;
export const NEVER = Infinity;

export const QUERY_DEFAULTS = {
  staleTime: 0,
  gcTime: 300 * SECOND,
  retry: 1,
  refetchOnWindowFocus: false,
  networkMode: "offlineFirst",
} as const;

export interface QuerySettings {
  staleTime: number;
  gcTime?: number;
  refetchInterval?: number;
  retry?: number | false;
  refetchOnWindowFocus?: boolean;
  keepPreviousData?: boolean;
}

/** Settings by the leading part of the key; the rest of a key names its instance. */
export const QUERY_SETTINGS: ReadonlyArray<{ key: QueryKey; settings: QuerySettings }> = [
  { key: ["interest", "list"], settings: { staleTime: 300 * SECOND, refetchOnWindowFocus: true } },
  { key: ["my-own-profile"], settings: { staleTime: 5 * MINUTE } },
  { key: ["my-settings"], settings: { staleTime: 5 * MINUTE } },
  { key: ["blocked-profile-ids"], settings: { staleTime: 10 * MINUTE } },
  { key: ["managed-genders"], settings: { staleTime: NEVER } },
  { key: ["managed-pronouns"], settings: { staleTime: NEVER } },
  { key: ["managed-tag-categories"], settings: { staleTime: NEVER } },
  { key: ["travel-plans"], settings: { staleTime: 5 * MINUTE } },
  { key: ["spotify-favorites"], settings: { staleTime: 30 * MINUTE, retry: 1 } },
  { key: ["profile-reputation"], settings: { staleTime: 5 * MINUTE, retry: 1 } },
  { key: ["profile-links"], settings: { staleTime: 5 * MINUTE, retry: 1 } },
  { key: ["my-profile-links"], settings: { staleTime: 60 * SECOND, retry: 1 } },
  { key: ["profile-partner"], settings: { staleTime: 60 * SECOND, retry: 1 } },
  { key: ["my-partner"], settings: { staleTime: 60 * SECOND, retry: 1 } },
  { key: ["photo-verification"], settings: { staleTime: 60 * SECOND, refetchOnWindowFocus: true } },
  { key: ["account-warnings"], settings: { staleTime: NEVER, gcTime: NEVER, retry: false } },
  { key: ["own-insights"], settings: { staleTime: 300 * SECOND } },
  { key: ["profile-insights"], settings: { staleTime: 600 * SECOND, retry: false } },
  { key: ["legal-agreements-info"], settings: { staleTime: NEVER, gcTime: NEVER } },
  { key: ["legal-document"], settings: { staleTime: 5 * MINUTE } },
  { key: ["legal-agreements-accepted"], settings: { staleTime: NEVER, gcTime: NEVER } },
  { key: ["my-inviter"], settings: { staleTime: 0, gcTime: 0, retry: 1 } },
  { key: ["own-map-position"], settings: { staleTime: 60 * SECOND, retry: 1 } },
  { key: ["entitlements"], settings: { staleTime: 600 * SECOND } },
  { key: ["chat-video-max-ms"], settings: { staleTime: 300 * SECOND } },
  { key: ["expiring-allowance"], settings: { staleTime: 300 * SECOND, retry: 1 } },
  { key: ["cruising-prefs"], settings: { staleTime: 5 * MINUTE, retry: 1 } },
  { key: ["cruising-spots"], settings: { staleTime: 30 * SECOND, refetchInterval: 60 * SECOND, keepPreviousData: true, retry: 1 } },
  { key: ["cruising-spot"], settings: { staleTime: 15 * SECOND, refetchInterval: 30 * SECOND, retry: 1 } },
  { key: ["rightnow", "feed"], settings: { staleTime: 2 * MINUTE, refetchInterval: 2 * MINUTE, refetchOnWindowFocus: true } },
  { key: ["rightnow", "requests", "sent"], settings: { staleTime: 30 * SECOND, refetchInterval: 30 * SECOND, refetchOnWindowFocus: true } },
  { key: ["rightnow", "requests", "inbox"], settings: { staleTime: 10 * SECOND, refetchInterval: 30 * SECOND, retry: 1 } },
  { key: ["rightnow", "upcoming"], settings: { staleTime: 30 * SECOND, refetchOnWindowFocus: true, retry: 1 } },
  { key: ["rightnow", "active-post"], settings: { staleTime: 30 * SECOND, refetchInterval: 60 * SECOND, refetchOnWindowFocus: true, retry: 1 } },
  { key: ["rightnow", "group"], settings: { staleTime: 10 * SECOND, refetchInterval: 30 * SECOND, retry: 1 } },
  { key: ["explore-places"], settings: { staleTime: NEVER, gcTime: NEVER, retry: 1 } },
  { key: ["explore-heatmap"], settings: { staleTime: 10 * MINUTE, retry: false } },
  { key: ["ad-consent"], settings: { staleTime: NEVER } },
  { key: ["grid-ad"], settings: { staleTime: 10 * MINUTE, gcTime: 10 * MINUTE, retry: false } },
  { key: ["prep-doses"], settings: { staleTime: 60 * SECOND } },
  { key: ["sexual-health-encounters"], settings: { staleTime: 60 * SECOND } },
  { key: ["video-call-remaining-seconds"], settings: { staleTime: NEVER, gcTime: NEVER } },
  { key: ["sticker-packs"], settings: { staleTime: 30 * MINUTE, retry: 1 } },
  { key: ["data-export"], settings: { staleTime: 30 * SECOND, refetchOnWindowFocus: true } },
];

/** The settings of the longest matching entry, or null for the defaults. */
export function settingsFor(key: QueryKey): QuerySettings | null {
  let best: { key: QueryKey; settings: QuerySettings } | null = null;
  for (const entry of QUERY_SETTINGS) {
    const matches = entry.key.every((part, i) => key[i] === part);
    if (matches && (!best || entry.key.length > best.key.length)) best = entry;
  }
  return best?.settings ?? null;
}

/** Data export polls every 5 s while its state is "pending". */
export function dataExportInterval(data: unknown): number | false {
  return (data as { state?: string } | undefined)?.state === "pending" ? 5 * SECOND : false;
}

export function createQueryClient(): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: { ...QUERY_DEFAULTS },
      mutations: { networkMode: "always" },
    },
  });
  for (const { key, settings } of QUERY_SETTINGS) {
    const { keepPreviousData: keep, ...options } = settings;
    client.setQueryDefaults(key, {
      ...options,
      ...(keep ? { placeholderData: keepPreviousData } : {}),
      ...(key[0] === "data-export" ? { refetchInterval: (q: { state: { data: unknown } }) => dataExportInterval(q.state.data) } : {}),
    });
  }
  return client;
}
