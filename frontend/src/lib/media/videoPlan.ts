import { END_TRIM_TOLERANCE_MS, MIN_SELECTION_MS, SPLIT_SELECTION_MS } from "./constants";

// What the page knows about a picked video and what it will do with it:
// the probe's record, the edit plan, the trim selection and its parts.

export interface VideoProbe {
  durationMs: number;
  keyframesMs: number[];
  width: number;
  height: number;
  compatible: boolean;
  container: "mp4" | "matroska";
  bytesBySecond: number[];
}

export interface VideoPlan {
  startMs: number;
  maxMs: number;
  trim: boolean;
  transcode: boolean;
  matroska: boolean;
  width: number;
  height: number;
}

const numbers = (value: unknown): number[] =>
  Array.isArray(value) ? value.filter((n): n is number => typeof n === "number" && Number.isFinite(n)) : [];
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);

/** The answer of `video_trim_points`, with its defaults; null when it is no probe. */
export function readProbe(value: unknown): VideoProbe | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  return {
    durationMs: count(v.durationMs),
    keyframesMs: numbers(v.keyframesMs),
    width: count(v.width),
    height: count(v.height),
    compatible: v.compatible !== false,
    container: v.container === "matroska" ? "matroska" : "mp4",
    bytesBySecond: numbers(v.bytesBySecond),
  };
}

/** The computed plan under a length limit (Infinity when unknown); null when nothing is cut or converted. */
export function planFor(probe: VideoProbe, limitMs: number): VideoPlan | null {
  const trim = probe.durationMs > limitMs;
  const transcode = !probe.compatible;
  if (!trim && !transcode) return null;
  return {
    startMs: 0, maxMs: Math.min(limitMs, probe.durationMs), trim, transcode,
    matroska: probe.container === "matroska", width: probe.width, height: probe.height,
  };
}

/** The longest selection the trim editor allows. */
export function maxSelectionMs(limitMs: number, splitting: boolean): number {
  return splitting ? Math.max(limitMs, SPLIT_SELECTION_MS) : limitMs;
}

export interface Part {
  startMs: number;
  lengthMs: number;
}

/** A selection cut into parts of the limit from its start; a tail under 1 s goes unless it is the only part. */
export function splitParts(startMs: number, endMs: number, limitMs: number): Part[] {
  const length = Math.max(0, endMs - startMs);
  if (!Number.isFinite(limitMs) || limitMs <= 0 || length <= limitMs) return [{ startMs, lengthMs: length }];
  const parts: Part[] = [];
  for (let at = 0; at < length; at += limitMs) {
    const lengthMs = Math.min(limitMs, length - at);
    if (lengthMs < MIN_SELECTION_MS && parts.length > 0) break;
    parts.push({ startMs: startMs + at, lengthMs });
  }
  return parts;
}

/** The plan a trim selection records; null when it neither trims nor converts. */
export function selectionPlan(
  selection: { startMs: number; endMs: number }, probe: VideoProbe, limitMs: number,
): VideoPlan | null {
  const startMs = Math.round(selection.startMs);
  const maxMs = Math.min(Math.round(selection.endMs) - startMs, limitMs);
  const trim = startMs > 0 || selection.endMs < probe.durationMs - END_TRIM_TOLERANCE_MS;
  const transcode = !probe.compatible;
  if (!trim && !transcode) return null;
  return { startMs, maxMs, trim, transcode, matroska: probe.container === "matroska", width: probe.width, height: probe.height };
}

/** A part's file name: "clip (2⁄3).mp4". */
export function partName(name: string, index: number, total: number): string {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const extension = dot > 0 ? name.slice(dot) : "";
  return `${stem} (${index + 1}\u2044${total})${extension}`;
}

/** Seconds with one decimal, for the editor's length label. */
export function secondsText(ms: number): string {
  return (Math.round(ms / 100) / 10).toFixed(1);
}
