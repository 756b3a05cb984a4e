import { useSyncExternalStore } from "react";
import { nativeLayer } from "../native/nativeLayer";

export function useOffline(): boolean {
  const c = nativeLayer().connectivity;
  return useSyncExternalStore((l) => c.subscribe(l), () => c.isOffline());
}

export function useMaintenance() {
  const m = nativeLayer().maintenance;
  return useSyncExternalStore((l) => m.subscribe(l), () => m.forDisplay());
}

export function useOutdatedClient() {
  const o = nativeLayer().outdatedClient;
  return useSyncExternalStore((l) => o.subscribe(l), () => o.current());
}

export function useMediaQuery(query: string): boolean {
  return useSyncExternalStore(
    (listener) => {
      const list = matchMedia(query);
      list.addEventListener("change", listener);
      return () => list.removeEventListener("change", listener);
    },
    () => matchMedia(query).matches,
  );
}
