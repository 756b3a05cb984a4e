// Account limits read from the entitlement list: the chat video length and
// the daily allowances of expiring media.

export const UNLIMITED = 2147483647;

export interface Entitlement {
  key: string;
  enabled?: boolean;
  limit?: number | null;
  remaining?: number | null;
  unlimited?: boolean;
}

export interface Allowance {
  total: number;
  available: number;
}

export type AllowanceKind = "pics" | "videos" | "albums";

export const ALLOWANCE_KEYS: Record<AllowanceKind, [enabled: string, quota: string]> = {
  pics: ["chat.expiringImages.enabled", "chat.expiringImages.perDay"],
  videos: ["chat.expiringVideos.enabled", "chat.expiringVideos.perDay"],
  albums: ["albums.expiringShares", "albums.expiringShares.perDay"],
};

export const CHAT_VIDEO_LENGTH_KEY = "chat.video.maxDurationMs";

export function readEntitlements(value: unknown): Entitlement[] {
  const items = (value as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? items.filter((i): i is Entitlement => typeof i === "object" && i !== null && typeof (i as Entitlement).key === "string") : [];
}

export function expiringAllowance(items: Entitlement[], kind: AllowanceKind): Allowance {
  const [enabledKey, quotaKey] = ALLOWANCE_KEYS[kind];
  const enabled = items.find((i) => i.key === enabledKey);
  if (!enabled || enabled.enabled !== true) return { total: 0, available: 0 };
  const quota = items.find((i) => i.key === quotaKey);
  if (!quota || quota.unlimited === true || typeof quota.limit !== "number" || typeof quota.remaining !== "number") {
    return { total: UNLIMITED, available: UNLIMITED };
  }
  return { total: quota.limit, available: Math.min(quota.limit, Math.max(0, quota.remaining)) };
}

export function isUnlimited(allowance: Allowance): boolean {
  return allowance.total >= UNLIMITED || allowance.available >= UNLIMITED;
}

export function isUsedUp(allowance: Allowance): boolean {
  return !isUnlimited(allowance) && allowance.available <= 0;
}

/** The chat video limit in ms: Infinity for none, null when the list does not say. */
export function chatVideoLimit(items: Entitlement[]): number | null {
  const item = items.find((i) => i.key === CHAT_VIDEO_LENGTH_KEY);
  if (!item) return null;
  if (item.unlimited === true || item.limit === null || item.limit === undefined) return Infinity;
  return item.limit > 0 ? item.limit : null;
}
