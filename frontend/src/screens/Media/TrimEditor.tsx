import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { FullScreen } from "../../components/FullScreen";
import { ATTACHMENT_LIMIT, MiB } from "../../lib/media/constants";
import { estimateSize } from "../../lib/media/sizeEstimate";
import {
  initialSelection, longestSelectionMs, moveEnd, moveStart, viewStartFor, visibleSpanMs,
} from "../../lib/media/trimEditor";
import { partName, secondsText, selectionPlan, splitParts, type VideoPlan, type VideoProbe } from "../../lib/media/videoPlan";
import { rememberEdit } from "../../lib/media/videoEdits";
import { TrimStrip } from "./TrimStrip";

// Choosing the part of a video to send: a preview and a selection with a
// start and an end. A selection longer than the limit is sent as several
// videos of up to the limit each, one after another.

export interface TrimmedPart {
  file: File;
  plan: VideoPlan | null;
}

export function TrimEditor({ file, probe, limitMs, splitting, sizeLimit = ATTACHMENT_LIMIT, onDone, onCancel }: {
  file: File; probe: VideoProbe; limitMs: number; splitting: boolean; sizeLimit?: number;
  onDone(parts: TrimmedPart[]): void; onCancel(): void;
}) {
  const { t } = useTranslation();
  const duration = probe.durationMs;
  const bounds = { durationMs: duration, limitMs, splitting };
  const longest = longestSelectionMs(bounds);
  const span = visibleSpanMs(bounds);
  const [{ startMs: start, endMs: end }, setSelection] = useState(() => initialSelection(bounds));
  const [viewStart, setViewStart] = useState(0);
  const [stripWidth, setStripWidth] = useState(0);
  const url = useMemo(() => URL.createObjectURL(file), [file]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  const strip = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = strip.current;
    if (!element) return;
    setStripWidth(element.clientWidth);
    const observer = new ResizeObserver(() => setStripWidth(element.clientWidth));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // A handle moved out of the strip's view brings the view along.
  const setStartAt = (value: number) => {
    const next = moveStart({ startMs: start, endMs: end }, value, bounds);
    setSelection(next);
    setViewStart((v) => viewStartFor(v, next.startMs, span, duration));
  };
  const setEndAt = (value: number) => {
    const msPerPx = stripWidth > 0 ? span / stripWidth : 0;
    const next = moveEnd({ startMs: start, endMs: end }, value, bounds, msPerPx);
    setSelection(next);
    setViewStart((v) => viewStartFor(v, next.endMs, span, duration));
  };

  const length = end - start;
  const parts = splitting ? splitParts(start, end, limitMs) : [{ startMs: start, lengthMs: Math.min(length, limitMs) }];
  const atMax = Math.abs(length - limitMs) < 1 || length >= longest;
  const seconds = secondsText(length);
  const label = parts.length > 1
    ? (atMax ? t("trim.length_max_parts", "{{length}} s (max.) · {{count}} parts", { length: seconds, count: parts.length })
      : t("trim.length_parts", "{{length}} s · {{count}} parts", { length: seconds, count: parts.length }))
    : (atMax ? t("trim.length_max", "{{length}} s (max.)", { length: seconds }) : t("trim.length", "{{length}} s", { length: seconds }));

  const plans = parts.map((part) => {
    const plan = selectionPlan({ startMs: part.startMs, endMs: part.startMs + part.lengthMs }, probe, limitMs);
    return plan && parts.length > 1 ? { ...plan, trim: true } : plan;
  });
  const largest = Math.max(...plans.map((plan) => estimateSize(file.size, probe, plan, false)));
  const max = Math.min(ATTACHMENT_LIMIT, sizeLimit);
  const overLimit = largest > max;
  const sizeText = overLimit
    ? (parts.length > 1
      ? t("trim.part_too_large", "A part is about {{size}} MB, over the {{max}} MB limit.", { size: Math.ceil(largest / MiB), max: Math.round(max / MiB) })
      : t("trim.too_large", "About {{size}} MB, over the {{max}} MB limit. Pick a shorter part.", { size: Math.ceil(largest / MiB), max: Math.round(max / MiB) }))
    : null;

  // Each part is a file of its own carrying its plan, which the page keeps for the upload that follows.
  const done = () => {
    const files = parts.length === 1 ? [file] : parts.map((_, i) => new File([file], partName(file.name, i, parts.length), { type: file.type }));
    files.forEach((part, i) => rememberEdit(part, plans[i]));
    onDone(files.map((part, i) => ({ file: part, plan: plans[i] })));
  };

  return (
    <FullScreen title={t("trim.title", "Choose the part to send")} onClose={onCancel}>
      <video className="trim-preview" src={url} muted controls preload="metadata" />
      <div ref={strip}>
        <TrimStrip url={url} durationMs={duration} spanMs={span} stripWidth={stripWidth} viewStartMs={viewStart} selection={{ startMs: start, endMs: end }}
          label={t("trim.strip", "The video's frames, with the chosen part marked")} onScroll={setViewStart} />
      </div>
      <label>
        {t("trim.start", "Start")}
        <input className="trim-range" type="range" min={0} max={duration} step={100} value={start} aria-label={t("trim.start", "Start")}
          onChange={(e) => setStartAt(Number(e.target.value))} />
      </label>
      <label>
        {t("trim.end", "End")}
        <input className="trim-range" type="range" min={0} max={duration} step={100} value={end} aria-label={t("trim.end", "End")}
          onChange={(e) => setEndAt(Number(e.target.value))} />
      </label>
      <p className="trim-length" aria-live="polite">{label}</p>
      {parts.length > 1 && (
        <p className="trim-hint">{t("trim.split_hint", "Uploaded as {{count}} videos of up to {{length}} s, one after another.", { count: parts.length, length: secondsText(limitMs) })}</p>
      )}
      {parts.length === 1 && splitting && atMax && length < longest && (
        <p className="trim-hint">{t("trim.drag_hint", "Drag further to upload more in videos of up to {{length}} s each.", { length: secondsText(limitMs) })}</p>
      )}
      {sizeText && <p className="field-error" role="alert">{sizeText}</p>}
      <div className="actions">
        <button type="button" className="btn" onClick={onCancel}>{t("trim.cancel", "Cancel")}</button>
        <button type="button" className="btn primary" disabled={overLimit} onClick={done}>{t("trim.send", "Send")}</button>
      </div>
    </FullScreen>
  );
}
