// Addresses of service pictures, and the media-proxy form the program's page
// shows remote media through.

/** A media hash: 32, 40 or 64 hexadecimal digits. */
export function isMediaHash(hash: unknown): hash is string {
  return typeof hash === "string" && /^(?:[0-9a-f]{32}|[0-9a-f]{40}|[0-9a-f]{64})$/i.test(hash);
}

export type ImageSize = "1024x1024" | "480x480" | "320x320" | "75x75";

/** The media base + "/images/profile/" (full size) or "/images/thumb/" + size + "/" + hash. */
export function serviceImageUrl(base: string, hash: string, size: ImageSize, blurred = false): string {
  const kind = size === "1024x1024" ? "profile" : "thumb";
  return `${base.replace(/\/+$/, "")}/images/${kind}/${size}/${encodeURIComponent(hash)}${blurred ? "?blur=1" : ""}`;
}

function base64Url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export interface ProxyRule {
  /** The page runs in the program, with the media proxy switched on. */
  proxied: boolean;
  /** The media base, else the API base. */
  mediaOrigin: string;
  gifHosts: readonly string[];
}

/** "qvmedia://localhost/" + "i" or "v" + the URL in base64url, for allowed URLs; others unchanged. */
export function remoteMediaUri(url: string, kind: "image" | "video", rule: ProxyRule): string {
  if (!rule.proxied) return url;
  let parsed: URL;
  let media: URL;
  try {
    parsed = new URL(url);
    media = new URL(rule.mediaOrigin);
  } catch {
    return url;
  }
  const allowed = parsed.origin === media.origin || (parsed.protocol === "https:" && rule.gifHosts.includes(parsed.hostname));
  return allowed ? `qvmedia://localhost/${kind === "image" ? "i" : "v"}${base64Url(url)}` : url;
}
