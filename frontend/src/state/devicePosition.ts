import { isShellPresent } from "../bridge";
import { outsideGet, type OutsideGet } from "../native/outsideFetch";
import { serverConfig } from "./serverConfig";

// The device's position: the web view's geolocation, else (inside the
// program) the IP-based estimate. Precise means within 1,000 m; above
// 10,000 m a position is too rough to use.

export interface DevicePosition {
  lat: number;
  lon: number;
  isPrecise: boolean;
  accuracyMeters: number;
}

export const PRECISE_METERS = 1_000;
export const TOO_ROUGH_METERS = 10_000;
const IP_ACCURACY_METERS = 50_000;
const OPTIONS: PositionOptions = { enableHighAccuracy: true, timeout: 12_000, maximumAge: 20_000 };

export type PositionErrorKind = "denied" | "timeout" | "network" | "unknown";

export class PositionError extends Error {
  constructor(readonly kind: PositionErrorKind, message: string) {
    super(message);
  }
}

export function tooRough(position: DevicePosition): boolean {
  return position.accuracyMeters > TOO_ROUGH_METERS;
}

/** The accuracy as whole kilometres, at least 1. */
export function accuracyKm(position: DevicePosition): number {
  return Math.max(1, Math.round(position.accuracyMeters / 1000));
}

/** The web view's geolocation; errors by kind (position unavailable counts as a network error). */
export function webViewPosition(options: PositionOptions = OPTIONS): Promise<DevicePosition> {
  return new Promise((resolve, reject) => {
    if (!("geolocation" in navigator)) {
      reject(new PositionError("unknown", "no geolocation"));
      return;
    }
    navigator.geolocation.getCurrentPosition(
      (p) => resolve({ lat: p.coords.latitude, lon: p.coords.longitude, accuracyMeters: p.coords.accuracy, isPrecise: p.coords.accuracy <= PRECISE_METERS }),
      (e) => reject(new PositionError(e.code === 1 ? "denied" : e.code === 3 ? "timeout" : e.code === 2 ? "network" : "unknown", e.message)),
      options,
    );
  });
}

export async function ipEstimate(get: OutsideGet = outsideGet, base = serverConfig.get().outside.ipGeolocation): Promise<DevicePosition> {
  const answer = await get(`${base}/json/`, {});
  if (answer.status < 200 || answer.status >= 300) throw new Error("IP-based location lookup failed");
  const { latitude, longitude } = (answer.json() ?? {}) as { latitude?: unknown; longitude?: unknown };
  if (typeof latitude !== "number" || typeof longitude !== "number") throw new Error("IP-based location lookup failed");
  return { lat: latitude, lon: longitude, isPrecise: false, accuracyMeters: IP_ACCURACY_METERS };
}

/** The web view's position, else inside the program the IP estimate; a failing estimate reports the first error's kind. */
export async function devicePosition(): Promise<DevicePosition> {
  try {
    return await webViewPosition();
  } catch (error) {
    if (!isShellPresent()) throw error;
    try {
      return await ipEstimate();
    } catch {
      throw error instanceof PositionError ? error : new PositionError("unknown", String(error));
    }
  }
}
