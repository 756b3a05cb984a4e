// Cache keys of the Now screens; every Now key starts with "rightnow", so
// dropping ["rightnow"] reloads all of them.

export const nowKeys = {
  feed: (geohash: string | null) => ["rightnow", "feed", geohash] as const,
  active: () => ["rightnow", "active-post"] as const,
  upcoming: () => ["rightnow", "upcoming"] as const,
  requests: () => ["rightnow", "requests"] as const,
  sent: () => ["rightnow", "requests", "sent"] as const,
  entitlements: () => ["entitlements", "rightnow"] as const,
  spots: (area: string | null) => ["cruising-spots", area] as const,
  cruisingPrefs: () => ["cruising-prefs"] as const,
  cruisingArrival: () => ["cruising-arrival"] as const,
};

export const errorText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);
