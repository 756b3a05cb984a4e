import type { ByteRange } from "./mp4Boxes";
import type { VideoPlan, VideoProbe } from "./videoPlan";

// What the page knows about each picked video, by the file object, for the
// life of the page: its pending probe (`points`) and the edit the member
// chose in the trim editor (`edits`). Weak maps, so a file dropped by every
// screen takes its entries with it; one store for the whole page, so the
// editor and the upload that runs later agree whichever module made them.

export interface PreparedVideo {
  probe: VideoProbe | null;
  moov: { bytes: Uint8Array; headerRanges: ByteRange[]; offset: number } | null;
}

export interface VideoEditStore {
  points: WeakMap<File, Promise<PreparedVideo>>;
  edits: WeakMap<File, VideoPlan>;
}

declare global {
  var __tovixVideoEdit: VideoEditStore | undefined;
}

export function videoEditStore(): VideoEditStore {
  globalThis.__tovixVideoEdit ??= { points: new WeakMap(), edits: new WeakMap() };
  return globalThis.__tovixVideoEdit;
}

/** Keeps the member's chosen edit for the file; a null plan (nothing to cut or convert) forgets it. */
export function rememberEdit(file: File, plan: VideoPlan | null): void {
  if (plan) videoEditStore().edits.set(file, plan);
  else videoEditStore().edits.delete(file);
}

/** The member's chosen edit for the file, if any. */
export function chosenEdit(file: File): VideoPlan | undefined {
  return videoEditStore().edits.get(file);
}
