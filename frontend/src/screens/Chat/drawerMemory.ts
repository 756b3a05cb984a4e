import { readJson, readKey, writeKey } from "../../lib/storage";

// What the drawer looked like last time, so while it loads it shows as many
// placeholder tiles as it had items, or its empty text at once.

const KNOWN_EMPTY_KEY = "chat-drawer-known-empty";
const TILE_COUNTS_KEY = "drawer-skeleton-tile-counts";
const KEPT_COUNTS = 100;
/** Tiles shown for a drawer never seen before. */
const FIRST_TILES = 6;
/** A large drawer still loads quickly; more placeholders would only push the page. */
const MOST_TILES = 24;

export type DrawerLoading = { empty: true } | { empty: false; tiles: number };

function tileCounts(): Record<string, number> {
  const stored = readJson<unknown>(TILE_COUNTS_KEY, {});
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return {};
  return Object.fromEntries(Object.entries(stored).filter((entry): entry is [string, number] => Number.isInteger(entry[1]) && entry[1] >= 0));
}

/** How a drawer shows while it loads. */
export function drawerLoading(drawer: string): DrawerLoading {
  if (readKey(KNOWN_EMPTY_KEY) === "1") return { empty: true };
  const count = tileCounts()[drawer];
  return { empty: false, tiles: count === undefined || count === 0 ? FIRST_TILES : Math.min(count, MOST_TILES) };
}

/** Notes a loaded drawer's size; the newest 100 drawers are kept. */
export function rememberDrawer(drawer: string, count: number): void {
  writeKey(KNOWN_EMPTY_KEY, count === 0 ? "1" : "0");
  const counts = tileCounts();
  delete counts[drawer];
  counts[drawer] = count;
  // Objects keep insertion order for names that are not numbers: the oldest come first.
  writeKey(TILE_COUNTS_KEY, JSON.stringify(Object.fromEntries(Object.entries(counts).slice(-KEPT_COUNTS))));
}
