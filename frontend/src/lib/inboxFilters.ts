import type { InboxFilters } from "../api/chatApi";

// The inbox filter record the member keeps in the settings table: what the
// service is asked for, and which stored rows the inbox shows.

export const INBOX_FILTERS_SETTING = "chatInboxFilters";

export const INBOX_FLAGS = ["unreadOnly", "favoritesOnly", "rightNowOnly", "onlineNowOnly", "verifiedOnly", "couplesOnly", "needsReplyOnly"] as const;
export const INBOX_TEXTS = ["distanceMeters", "ageMin", "ageMax", "activeFrom", "activeTo"] as const;
export const ROW_FILTERS = ["pinnedFilter", "archivedFilter", "hiddenFilter"] as const;
export const ROW_CHOICES = ["all", "hide", "only"] as const;
export type RowChoice = (typeof ROW_CHOICES)[number];

export type InboxFilterRecord = Record<(typeof INBOX_FLAGS)[number], boolean> & Record<(typeof INBOX_TEXTS)[number], string>
  & Record<(typeof ROW_FILTERS)[number], RowChoice> & { positions: number[]; genders: number[] };

export function defaultInboxFilters(): InboxFilterRecord {
  const flags = Object.fromEntries(INBOX_FLAGS.map((k) => [k, false])) as Record<(typeof INBOX_FLAGS)[number], boolean>;
  const texts = Object.fromEntries(INBOX_TEXTS.map((k) => [k, ""])) as Record<(typeof INBOX_TEXTS)[number], string>;
  return { ...flags, ...texts, positions: [], genders: [], pinnedFilter: "all", archivedFilter: "all", hiddenFilter: "hide" };
}

/** A stored record: fields of the right type are kept, the others take their defaults. */
export function readInboxFilters(value: unknown): InboxFilterRecord {
  const stored = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const out = defaultInboxFilters() as unknown as Record<string, unknown>;
  for (const [name, fallback] of Object.entries(out)) {
    const v = stored[name];
    if (typeof fallback === "boolean" && typeof v === "boolean") out[name] = v;
    else if (Array.isArray(fallback) && Array.isArray(v) && v.every((x) => typeof x === "number" && Number.isFinite(x))) out[name] = v;
    else if ((ROW_FILTERS as readonly string[]).includes(name)) {
      if ((ROW_CHOICES as readonly unknown[]).includes(v)) out[name] = v;
    } else if (typeof fallback === "string" && typeof v === "string") out[name] = v;
  }
  return out as unknown as InboxFilterRecord;
}

function numberOf(text: string): number | undefined {
  const trimmed = text.trim();
  const value = trimmed === "" ? NaN : Number(trimmed);
  return Number.isFinite(value) ? value : undefined;
}

/** What the service's conversation list is asked for. */
export function inboxQuery(record: InboxFilterRecord): InboxFilters {
  return {
    unread: record.unreadOnly, favorites: record.favoritesOnly, rightNow: record.rightNowOnly, online: record.onlineNowOnly,
    verified: record.verifiedOnly, couples: record.couplesOnly, needsReply: record.needsReplyOnly,
    pinned: record.pinnedFilter === "only",
    maxDistanceMeters: numberOf(record.distanceMeters), ageMin: numberOf(record.ageMin), ageMax: numberOf(record.ageMax),
    positions: record.positions.map(String), genders: record.genders.map(String),
    activeFromDate: record.activeFrom, activeBeforeDate: record.activeTo,
  };
}

const admits = (choice: RowChoice, marked: boolean) => choice === "all" || (choice === "only") === marked;

/** Whether the inbox shows a stored row with these marks. */
export function showsRow(record: InboxFilterRecord, row: { pinned: boolean; archived: boolean; hidden: boolean }): boolean {
  return admits(record.pinnedFilter, row.pinned) && admits(record.archivedFilter, row.archived) && admits(record.hiddenFilter, row.hidden);
}

/** Whether the service is asked for less than the whole list, so only its answer shows. */
export function narrowsList(record: InboxFilterRecord): boolean {
  return Object.values(inboxQuery(record)).some((v) => (Array.isArray(v) ? v.length > 0 : v !== undefined && v !== false && v !== ""));
}
