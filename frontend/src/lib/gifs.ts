// GIF search without I/O: the GIF service's request addresses, how its items
// map onto what a chat sends, and the recent lists.

export interface GifItem {
  id: string;
  previewUrl: string;
  previewWebpUrl: string | null;
  urlPath: string;
  stillPath: string;
  previewPath: string;
  width: number;
  height: number;
}

export interface StickerRecord {
  id: string;
  [field: string]: unknown;
}

export const RECENT_GIFS_SETTING = "recentGifs";
export const RECENT_STICKERS_SETTING = "recentStickers";
export const RECENT_GIFS_MAX = 20;
export const RECENT_STICKERS_MAX = 24;
export const GIF_LIMIT = 50;

/** Form encoding of a query value, with ! ' ( ) ~ escaped as well. */
export function encodeGifQuery(text: string): string {
  return encodeURIComponent(text).replace(/[!'()~]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

export function gifTrendingUrl(base: string, key: string): string {
  return `${base}/v1/gifs/trending?limit=${GIF_LIMIT}&rating=r&api_key=${encodeGifQuery(key)}`;
}

/** The query keys in the service's fixed order. */
export function gifSearchUrl(base: string, key: string, query: string, language: string | null | undefined): string {
  const lang = (language ?? "").split("-")[0].toLowerCase() || "en";
  return `${base}/v1/gifs/search?limit=${GIF_LIMIT}&rating=r&q=${encodeGifQuery(query)}&offset=0&api_key=${encodeGifQuery(key)}&lang=${encodeGifQuery(lang)}`;
}

type Rendition = { url?: unknown; webp?: unknown; width?: unknown; height?: unknown };

function urlOf(images: Record<string, Rendition | undefined>, ...names: string[]): string | null {
  for (const name of names) {
    const url = images[name]?.url;
    if (typeof url === "string" && url) return url;
  }
  return null;
}

/** One item of the service's list, or null for one the picker cannot show. */
export function gifItemFrom(raw: unknown): GifItem | null {
  const item = raw as { id?: unknown; images?: unknown } | null;
  if (!item || typeof item.id !== "string" || !item.id || !item.images || typeof item.images !== "object") return null;
  const images = item.images as Record<string, Rendition | undefined>;
  const urlPath = urlOf(images, "original", "downsized_large", "fixed_height");
  if (!urlPath) return null;
  const webp = images.fixed_height?.webp;
  const size = (value: unknown) => (Number.isFinite(Number(value)) ? Number(value) : 0);
  return {
    id: item.id,
    urlPath,
    stillPath: urlOf(images, "original_still", "fixed_height_still") ?? urlPath,
    previewPath: urlOf(images, "fixed_height_small", "fixed_height") ?? urlPath,
    previewUrl: urlOf(images, "fixed_height") ?? urlPath,
    previewWebpUrl: typeof webp === "string" && webp ? webp : null,
    width: size(images.original?.width),
    height: size(images.original?.height),
  };
}

export function gifItemsFrom(answer: unknown): GifItem[] {
  const data = (answer as { data?: unknown } | null)?.data;
  return (Array.isArray(data) ? data : []).map(gifItemFrom).filter((g): g is GifItem => g !== null);
}

/** The item moved to the front, without duplicates, cut to the list's size. */
export function withRecent<T extends { id: string }>(list: readonly T[], item: T, max: number): T[] {
  return [item, ...list.filter((x) => x.id !== item.id)].slice(0, max);
}

/** The body of a GIF message. */
export function gifMessageBody(gif: GifItem) {
  return { id: gif.id, urlPath: gif.urlPath, stillPath: gif.stillPath, previewPath: gif.previewPath, width: gif.width, height: gif.height, imageHash: "" };
}
