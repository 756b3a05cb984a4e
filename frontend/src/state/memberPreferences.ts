import { readSetting, writeSetting } from "../data/settingsTable";
import type { PageDatabases } from "../data/profileDb";
import { LOCATION_FIELDS, RIGHT_NOW_FIELDS, type Preferences } from "../lib/preferences";
import { logger } from "./logger";

// The member's location and running Right Now post belong to the member, not
// the device: they live in the member's settings records and come back when
// that member's settings are ready.

export const LOCATION_RECORD = "locationPreferences";
export const RIGHT_NOW_RECORD = "rightNowPreferences";

type LocationFields = Pick<Preferences, (typeof LOCATION_FIELDS)[number]>;
type RightNowFields = Pick<Preferences, (typeof RIGHT_NOW_FIELDS)[number]>;

export const NO_RIGHT_NOW: RightNowFields = { activeRightNowId: null, activeRightNowExpiresAt: null, activeRightNowHidden: false };

const pick = <K extends keyof Preferences>(p: Preferences, keys: readonly K[]) =>
  Object.fromEntries(keys.map((k) => [k, p[k]])) as Pick<Preferences, K>;

/** Writes the record of each group the update touched. */
export async function saveMemberGroups(update: Partial<Preferences>, next: Preferences, dbs?: PageDatabases): Promise<void> {
  const touched = (keys: readonly string[]) => keys.some((k) => k in update);
  try {
    if (touched(LOCATION_FIELDS)) await writeSetting(LOCATION_RECORD, pick(next, LOCATION_FIELDS), dbs);
    if (touched(RIGHT_NOW_FIELDS)) await writeSetting(RIGHT_NOW_RECORD, pick(next, RIGHT_NOW_FIELDS), dbs);
  } catch (error) {
    logger.warn("[preferences] could not store the member's location or Right Now state", error);
  }
}

function locationFrom(value: unknown): Partial<LocationFields> {
  if (typeof value !== "object" || value === null) return {};
  const r = value as Record<string, unknown>;
  return {
    geohash: typeof r.geohash === "string" ? r.geohash : null,
    locationName: typeof r.locationName === "string" ? r.locationName : null,
    useAutoLocation: r.useAutoLocation === true,
  };
}

function rightNowFrom(value: unknown): Partial<RightNowFields> {
  if (typeof value !== "object" || value === null) return {};
  const r = value as Record<string, unknown>;
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  const id = num(r.activeRightNowId);
  const expiresAt = num(r.activeRightNowExpiresAt);
  // Both or neither.
  return id !== null && expiresAt !== null
    ? { activeRightNowId: id, activeRightNowExpiresAt: expiresAt, activeRightNowHidden: r.activeRightNowHidden === true }
    : { ...NO_RIGHT_NOW, activeRightNowHidden: r.activeRightNowHidden === true };
}

/**
 * The member's stored groups. An older page kept the Right Now post in the
 * device's preferences (`legacy`); without a record of its own it moves over.
 */
export async function loadMemberGroups(
  legacy: { activeRightNowId?: unknown; activeRightNowExpiresAt?: unknown } | null, dbs?: PageDatabases,
): Promise<{ fields: Partial<Preferences>; movedLegacy: boolean }> {
  const [location, rightNow] = await Promise.all([readSetting(LOCATION_RECORD, dbs), readSetting(RIGHT_NOW_RECORD, dbs)]);
  let movedLegacy = false;
  let rightNowFields = rightNowFrom(rightNow);
  if (rightNow === null && legacy && (legacy.activeRightNowId != null || legacy.activeRightNowExpiresAt != null)) {
    rightNowFields = rightNowFrom(legacy);
    await writeSetting(RIGHT_NOW_RECORD, { ...NO_RIGHT_NOW, ...rightNowFields }, dbs);
    movedLegacy = true;
  }
  return { fields: { ...locationFrom(location), ...rightNowFields }, movedLegacy };
}
