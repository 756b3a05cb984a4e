// Addresses of media through the program's media scheme: service media
// through the proxy, and local copies of chat media in the profile's media folder.

const MIME = /^[A-Za-z0-9.+-]+\/[A-Za-z0-9.+-]+$/;

export function base64url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function localMediaUri(kind: "image" | "video", folder: string, name: string, mimeType?: string | null): string {
  const type = mimeType && MIME.test(mimeType) ? `|${mimeType}` : "";
  return `qvmedia://localhost/${kind === "video" ? "m" : "l"}${base64url(`${folder}/${name}${type}`)}`;
}

declare global {
  interface Window {
    __QV_MEDIA_PROXY__?: boolean;
  }
}

/**
 * A service image or video through the media proxy when the shell offers it;
 * the proxy itself checks the address against the media hosts it serves.
 */
export function remoteMediaUri(url: string | null | undefined, kind: "image" | "video" = "image"): string | undefined {
  if (!url) return undefined;
  const proxied = typeof window !== "undefined" && window.__QV_MEDIA_PROXY__ === true;
  if (!proxied || !/^https?:\/\//.test(url)) return url;
  return `qvmedia://localhost/${kind === "video" ? "v" : "i"}${base64url(url)}`;
}

export type ServiceImageSize = "1024x1024" | "480x480" | "320x320" | "75x75";

/** A service picture by hash on the media host (the API host when there is no media base). */
export function serviceImageUrl(base: string, kind: "profile" | "thumb", size: ServiceImageSize, hash: string): string {
  return `${base.replace(/\/+$/, "")}/images/${kind}/${size}/${encodeURIComponent(hash)}`;
}
