import type { RightNowPost } from "../../api/rightNowApi";
import { readSessionJson, writeSessionJson } from "../../lib/storage";

// Where the member was in the Now feed. Going back within a few minutes, for
// the same place and with no newer post, puts the feed back there; otherwise
// the feed starts at the top, where a new post would show.

const SCROLL_KEY = "rightnow-scroll";
const KEPT_MS = 300_000;

export interface NowScroll {
  top: number;
  timestamp: number;
  geohash: string | null;
}

/** The position to restore, or null to start at the top. */
export function restoredNowTop(saved: unknown, geohash: string | null, posts: RightNowPost[], now: number): number | null {
  if (typeof saved !== "object" || saved === null) return null;
  const { top, timestamp, geohash: place } = saved as Partial<NowScroll>;
  if (typeof top !== "number" || top < 0 || typeof timestamp !== "number") return null;
  if (now - timestamp > KEPT_MS || now < timestamp || place !== geohash) return null;
  const newer = posts.some((post) => typeof post.createdAt === "number" && post.createdAt > timestamp);
  return newer ? null : top;
}

export const nowScrollMemory = (geohash: string | null, posts: RightNowPost[]) => ({
  restore: () => restoredNowTop(readSessionJson<unknown>(SCROLL_KEY, null), geohash, posts, Date.now()),
  save: (top: number) => writeSessionJson(SCROLL_KEY, { top, timestamp: Date.now(), geohash } satisfies NowScroll),
});
