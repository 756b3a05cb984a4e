import { mirroredTravelPlan, travelPlans, type MirroredTravelPlan } from "../api/profileApi";
import { SOCIAL_NETWORKS } from "../lib/profileEdit";

// The own profile as the mirror and backups keep it (the "update record"),
// made from the service's own-profile answer, and turned back into the
// service's patch when a backup is restored into another account.

export type UpdateRecord = Record<string, unknown> & {
  spotifySongIds?: string[];
  travelPlans?: MirroredTravelPlan[];
};

type Kind = "text" | "number" | "boolean" | "numbers" | "texts";

// Record field, where it lives in the service's profile, and its type.
const FIELDS: [string, string[], Kind][] = [
  ["displayName", ["displayName"], "text"],
  ["aboutMe", ["about"], "text"],
  ["age", ["age"], "number"],
  ["showAge", ["visibility", "showAge"], "boolean"],
  ["showPosition", ["visibility", "showPosition"], "boolean"],
  ["showTribes", ["visibility", "showTribes"], "boolean"],
  ["showOrientation", ["visibility", "showOrientation"], "boolean"],
  ["height", ["attributes", "heightCm"], "number"],
  ["weight", ["attributes", "weightGrams"], "number"],
  ["ethnicity", ["attributes", "ethnicity"], "number"],
  ["smoking", ["attributes", "smoking"], "number"],
  ["genitals", ["attributes", "genitals"], "number"],
  ["circumcised", ["attributes", "circumcised"], "number"],
  ["dickSize", ["attributes", "dickSize"], "number"],
  ["bodyType", ["attributes", "bodyType"], "number"],
  ["sexualPosition", ["attributes", "sexualPosition"], "number"],
  ["tribes", ["attributes", "tribes"], "numbers"],
  ["tribesImInto", ["attributes", "tribesInto"], "numbers"],
  ["relationshipStatus", ["attributes", "relationshipStatus"], "number"],
  ["lookingFor", ["attributes", "lookingFor"], "numbers"],
  ["orientations", ["attributes", "orientations"], "numbers"],
  ["interestedInGenders", ["attributes", "interestedIn", "genders"], "numbers"],
  ["interestedInCouples", ["attributes", "interestedIn", "couples"], "boolean"],
  ["meetAt", ["attributes", "meetAt"], "numbers"],
  ["nsfw", ["attributes", "acceptsNsfw"], "number"],
  ["genders", ["attributes", "genders"], "numbers"],
  ["pronouns", ["attributes", "pronouns"], "numbers"],
  ["hivStatus", ["attributes", "hivStatus"], "number"],
  ["lastTestedDate", ["attributes", "lastTestedAt"], "text"],
  ["sexualHealth", ["attributes", "sexualHealth"], "numbers"],
  ["vaccines", ["attributes", "vaccines"], "numbers"],
  ["profileTags", ["attributes", "tags"], "texts"],
];

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function fits(value: unknown, kind: Kind): boolean {
  switch (kind) {
    case "text": return typeof value === "string" || value === null;
    case "number": return (typeof value === "number" && Number.isFinite(value)) || value === null;
    case "boolean": return typeof value === "boolean";
    case "numbers": return Array.isArray(value) && value.every((v) => typeof v === "number" && Number.isFinite(v));
    case "texts": return Array.isArray(value) && value.every((v) => typeof v === "string");
  }
}

function at(source: Record<string, unknown>, path: string[]): unknown {
  let value: unknown = source;
  for (const key of path) {
    if (!isObject(value)) return undefined;
    value = value[key];
  }
  return value;
}

function put(target: Record<string, unknown>, path: string[], value: unknown): void {
  let node = target;
  for (const key of path.slice(0, -1)) {
    if (!isObject(node[key])) node[key] = {};
    node = node[key] as Record<string, unknown>;
  }
  node[path[path.length - 1]] = value;
}

/** The update record of the service's own profile, with its song ids and travel plans when known. */
export function updateRecordOf(profile: Record<string, unknown>, extra: { songIds?: unknown; travelPlans?: unknown } = {}): UpdateRecord {
  const record: UpdateRecord = {};
  for (const [field, path, kind] of FIELDS) {
    const value = at(profile, path);
    if (value !== undefined && fits(value, kind)) record[field] = value;
  }
  const social = isObject(profile.social) ? profile.social : {};
  const networks: Record<string, { userId: string }> = {};
  for (const network of SOCIAL_NETWORKS) {
    if (typeof social[network] === "string" && social[network] !== "") networks[network] = { userId: social[network] as string };
  }
  if (Object.keys(networks).length > 0) record.socialNetworks = networks;
  const songs = extra.songIds ?? profile.songIds;
  if (Array.isArray(songs)) record.spotifySongIds = songs.filter((s): s is string => typeof s === "string");
  const plans = extra.travelPlans ?? profile.travelPlans;
  if (Array.isArray(plans)) record.travelPlans = travelPlans(plans).map(mirroredTravelPlan);
  return record;
}

/** The service's patch for a restored record: only the fields it has, each with its type checked. */
export function profilePatchOf(record: Record<string, unknown>): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  for (const [field, path, kind] of FIELDS) {
    if (field in record && fits(record[field], kind)) put(patch, path, record[field]);
  }
  if (isObject(record.socialNetworks)) {
    for (const network of SOCIAL_NETWORKS) {
      const entry = record.socialNetworks[network];
      if (isObject(entry) && typeof entry.userId === "string") put(patch, ["social", network], entry.userId.trim() || null);
    }
  }
  return patch;
}

/** The first 5 song ids of a record, when it has a list. */
export function restoredSongIds(record: Record<string, unknown>): string[] | null {
  if (!Array.isArray(record.spotifySongIds)) return null;
  return record.spotifySongIds.filter((s): s is string => typeof s === "string").slice(0, 5);
}

/** The record's trips that have not ended by `now`. */
export function upcomingTrips(record: Record<string, unknown>, now: number): MirroredTravelPlan[] {
  if (!Array.isArray(record.travelPlans)) return [];
  return record.travelPlans.filter((p): p is MirroredTravelPlan =>
    isObject(p) && typeof p.geohash === "string" && typeof p.startDate === "string" && typeof p.endDate === "string" &&
    !(Date.parse(p.endDate) < now));
}

export const sameTrip = (a: MirroredTravelPlan, b: MirroredTravelPlan) =>
  a.geohash === b.geohash && a.startDate === b.startDate && a.endDate === b.endDate;

const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/**
 * Whether restoring the record would change nothing: every field it has
 * equals the current profile's, its songs equal the current ones and each
 * trip still to come is already there.
 */
export function changesNothing(record: Record<string, unknown>, current: UpdateRecord, now: number): boolean {
  const currentPatch = profilePatchOf(current);
  const patch = profilePatchOf(record);
  for (const [, path] of FIELDS) {
    const value = at(patch, path);
    if (value !== undefined && !same(value, at(currentPatch, path))) return false;
  }
  for (const network of SOCIAL_NETWORKS) {
    const value = at(patch, ["social", network]);
    if (value !== undefined && !same(value, at(currentPatch, ["social", network]))) return false;
  }
  const songs = restoredSongIds(record);
  if (songs !== null && !same(songs, (current.spotifySongIds ?? []).slice(0, 5))) return false;
  const trips = current.travelPlans ?? [];
  return upcomingTrips(record, now).every((trip) => trips.some((t) => sameTrip(t, trip)));
}
