import { useEffect, useSyncExternalStore } from "react";
import { AvatarStore, type AvatarOptions } from "../data/avatarStore";
import { isMediaHash } from "../lib/mediaUrl";
import { serviceImageUrl, type ImageSize } from "../lib/mediaUrl";
import { nativeLayer } from "../native/nativeLayer";
import { mediaOrigin, pictureUrl } from "./pictures";

// The page's profile pictures from their local copies: one store for the
// page run, and the hook screens show a picture through.

let shared: AvatarStore | null = null;

export function avatarStore(): AvatarStore {
  return (shared ??= new AvatarStore(undefined, undefined, mediaOrigin, {
    mustBlur: (hash) => nativeLayer().explicitMedia.mustBlur(hash),
    blurUrl: (url) => nativeLayer().explicitMedia.blurUrl(url),
  }));
}

const subscribe = (listener: () => void) => avatarStore().subscribe(listener);

/** The service's full-size address of a picture, which makes its copy a full-size one. */
export function fullPictureSource(hash: string): string | null {
  const base = mediaOrigin();
  return base ? serviceImageUrl(base, hash, "1024x1024") : null;
}

/**
 * The address to show a profile picture at: its local copy when one was
 * kept, else the service's (a copy being made meanwhile). Full-size pictures
 * are kept apart from thumbnails.
 */
export function useProfilePicture(hash: string | null | undefined, size: ImageSize, options: Pick<AvatarOptions, "noCaching"> = {}): string | null {
  const store = avatarStore();
  const fallback = pictureUrl(hash, size);
  const sourceUrl = isMediaHash(hash) && size === "1024x1024" ? fullPictureSource(hash) : null;
  const key = isMediaHash(hash) ? store.keyOf(hash, sourceUrl) : null;
  // Caching starts from the effect, not from rendering.
  const snapshot = () => store.display(hash, fallback, { sourceUrl, noCaching: true });
  const shown = useSyncExternalStore(subscribe, snapshot, snapshot);
  useEffect(() => {
    if (isMediaHash(hash) && !options.noCaching) void store.cache(hash, sourceUrl);
  }, [key, options.noCaching]);
  return shown;
}

/** Keeps full-size copies of these pictures, e.g. of a profile about to be blocked. */
export function keepFullPictures(hashes: string[]): Promise<unknown> {
  return Promise.all(hashes.filter(isMediaHash).map((hash) => avatarStore().cache(hash, fullPictureSource(hash))));
}
