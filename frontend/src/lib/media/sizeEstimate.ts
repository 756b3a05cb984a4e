import { ApiFunctionError } from "../errors";
import { ATTACHMENT_LIMIT, ESTIMATE_MARGIN_BYTES, REENCODE_AUDIO_BITRATE, REENCODE_VIDEO_BITRATE } from "./constants";
import type { VideoPlan, VideoProbe } from "./videoPlan";

// How large an upload will be before it is prepared, so a file over the
// limit is refused before anything is staged.

/** The size of a page re-encoding of `maxMs`. */
export function reencodedSize(maxMs: number): number {
  return Math.round(((REENCODE_VIDEO_BITRATE + REENCODE_AUDIO_BITRATE) / 8) * (maxMs / 1000) * 1.05) + ESTIMATE_MARGIN_BYTES;
}

export function estimateSize(fileSize: number, probe: VideoProbe | null, plan: VideoPlan | null, reencode: boolean): number {
  if (!plan) return fileSize;
  if (reencode) return reencodedSize(plan.maxMs);
  const bySecond = probe?.bytesBySecond ?? [];
  if (bySecond.length < 2) {
    const duration = Math.max(1, probe?.durationMs ?? 1);
    return Math.round(fileSize * Math.min(1, plan.maxMs / duration));
  }
  const last = bySecond.length - 1;
  const keyframe = [...(probe?.keyframesMs ?? [])].filter((k) => k <= plan.startMs).pop() ?? 0;
  const i = Math.min(last, Math.floor(keyframe / 1000));
  const j = Math.min(last, Math.ceil((plan.startMs + plan.maxMs) / 1000));
  return Math.round((bySecond[j] - bySecond[i]) * 1.01) + ESTIMATE_MARGIN_BYTES;
}

export function attachmentTooLarge(): ApiFunctionError {
  return new ApiFunctionError("Attachment is too large. Limit is 120MB.", 413);
}

/** Refuses an estimate over the place's limit (120 MiB unless smaller) with the 413 text. */
export function checkUploadSize(estimate: number, limit: number = ATTACHMENT_LIMIT): void {
  if (estimate > Math.min(ATTACHMENT_LIMIT, limit)) throw attachmentTooLarge();
}
