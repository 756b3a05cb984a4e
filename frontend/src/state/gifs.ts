import { readSetting, writeSetting } from "../data/settingsTable";
import { gifItemsFrom, RECENT_GIFS_MAX, RECENT_GIFS_SETTING, withRecent, type GifItem } from "../lib/gifs";
import { remoteMediaUri } from "../lib/mediaUrl";
import { gifHostsOf } from "../lib/outsideServices";
import { decodeRestResponse, utf8 } from "../lib/restResponse";
import { nativeBridge } from "../native/useNativeBridge";
import { mediaOrigin, mediaProxied } from "./pictures";
import { serverConfig } from "./serverConfig";

// The GIF service through the program's outside fetch, the member's recent
// GIFs, and the addresses GIF pictures are shown at.

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
const defaultCall: Call = (command, args) => nativeBridge().callMethod(command, args);

export async function fetchGifs(url: string, call: Call = defaultCall): Promise<GifItem[]> {
  const answer = decodeRestResponse(await call<unknown>("fetch_external", { url }));
  if (answer.status < 200 || answer.status > 299) throw new Error(`HTTP ${answer.status}`);
  return gifItemsFrom(JSON.parse(utf8(answer.body)));
}

/** A GIF picture through the media proxy inside the program. */
export function gifPictureUrl(url: string): string {
  return remoteMediaUri(url, "image", { proxied: mediaProxied(), mediaOrigin: mediaOrigin() || "https://invalid", gifHosts: gifHostsOf(serverConfig.get().outside) });
}

export async function recentGifs(): Promise<GifItem[]> {
  const list = await readSetting<unknown>(RECENT_GIFS_SETTING);
  return Array.isArray(list) ? list.filter((g): g is GifItem => typeof g?.id === "string" && typeof g?.urlPath === "string") : [];
}

export async function rememberGif(gif: GifItem): Promise<void> {
  await writeSetting(RECENT_GIFS_SETTING, withRecent(await recentGifs(), gif, RECENT_GIFS_MAX));
}
