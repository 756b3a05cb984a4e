import { isShellPresent } from "../bridge";
import { remoteMediaUri, serviceImageUrl, type ImageSize } from "../lib/mediaUrl";
import { nativeLayer } from "../native/nativeLayer";
import { serverConfig } from "./serverConfig";

// The address a screen shows a service picture at: the media base's sized
// address, blurred for explicit pictures the member hides, through the media
// proxy inside the program.

/** The media base, else the service's origin; empty before the configuration is read. */
export function mediaOrigin(): string {
  const config = serverConfig.get();
  return config.mediaBase || config.apiBase.replace(/\/api\/v1\/?$/, "");
}

/** Whether the page shows remote media through the program's media proxy. */
export function mediaProxied(): boolean {
  return isShellPresent() && (window as { __QV_MEDIA_PROXY__?: unknown }).__QV_MEDIA_PROXY__ === true;
}

export function pictureUrl(hash: string | null | undefined, size: ImageSize): string | null {
  if (!hash) return null;
  const base = mediaOrigin();
  if (!base) return null;
  const url = nativeLayer().explicitMedia.blurUrl(serviceImageUrl(base, hash, size));
  return remoteMediaUri(url, "image", { proxied: mediaProxied(), mediaOrigin: base, gifHosts: [] });
}
