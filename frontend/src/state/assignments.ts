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
