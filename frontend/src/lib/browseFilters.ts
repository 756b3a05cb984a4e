import type { QueryValue } from "./route";

// The browse filter record (kept per profile as "browseFilters", version 2)
// and its translation into the query of the nearby-profiles request.

export const SORTS = ["distance", "age-asc", "age-desc", "popular", "recent"] as const;
export type SortBy = (typeof SORTS)[number];

const FLAG_KEYS = {
  onlineOnly: "online",
  hasAlbum: "hasAlbum",
  photoOnly: "hasPhoto",
  faceOnly: "hasFace",
  verifiedOnly: "verified",
  notRecentlyChatted: "notRecentlyChatted",
  fresh: "fresh",
  rightNow: "rightNow",
  hosting: "hosting",
  favorites: "favorites",
  hot: "popular",
  hasNsfwPhotos: "hasExplicitPhotos",
  isVisiting: "visiting",
  matchesMe: "matchesMe",
  couples: "couples",
} as const;
type FlagName = keyof typeof FLAG_KEYS;

const TEXT_FIELDS = ["ageMin", "ageMax", "heightCmMin", "heightCmMax", "weightGramsMin", "weightGramsMax", "maxDistanceMeters", "nicknameFilter"] as const;
type TextName = (typeof TEXT_FIELDS)[number];

// Record name -> query key.
const LIST_KEYS = {
  genders: "genders",
  tribes: "tribes",
  tribesImInto: "tribesInto",
  lookingFor: "lookingFor",
  relationshipStatuses: "relationshipStatuses",
  bodyTypes: "bodyTypes",
  sexualPositions: "sexualPositions",
  meetAt: "meetAt",
  nsfwPics: "acceptsNsfw",
  ethnicities: "ethnicities",
  sexualHealth: "sexualHealth",
  vaccines: "vaccines",
  smoking: "smoking",
  genitals: "genitals",
  circumcised: "circumcised",
  dickSize: "dickSize",
  orientations: "orientations",
} as const;
type ListName = keyof typeof LIST_KEYS | "interestedIn";

export type BrowseFilters = Record<FlagName, boolean> & Record<TextName, string> & Record<ListName, number[]> & {
  tags: string[];
  authenticityMin: number;
};

export interface BrowseFilterRecord {
  version: 2;
  sortBy: SortBy;
  browseFilters: BrowseFilters;
}

/** The "interested in" choice that stands for couples rather than a gender. */
export const COUPLES_CHOICE = 100000;
export const NAME_FILTER_LIMIT = 50;
export const NAME_SEARCH_DELAY_MS = 350;

export function defaultBrowseFilters(): BrowseFilters {
  const flags = Object.fromEntries(Object.keys(FLAG_KEYS).map((k) => [k, false])) as Record<FlagName, boolean>;
  const texts = Object.fromEntries(TEXT_FIELDS.map((k) => [k, ""])) as Record<TextName, string>;
  const lists = Object.fromEntries([...Object.keys(LIST_KEYS), "interestedIn"].map((k) => [k, []])) as unknown as Record<ListName, number[]>;
  return { ...flags, ...texts, ...lists, tags: [], authenticityMin: 0 };
}

/** Reads a stored record: each field only when it has the right type, else its default. */
export function readBrowseFilterRecord(value: unknown): BrowseFilterRecord {
  const stored = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const sort = stored.sortBy === "default" ? "distance" : stored.sortBy;
  const sortBy = SORTS.includes(sort as SortBy) ? (sort as SortBy) : "distance";
  const given = (stored.browseFilters && typeof stored.browseFilters === "object" ? stored.browseFilters : {}) as Record<string, unknown>;
  const filters = defaultBrowseFilters();
  const out = filters as unknown as Record<string, unknown>;
  for (const [name, fallback] of Object.entries(filters)) {
    const v = given[name];
    if (typeof fallback === "boolean" && typeof v === "boolean") out[name] = v;
    else if (typeof fallback === "string" && typeof v === "string") out[name] = v;
    else if (name === "tags" && Array.isArray(v) && v.every((x) => typeof x === "string")) out[name] = v;
    else if (Array.isArray(fallback) && name !== "tags" && Array.isArray(v) && v.every((x) => typeof x === "number")) out[name] = v;
    else if (name === "authenticityMin" && Number.isInteger(v) && (v as number) >= 0 && (v as number) <= 5) out[name] = v;
  }
  return { version: 2, sortBy, browseFilters: filters };
}

function numberOf(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

function numberList(values: number[]): string | undefined {
  const unique = [...new Set(values.filter((v) => typeof v === "number" && Number.isFinite(v)))];
  return unique.length > 0 ? unique.join(",") : undefined;
}

/** The name filter as sent: all-digit texts are not names. */
export function nameQuery(text: string): string | undefined {
  const trimmed = text.trim();
  if (trimmed === "" || /^\d+$/.test(trimmed)) return undefined;
  return trimmed.slice(0, NAME_FILTER_LIMIT);
}

/** The query keys of a filter record; `seenWithinHours` comes from the "offline profiles" setting (Behavior settings). */
export function browseQuery(filters: BrowseFilters, offlineProfilesHours = "default"): Record<string, QueryValue> {
  const query: Record<string, QueryValue> = {};
  for (const [name, key] of Object.entries(FLAG_KEYS)) if (filters[name as FlagName]) query[key] = true;
  for (const name of ["ageMin", "ageMax"] as const) {
    const value = numberOf(filters[name]);
    if (value !== null && value >= 18) query[name] = value;
  }
  for (const name of ["heightCmMin", "heightCmMax", "weightGramsMin", "weightGramsMax"] as const) {
    const value = numberOf(filters[name]);
    if (value !== null) query[name] = value;
  }
  const distance = numberOf(filters.maxDistanceMeters);
  if (distance !== null && distance > 0) query.maxDistanceMeters = distance;
  for (const [name, key] of Object.entries(LIST_KEYS)) query[key] = numberList(filters[name as keyof typeof LIST_KEYS]);
  const interested = filters.interestedIn.filter((v) => v !== COUPLES_CHOICE);
  query.interestedInGenders = numberList(interested);
  if (filters.interestedIn.includes(COUPLES_CHOICE)) query.interestedInCouples = true;
  const tags = [...new Set(filters.tags.map((t) => t.trim()).filter(Boolean))];
  if (tags.length > 0) query.tags = tags.join(",");
  if (filters.authenticityMin >= 1 && filters.authenticityMin <= 5) query.authenticityMin = filters.authenticityMin;
  query.name = nameQuery(filters.nicknameFilter);
  if (offlineProfilesHours !== "default") query.seenWithinHours = offlineProfilesHours;
  for (const key of Object.keys(query)) if (query[key] === undefined) delete query[key];
  return query;
}

/** The flags the filter sheet offers, with their record names. */
export const FILTER_FLAGS = Object.keys(FLAG_KEYS) as FlagName[];
