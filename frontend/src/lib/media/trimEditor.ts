import { MIN_SELECTION_MS } from "./constants";
import { maxSelectionMs } from "./videoPlan";

// The trim editor's rules: how much of the video its strip shows at once,
// how the selection's handles move and snap, and which thumbnails of the
// strip are drawn, in which order.

/** Thumbnails are this high; their width follows the video's shape. */
export const STRIP_HEIGHT_PX = 96;
export const THUMBNAIL_QUALITY = 0.7;
/** The end snaps to exactly the limit this close to it, in pixels of the strip. */
export const SNAP_PX = 24;
/** Thumbnails drawn beyond each edge of what the strip shows. */
export const EDGE_THUMBNAILS = 4;

export interface Selection {
  startMs: number;
  endMs: number;
}

export interface TrimBounds {
  durationMs: number;
  limitMs: number;
  splitting: boolean;
}

/** The longest selection for this video. */
export function longestSelectionMs({ durationMs, limitMs, splitting }: TrimBounds): number {
  return Math.min(durationMs, maxSelectionMs(limitMs, splitting));
}

/**
 * How much of the video the strip shows at once: all of it, or three times
 * the limit when it is longer than that. A longer selection (splitting)
 * runs past the view; the view follows the handle that moves.
 */
export function visibleSpanMs({ durationMs, limitMs }: TrimBounds): number {
  if (!Number.isFinite(limitMs) || limitMs <= 0 || durationMs <= 3 * limitMs) return durationMs;
  return 3 * limitMs;
}

/** The first selection: from the start, as long as the limit allows. */
export function initialSelection(bounds: TrimBounds): Selection {
  return { startMs: 0, endMs: Math.min(bounds.durationMs, Number.isFinite(bounds.limitMs) ? bounds.limitMs : bounds.durationMs) };
}

/** The start handle moved: the end follows when the selection would get too short or too long. */
export function moveStart(selection: Selection, toMs: number, bounds: TrimBounds): Selection {
  const longest = longestSelectionMs(bounds);
  const startMs = Math.max(0, Math.min(toMs, bounds.durationMs - MIN_SELECTION_MS));
  const endMs = Math.min(Math.max(selection.endMs, startMs + MIN_SELECTION_MS), startMs + longest, bounds.durationMs);
  return { startMs, endMs };
}

/** The end handle moved; `msPerPx` is the strip's scale, for snapping to the limit. */
export function moveEnd(selection: Selection, toMs: number, bounds: TrimBounds, msPerPx: number): Selection {
  const { startMs } = selection;
  const atLimit = startMs + bounds.limitMs;
  const snapped = Number.isFinite(atLimit) && Math.abs(toMs - atLimit) <= SNAP_PX * msPerPx ? atLimit : toMs;
  const endMs = Math.min(Math.max(snapped, startMs + MIN_SELECTION_MS), startMs + longestSelectionMs(bounds), bounds.durationMs);
  return { startMs, endMs };
}

/** Where the strip's view starts so that `focusMs` is in it, moving as little as it can. */
export function viewStartFor(viewStartMs: number, focusMs: number, spanMs: number, durationMs: number): number {
  let start = viewStartMs;
  if (focusMs < start) start = focusMs;
  else if (focusMs > start + spanMs) start = focusMs - spanMs;
  return Math.max(0, Math.min(start, durationMs - spanMs));
}

export interface Tiles {
  count: number;
  /** How much of the video one thumbnail stands for. */
  tileMs: number;
}

/** The strip's thumbnails over the whole video, each `tileWidthPx` wide in a strip `stripWidthPx` wide showing `spanMs`. */
export function stripTiles(durationMs: number, spanMs: number, stripWidthPx: number, tileWidthPx: number): Tiles {
  if (durationMs <= 0 || spanMs <= 0 || stripWidthPx <= 0 || tileWidthPx <= 0) return { count: 0, tileMs: 0 };
  const tileMs = (spanMs * tileWidthPx) / stripWidthPx;
  return { count: Math.ceil(durationMs / tileMs), tileMs };
}

/** The moment a thumbnail shows: the middle of its stretch, inside the video. */
export function tileTimeMs(index: number, tiles: Tiles, durationMs: number): number {
  return Math.max(0, Math.min((index + 0.5) * tiles.tileMs, durationMs - 1));
}

/** The thumbnails to draw for this view, nearest its centre first, with a few beyond each edge. */
export function drawOrder(tiles: Tiles, viewStartMs: number, spanMs: number): number[] {
  if (tiles.count === 0) return [];
  const first = Math.max(0, Math.floor(viewStartMs / tiles.tileMs) - EDGE_THUMBNAILS);
  const last = Math.min(tiles.count - 1, Math.ceil((viewStartMs + spanMs) / tiles.tileMs) - 1 + EDGE_THUMBNAILS);
  const centre = viewStartMs + spanMs / 2;
  const indices: number[] = [];
  for (let i = first; i <= last; i++) indices.push(i);
  const distance = (i: number) => Math.abs((i + 0.5) * tiles.tileMs - centre);
  return indices.sort((a, b) => distance(a) - distance(b) || a - b);
}

/** A thumbnail's width for a video of this shape. */
export function tileWidthPx(videoWidth: number, videoHeight: number): number {
  if (videoWidth <= 0 || videoHeight <= 0) return Math.round((STRIP_HEIGHT_PX * 16) / 9);
  return Math.max(1, Math.round((STRIP_HEIGHT_PX * videoWidth) / videoHeight));
}
