import { useEffect, useMemo, useRef, useState } from "react";
import { canvasBlob } from "../../lib/media/canvas";
import {
  drawOrder, STRIP_HEIGHT_PX, stripTiles, THUMBNAIL_QUALITY, tileTimeMs, tileWidthPx, type Selection,
} from "../../lib/media/trimEditor";
import { logger } from "../../state/logger";

// The trim editor's strip: thumbnails of the whole video, scrolled so that
// it shows the visible span, with the selection marked. Thumbnails are drawn
// lazily from a muted video element of their own, nearest the middle of the
// view first, and released when the strip goes away.

const SEEK_TIMEOUT_MS = 3_000;

/** Resolves once the element fires `event`, or false after the timeout or on an error. */
function once(video: HTMLVideoElement, event: string): Promise<boolean> {
  return new Promise((resolve) => {
    const done = (ok: boolean) => {
      clearTimeout(timer);
      video.removeEventListener(event, hit);
      video.removeEventListener("error", miss);
      resolve(ok);
    };
    const hit = () => done(true);
    const miss = () => done(false);
    const timer = setTimeout(() => done(false), SEEK_TIMEOUT_MS);
    video.addEventListener(event, hit);
    video.addEventListener("error", miss);
  });
}

/** The frame at `ms` as a JPEG thumbnail `height` pixels high; null when the video cannot show it. */
async function thumbnailAt(video: HTMLVideoElement, ms: number, width: number): Promise<Blob | null> {
  const seeked = once(video, "seeked");
  video.currentTime = ms / 1000;
  if (!(await seeked)) return null;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = STRIP_HEIGHT_PX;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.drawImage(video, 0, 0, width, STRIP_HEIGHT_PX);
  return canvasBlob(canvas, "image/jpeg", THUMBNAIL_QUALITY);
}

export function TrimStrip({ url, durationMs, spanMs, stripWidth, viewStartMs, selection, label, onScroll }: {
  url: string; durationMs: number; spanMs: number; stripWidth: number; viewStartMs: number; selection: Selection; label: string;
  onScroll(viewStartMs: number): void;
}) {
  const viewport = useRef<HTMLDivElement>(null);
  const [shape, setShape] = useState<{ width: number; height: number } | null>(null);
  const [thumbnails, setThumbnails] = useState<Map<number, string>>(new Map());
  const video = useRef<HTMLVideoElement | null>(null);

  // The strip's own muted element: thumbnails never disturb the preview the member watches.
  useEffect(() => {
    const element = document.createElement("video");
    element.muted = true;
    element.preload = "auto";
    element.playsInline = true;
    video.current = element;
    let live = true;
    void once(element, "loadeddata").then((loaded) => {
      if (live && loaded) setShape({ width: element.videoWidth, height: element.videoHeight });
      else if (live) logger.warn("[trim] the video gives no frames for thumbnails");
    });
    element.src = url;
    return () => {
      live = false;
      video.current = null;
      element.removeAttribute("src");
      element.load();
    };
  }, [url]);

  const tileWidth = shape ? tileWidthPx(shape.width, shape.height) : 0;
  const tiles = useMemo(() => stripTiles(durationMs, spanMs, stripWidth, tileWidth), [durationMs, spanMs, stripWidth, tileWidth]);
  const trackWidth = spanMs > 0 ? (stripWidth * durationMs) / spanMs : 0;
  const pxPerMs = durationMs > 0 ? trackWidth / durationMs : 0;

  // The view the editor asks for (a handle moved out of sight) scrolls the strip.
  useEffect(() => {
    const element = viewport.current;
    if (element && Math.abs(element.scrollLeft - viewStartMs * pxPerMs) > 1) element.scrollLeft = viewStartMs * pxPerMs;
  }, [viewStartMs, pxPerMs]);

  // Drawing, one seek at a time, in the order of the current view; a new view reorders what is left.
  const wanted = useRef<number[]>([]);
  const drawing = useRef(false);
  const drawn = useRef(new Map<number, string>());
  const layout = useRef({ tiles, tileWidth, durationMs });
  layout.current = { tiles, tileWidth, durationMs };
  useEffect(() => {
    wanted.current = drawOrder(tiles, viewStartMs, spanMs).filter((i) => !drawn.current.has(i));
    if (drawing.current || !shape || tiles.count === 0) return;
    drawing.current = true;
    void (async () => {
      try {
        for (let next = wanted.current.shift(); next !== undefined; next = wanted.current.shift()) {
          const element = video.current;
          if (!element) return;
          const at = layout.current;
          const blob = await thumbnailAt(element, tileTimeMs(next, at.tiles, at.durationMs), at.tileWidth);
          // Gone, or laid out anew while it was drawn: that thumbnail stands for nothing now.
          if (!blob || video.current !== element || layout.current.tiles !== at.tiles) continue;
          drawn.current.set(next, URL.createObjectURL(blob));
          setThumbnails(new Map(drawn.current));
        }
      } finally {
        drawing.current = false;
      }
    })();
  }, [tiles, viewStartMs, spanMs, shape]);

  // The strip's size or the video's shape changed: thumbnails stand for other stretches now.
  useEffect(() => () => {
    for (const thumbnail of drawn.current.values()) URL.revokeObjectURL(thumbnail);
    drawn.current = new Map();
    setThumbnails(new Map());
  }, [tiles]);

  return (
    <div ref={viewport} className="trim-strip" aria-label={label} role="img" data-span-ms={spanMs}
      onScroll={(e) => pxPerMs > 0 && onScroll(e.currentTarget.scrollLeft / pxPerMs)}>
      <div className="trim-strip-track" style={{ width: `${trackWidth}px` }}>
        {[...thumbnails].map(([index, src]) => (
          <img key={index} className="trim-thumb" src={src} alt="" data-index={index} data-time-ms={Math.round(tileTimeMs(index, tiles, durationMs))}
            style={{ left: `${index * tiles.tileMs * pxPerMs}px`, width: `${tileWidth}px` }} />
        ))}
        <div className="trim-selection" style={{ left: `${selection.startMs * pxPerMs}px`, width: `${(selection.endMs - selection.startMs) * pxPerMs}px` }} />
      </div>
    </div>
  );
}
