import { encodeGeohash } from "../lib/geohash";
import { PositionError, TOO_ROUGH_METERS, type DevicePosition } from "./devicePosition";
import { logger } from "./logger";

// Automatic location on the browse grid: the device's position, asked for
// once per run, on every manual refresh and every 5 minutes while the grid
// shows; a position rougher than 10 km is not applied.

export const AUTO_REFRESH_MS = 300_000;
const FIRST: PositionOptions = { enableHighAccuracy: true, timeout: 15_000, maximumAge: 10_000 };
const FALLBACK: PositionOptions = { enableHighAccuracy: false, timeout: 10_000, maximumAge: 60_000 };

export type Locate = (options: PositionOptions) => Promise<DevicePosition>;

export type AutoOutcome =
  | { kind: "applied"; geohash: string; position: DevicePosition }
  | { kind: "too-rough"; km: number }
  | { kind: "failed" };

/** Whether a position may become the member's location. */
export function usable(position: DevicePosition): boolean {
  return position.accuracyMeters <= TOO_ROUGH_METERS;
}

function retryable(error: unknown): boolean {
  return error instanceof PositionError && (error.kind === "timeout" || error.kind === "network");
}

/** One automatic update: the precise ask, once more without precision after a time-out or an unavailable position. */
export async function autoLocate(locate: Locate): Promise<AutoOutcome> {
  let position: DevicePosition;
  try {
    position = await locate(FIRST);
  } catch (error) {
    if (!retryable(error)) {
      logger.warn("[grid] auto-location failed", error);
      return { kind: "failed" };
    }
    try {
      position = await locate(FALLBACK);
      logger.info("[grid] auto-location updated (fallback)");
    } catch (second) {
      logger.warn("[grid] auto-location fallback failed", second);
      return { kind: "failed" };
    }
  }
  if (!usable(position)) return { kind: "too-rough", km: Math.max(1, Math.round(position.accuracyMeters / 1000)) };
  logger.info("[grid] auto-location updated");
  return { kind: "applied", geohash: encodeGeohash(position.lat, position.lon), position };
}
