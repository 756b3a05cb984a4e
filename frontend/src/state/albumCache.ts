import { useSyncExternalStore } from "react";
import { albumStore, type AlbumCache } from "../data/albumStore";

const subscribe = (listener: () => void) => albumStore().subscribe(listener);

/** What the device knows of an album (cover, thumbnails, counts), updated as copies arrive. */
export function useAlbumCache(albumId: string | number | null): AlbumCache | null {
  const store = albumStore();
  const snapshot = () => (albumId === null ? null : store.cacheOf(String(albumId)));
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
