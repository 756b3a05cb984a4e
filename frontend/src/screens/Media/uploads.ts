import { useCallback, useEffect, useRef, useState } from "react";
import type { ShownProgress, UploadPhase } from "../../lib/media/progress";

// Uploads in progress as tiles: what is being sent, its phase and percent.
// A photo's tile creeps forward until its first real report, since a small
// request may report nothing before it is done. A video may be cancelled
// while it is prepared or converted: its tile goes and its signal aborts.

export interface UploadTileState {
  id: string;
  name: string;
  kind: "photo" | "video" | "voice";
  phase: UploadPhase;
  percent: number;
  error: string | null;
}

export interface UploadReporter {
  id: string;
  /** Aborts when the member cancels the upload. */
  signal: AbortSignal;
  report(p: ShownProgress): void;
  fraction(f: number): void;
}

/** A video can be stopped until it is being sent. */
export const cancellable = (tile: UploadTileState) => tile.kind === "video" && !tile.error && (tile.phase === "preparing" || tile.phase === "converting");

const CREEP_START = 5;
const CREEP_STEP = 8;
const CREEP_EVERY_MS = 260;
const CREEP_CEILING = 92;

export function useUploadTiles() {
  const [tiles, setTiles] = useState<UploadTileState[]>([]);
  const creeping = useRef(new Map<string, ReturnType<typeof setInterval>>());
  const controllers = useRef(new Map<string, AbortController>());

  const stopCreep = (id: string) => {
    const timer = creeping.current.get(id);
    if (timer) clearInterval(timer);
    creeping.current.delete(id);
  };
  useEffect(() => () => { for (const timer of creeping.current.values()) clearInterval(timer); }, []);

  const update = useCallback((id: string, change: Partial<UploadTileState>) => {
    setTiles((all) => all.map((tile) => (tile.id === id ? { ...tile, ...change, percent: Math.max(tile.percent, change.percent ?? 0) } : tile)));
  }, []);

  const start = useCallback((name: string, kind: UploadTileState["kind"]): UploadReporter => {
    const id = crypto.randomUUID();
    const controller = new AbortController();
    controllers.current.set(id, controller);
    const creeps = kind !== "video";
    setTiles((all) => [...all, { id, name, kind, phase: creeps ? "uploading" : "preparing", percent: creeps ? CREEP_START : 0, error: null }]);
    if (creeps) {
      creeping.current.set(id, setInterval(() => {
        setTiles((all) => all.map((tile) => (tile.id === id ? { ...tile, percent: Math.min(CREEP_CEILING, tile.percent + CREEP_STEP) } : tile)));
      }, CREEP_EVERY_MS));
    }
    return {
      id,
      signal: controller.signal,
      report: (p) => { stopCreep(id); update(id, { phase: p.phase, percent: p.percent }); },
      fraction: (f) => { stopCreep(id); update(id, { phase: "uploading", percent: Math.round(95 * f) }); },
    };
  }, [update]);

  const finish = useCallback((id: string) => {
    stopCreep(id);
    controllers.current.delete(id);
    setTiles((all) => all.filter((tile) => tile.id !== id));
  }, []);

  // A cancelled upload's tile is already gone, so its failure shows nowhere.
  const fail = useCallback((id: string, error: string) => {
    stopCreep(id);
    controllers.current.delete(id);
    setTiles((all) => all.map((tile) => (tile.id === id ? { ...tile, error } : tile)));
  }, []);

  const cancel = useCallback((id: string) => {
    controllers.current.get(id)?.abort();
    finish(id);
  }, [finish]);

  const dismiss = finish;
  return { tiles, start, finish, fail, dismiss, cancel };
}

/** The width and height of a picture file; zeros when it cannot be decoded. */
export async function pictureSize(file: Blob): Promise<{ width: number; height: number }> {
  try {
    const bitmap = await createImageBitmap(file);
    const size = { width: bitmap.width, height: bitmap.height };
    bitmap.close();
    return size;
  } catch {
    return { width: 0, height: 0 };
  }
}

/** A video file's length in ms from its metadata; null when it does not load. */
export function videoLength(file: Blob): Promise<number | null> {
  return new Promise((resolve) => {
    const video = document.createElement("video");
    const url = URL.createObjectURL(file);
    const done = (value: number | null) => {
      URL.revokeObjectURL(url);
      resolve(value);
    };
    video.muted = true;
    video.preload = "metadata";
    video.onloadedmetadata = () => done(Number.isFinite(video.duration) ? Math.round(video.duration * 1000) : null);
    video.onerror = () => done(null);
    setTimeout(() => done(null), 3_000);
    video.src = url;
  });
}
