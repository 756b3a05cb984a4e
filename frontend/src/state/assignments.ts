import { useSyncExternalStore } from "react";
import { FeatureAssignments, fromAccount, fromList } from "../api/featureAssignments";
import { serviceApi } from "../native/useNativeBridge";
import { privacySync } from "./privacySync";

let shared: FeatureAssignments | null = null;

export function featureAssignments(): FeatureAssignments {
  if (!shared) {
    shared = new FeatureAssignments({
      account: async () => fromAccount(await serviceApi().getMe()),
      // The member's place stays with the page while incognito.
      flags: async (geohash) => fromList((await serviceApi().getFlags(privacySync().record.get().incognitoMode ? undefined : geohash))?.items),
      public: async () => fromList((await serviceApi().getConfig())?.flags),
    });
  }
  return shared;
}

export function useAssignmentOn(key: string): boolean {
  const a = featureAssignments();
  return useSyncExternalStore((l) => a.subscribe(l), () => a.isOn(key));
}

/** The value a switch is assigned, else null. */
export function useAssignmentValue(key: string): string | null {
  const a = featureAssignments();
  return useSyncExternalStore((l) => a.subscribe(l), () => a.get(key)?.value ?? null);
}

/** Which browse views the "browse-views" switch allows: "grid", "map", or both for any other value. */
export function browseViews(value: string | null): "grid" | "map" | "both" {
  const view = value?.toLowerCase();
  return view === "grid" || view === "map" ? view : "both";
}

/** The payload of a switch that is on, else null. */
export function useAssignmentPayload(key: string): Record<string, unknown> | null {
  const a = featureAssignments();
  return useSyncExternalStore((l) => a.subscribe(l), () => (a.isOn(key) ? a.get(key)?.payload ?? null : null));
}

/** How long after sending a message may be edited, from the "chat-message-edit" switch; null for no limit. */
export function editWindowMinutes(payload: Record<string, unknown> | null): number | null {
  const minutes = payload?.maxAgeMinutes;
  return typeof minutes === "number" && Number.isFinite(minutes) && minutes >= 0 ? minutes : null;
}

export function withinEditWindow(sentAt: number, now: number, windowMinutes: number | null): boolean {
  return windowMinutes === null || now - sentAt <= windowMinutes * 60_000;
}
