import { readKey, removeKey, writeKey } from "./storage";

// A screen the member dismissed stays away for a number of page loads: the
// stored count drops by one at each load, and the screen may return at 0.

/** Counts one page load off the dismissal under `key`; answers whether the screen may show on this load. */
export function countDownDismissal(key: string): boolean {
  const stored = Number(readKey(key));
  if (!Number.isFinite(stored) || stored <= 0) return true;
  const left = stored - 1;
  if (left > 0) writeKey(key, String(left));
  else removeKey(key);
  return left <= 0;
}

export function dismissFor(key: string, loads: number): void {
  writeKey(key, String(loads));
}
