import { useEffect, useSyncExternalStore } from "react";
import type { MediaRequest } from "../data/mediaFiles";
import { mediaStore } from "../data/mediaStore";

/**
 * The local address of a media key as it becomes known, with whether a fetch
 * of it is still running. With a request the copy is made when there is none;
 * without, only a copy already stored is shown.
 */
export function useLocalMedia(key: string | null, request?: MediaRequest | null): { uri: string | null; pending: boolean } {
  const store = mediaStore();
  useSyncExternalStore(store.subscribe, store.revision);
  const url = request?.url ?? null;
  useEffect(() => {
    if (!key) return;
    if (request) void store.ensure(request);
    else void store.load(key);
    // The request is made anew on every render; its key and address are what matter.
  }, [key, url]);
  return { uri: key ? store.get(key)?.uri ?? null : null, pending: key ? store.isPending(key) : false };
}
