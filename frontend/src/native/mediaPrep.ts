import { decode } from "@msgpack/msgpack";
import { APP_NAME } from "../app/i18n";
import { Channel } from "../bridge";
import { encodeBase64 } from "../bridge/shell";
import { ApiFunctionError, isAppErrorShape, mediaRejectionText, toApiFunctionError } from "../lib/errors";
import { canvasBlob } from "../lib/media/canvas";
import { MATROSKA_HEAD_BYTES, MATROSKA_MAGIC, MAX_PHOTO_BYTES, STAGING_CHUNK } from "../lib/media/constants";
import { isMissingCommand, mediaCodeText, NOT_SENDABLE, OLD_PROGRAM, throwIfCancelled, UploadCancelled, VideoNotSendableError } from "../lib/media/mediaErrors";
import { findMoov, mergeRanges, rangeSlices, type ByteRange } from "../lib/media/mp4Boxes";
import { requestPercent, UploadProgress, type ShownProgress } from "../lib/media/progress";
import { pageReencodes, ReencodeUnsupportedError, type Reencoded } from "../lib/media/reencode";
import { checkUploadSize, estimateSize } from "../lib/media/sizeEstimate";
import { chosenEdit, videoEditStore, type PreparedVideo } from "../lib/media/videoEdits";
import { planFor, readProbe, type VideoPlan } from "../lib/media/videoPlan";
import { logger } from "../state/logger";
import { browserCodecs, reencodeVideo, type Codecs } from "./videoReencode";

// Preparing picked files with the native media commands: photos are
// sanitised, videos probed, staged in chunks (only the needed ranges of a
// trimmed MP4), converted in the page when they must be, and sent by the
// native upload commands with progress.

export type CallMethod = <T>(command: string, args?: Record<string, unknown> | Uint8Array) => Promise<T>;
export type Translate = (key: string, fallback: string, values?: Record<string, unknown>) => string;

const english: Translate = (_key, fallback, values) =>
  fallback.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));

const STAGING_COMMANDS = ["stage_media"];
const RANGE_COMMANDS = ["resize_staged_media", "write_staged_media"];

/** No staging on this program: the caller sends the file another way. */
export class StagingUnavailable extends Error {
  override name = "StagingUnavailable";
}

async function bytesOf(blob: Blob, start = 0, end = blob.size): Promise<Uint8Array> {
  return new Uint8Array(await blob.slice(start, end).arrayBuffer());
}

function answerBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw new Error("unexpected answer");
}

/** The picture decoded by the engine and drawn into a PNG of its own size; null when it cannot. */
async function pagePng(file: Blob): Promise<Uint8Array | null> {
  if (typeof createImageBitmap !== "function" || typeof document === "undefined") return null;
  try {
    const bitmap = await createImageBitmap(file);
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext("2d")?.drawImage(bitmap, 0, 0);
    bitmap.close();
    const blob = await canvasBlob(canvas, "image/png");
    return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
  } catch {
    return null;
  }
}

/** The picked file's name with the extension of the new type. */
export function renamedFor(name: string, contentType: string): string {
  const extension = contentType === "image/jpeg" ? "jpg" : contentType === "video/mp4" ? "mp4" : null;
  if (!extension) return name;
  const dot = name.lastIndexOf(".");
  const stem = dot >= 0 ? name.slice(0, dot) : name;
  return `${stem || "upload"}.${extension}`;
}

/** What a failed media step says to the member, with the operation's text in front of anything else. */
export function mediaFailure(error: unknown, fallback: string, t: Translate = english): Error {
  if (error instanceof ApiFunctionError) return error;
  if (isMissingCommand(error, "sanitize_upload_media")) return new ApiFunctionError(t(OLD_PROGRAM.key, OLD_PROGRAM.text), 0, error);
  const code = mediaCodeText(error);
  if (code) return new ApiFunctionError(t(code.key, code.text), 0, error);
  if (isAppErrorShape(error) && error.kind === "MediaRejected" && typeof error.message === "object" && error.message) {
    const rejection = error.message as { status?: number; reason?: string; detail?: string | null };
    const text = mediaRejectionText({ status: rejection.status ?? 0, reason: rejection.reason ?? "", detail: rejection.detail ?? undefined });
    return new ApiFunctionError(t(text.key, text.text, { appName: APP_NAME, ...text.values }), rejection.status ?? 0, error);
  }
  return toApiFunctionError(error, fallback);
}

export interface VideoUploadInput {
  file: File;
  /** The plan to send; otherwise the one chosen in the trim editor, else computed from the probe and limit. */
  plan?: VideoPlan | null;
  limitMs?: number;
  onProgress?: (progress: ShownProgress) => void;
  /** Stops the upload while it is prepared or converted; it then ends with `UploadCancelled`. */
  signal?: AbortSignal;
}

export type AlbumVideoInput = VideoUploadInput & { albumId: number; announce: boolean; maxBodySize?: number | null };

/** How a body goes to the service without staging: the generic request, with its upload fraction. */
export interface UnstagedUploads {
  profileVideo(body: Uint8Array, contentType: string, onFraction: (fraction: number) => void): Promise<{ hash: string }>;
}

export function createMediaPrep(callMethod: CallMethod, t: Translate = english, webCodecs: () => Codecs | null = browserCodecs, unstaged?: UnstagedUploads) {
  const probes = videoEditStore().points;

  const discard = (id: string) => callMethod("discard_staged_media", { id }).catch(() => undefined);

  const sanitizePhoto = async (file: File): Promise<File> => {
    if (file.type.startsWith("image/") && file.size > MAX_PHOTO_BYTES) {
      throw mediaFailure({ kind: "Media", message: "too_large" }, t("drawer.upload_failed", "Failed to upload media"), t);
    }
    let answer: unknown;
    try {
      answer = await callMethod("sanitize_upload_media", await bytesOf(file));
    } catch (error) {
      // A HEIC photo the program cannot read may still decode in the engine: it goes again as PNG.
      const png = mediaCodeText(error)?.key === "api.errors.media_heic_unsupported" ? await pagePng(file) : null;
      if (!png) throw mediaFailure(error, t("drawer.upload_failed", "Failed to upload media"), t);
      try {
        answer = await callMethod("sanitize_upload_media", png);
      } catch {
        throw mediaFailure(error, t("drawer.upload_failed", "Failed to upload media"), t);
      }
    }
    const record = decode(answerBytes(answer)) as { body?: unknown; contentType?: unknown };
    if (typeof record?.contentType !== "string") throw new ApiFunctionError(t("drawer.upload_failed", "Failed to upload media"), 0);
    const body = answerBytes(record.body);
    return new File([body as BlobPart], renamedFor(file.name, record.contentType), { type: record.contentType, lastModified: Date.now() });
  };

  const probeVideo = (file: File): Promise<PreparedVideo> => {
    let pending = probes.get(file);
    if (!pending) {
      pending = (async (): Promise<PreparedVideo> => {
        try {
          const head = await bytesOf(file, 0, 4);
          if (MATROSKA_MAGIC.every((b, i) => head[i] === b)) {
            const probe = readProbe(await callMethod("video_trim_points", await bytesOf(file, 0, MATROSKA_HEAD_BYTES)));
            return { probe: probe && probe.durationMs > 0 ? probe : null, moov: null };
          }
          const location = await findMoov(file.size, (offset, length) => bytesOf(file, offset, offset + length));
          if (!location) return { probe: null, moov: null };
          const bytes = await bytesOf(file, location.offset, location.offset + location.size);
          const probe = readProbe(await callMethod("video_trim_points", bytes));
          return { probe: probe && probe.durationMs > 0 ? probe : null, moov: { bytes, headerRanges: location.headerRanges, offset: location.offset } };
        } catch (error) {
          logger.warn("[videoProbe] probing failed", error);
          return { probe: null, moov: null };
        }
      })();
      probes.set(file, pending);
    }
    return pending;
  };

  const neededRanges = async (file: File, prepared: PreparedVideo, plan: VideoPlan): Promise<ByteRange[] | null> => {
    if (!prepared.moov) return null;
    try {
      const answer = await callMethod<unknown>("video_needed_ranges", {
        moov: encodeBase64(prepared.moov.bytes), fileSize: file.size, startMs: plan.startMs, maxMs: plan.maxMs,
      });
      if (!Array.isArray(answer)) return null;
      const ranges = answer.filter((r): r is ByteRange => Array.isArray(r) && r.length === 2);
      const { offset, bytes } = prepared.moov;
      return mergeRanges([...ranges, ...prepared.moov.headerRanges, [offset, offset + bytes.byteLength]]);
    } catch {
      return null;
    }
  };

  const wholeFile = async (id: string, file: File, onFraction: (f: number) => void, signal?: AbortSignal) => {
    for (let at = 0; at < file.size; at += STAGING_CHUNK) {
      throwIfCancelled(signal);
      await callMethod("append_staged_media", { id, chunk: encodeBase64(await bytesOf(file, at, Math.min(file.size, at + STAGING_CHUNK))) });
      onFraction(Math.min(1, (at + STAGING_CHUNK) / file.size));
    }
    onFraction(1);
  };

  /** Stages the file (only `ranges` when given) and answers its staged id. */
  const stageFile = async (
    file: File, ranges: ByteRange[] | null, onFraction: (f: number) => void = () => {}, signal?: AbortSignal,
  ): Promise<string> => {
    let id: string;
    try {
      id = await callMethod<string>("stage_media");
    } catch (error) {
      if (isMissingCommand(error, ...STAGING_COMMANDS)) throw new StagingUnavailable();
      throw error;
    }
    if (ranges) {
      try {
        await callMethod("resize_staged_media", { id, size: file.size });
        const slices = rangeSlices(ranges, STAGING_CHUNK);
        const total = slices.reduce((n, [s, e]) => n + e - s, 0);
        let done = 0;
        for (const [start, end] of slices) {
          throwIfCancelled(signal);
          await callMethod("write_staged_media", { id, offset: start, chunk: encodeBase64(await bytesOf(file, start, end)) });
          done += end - start;
          onFraction(total === 0 ? 1 : done / total);
        }
        return id;
      } catch (error) {
        await discard(id);
        if (!isMissingCommand(error, ...RANGE_COMMANDS)) throw error;
        return stageFile(file, null, onFraction, signal);
      }
    }
    try {
      await wholeFile(id, file, onFraction, signal);
      return id;
    } catch (error) {
      await discard(id);
      throw error;
    }
  };

  // A cancelled upload stays cancelled; anything else says what failed.
  const preparationFailure = (error: unknown, fallback: string) => (error instanceof UploadCancelled ? error : mediaFailure(error, fallback, t));

  /** Converts the staged video in the page; null when the engine cannot and the video may go as it is. */
  const reencode = async (input: VideoUploadInput, stagedId: string, plan: VideoPlan, codecs: Codecs, progress: UploadProgress) => {
    try {
      return await reencodeVideo(callMethod, codecs, {
        file: input.file, sourceId: stagedId, startMs: plan.startMs, maxMs: plan.maxMs,
        onFraction: (f) => progress.set("converting", f), signal: input.signal,
      });
    } catch (error) {
      if (!(error instanceof ReencodeUnsupportedError)) {
        await discard(stagedId);
        throw error;
      }
      logger.warn("[videoReencode] re-encoding failed", error.message);
      if (plan.matroska) {
        await discard(stagedId);
        throw new VideoNotSendableError(t(NOT_SENDABLE.key, NOT_SENDABLE.text));
      }
      logger.warn("[videoReencode] video sent as it is");
      return null;
    }
  };

  /** Probe, plan, size check, staging and conversion; what every video upload does first. */
  const prepareVideo = async (input: VideoUploadInput, sizeLimit?: number) => {
    const prepared = await probeVideo(input.file);
    throwIfCancelled(input.signal);
    const plan = input.plan !== undefined ? input.plan
      : chosenEdit(input.file) ?? (prepared.probe ? planFor(prepared.probe, input.limitMs ?? Infinity) : null);
    const codecs = plan?.transcode ? webCodecs() : null;
    const nativeEstimate = estimateSize(input.file.size, prepared.probe, plan, false);
    const converts = pageReencodes(plan, nativeEstimate, codecs !== null);
    if (plan?.transcode && plan.matroska && !converts) {
      // Only the page can turn Matroska frames into MP4, and this engine cannot.
      throw new VideoNotSendableError(t(NOT_SENDABLE.key, NOT_SENDABLE.text));
    }
    checkUploadSize(converts ? estimateSize(input.file.size, prepared.probe, plan, true) : nativeEstimate, sizeLimit);
    const progress = new UploadProgress(converts, input.onProgress);
    const ranges = plan?.trim && !plan.matroska ? await neededRanges(input.file, prepared, plan) : null;
    const stagedId = await stageFile(input.file, ranges, (f) => progress.set("preparing", f), input.signal);
    const reencoded: Reencoded | null = converts && plan && codecs ? await reencode(input, stagedId, plan, codecs, progress) : null;
    if (input.signal?.aborted) {
      await Promise.all([discard(stagedId), reencoded && discard(reencoded.stagedId)]);
      throw new UploadCancelled();
    }
    const edit = plan && (plan.trim || reencoded) ? { startMs: plan.startMs, maxMs: plan.maxMs, reencoded } : null;
    const channel = new Channel<{ phase?: string; sent?: number; total?: number }>();
    channel.onmessage = (message) => progress.native(message);
    return { stagedId, edit, channel, plan, progress, staged: reencoded ? [stagedId, reencoded.stagedId] : [stagedId] };
  };

  // The upload step; a failure discards the staged files before it is reported.
  const upload = async <T>(staged: string | string[], run: () => Promise<T>, fallback: string): Promise<T> => {
    try {
      return await run();
    } catch (error) {
      await Promise.all((Array.isArray(staged) ? staged : [staged]).map(discard));
      throw mediaFailure(error, fallback, t);
    }
  };

  return {
    sanitizePhoto,
    probeVideo,
    stageFile,
    discard,

    uploadChatVideo: async (input: VideoUploadInput & { looping: boolean; lengthMs: number | null }) => {
      const fallback = t("drawer.upload_failed", "Failed to upload media");
      const step = await prepareVideo(input).catch((error: unknown) => { throw preparationFailure(error, fallback); });
      const answer = await upload(step.staged, () => callMethod<{ mediaId?: unknown; url?: unknown; hash?: unknown }>("upload_staged_chat_video", {
        stagedId: step.stagedId, looping: input.looping, takenInApp: false, lengthMs: input.lengthMs, edit: step.edit, onProgress: step.channel,
      }), fallback);
      if (typeof answer?.mediaId !== "string" || typeof answer.url !== "string") throw new ApiFunctionError(fallback, 0);
      return { mediaId: answer.mediaId, url: answer.url, hash: typeof answer.hash === "string" ? answer.hash : "", plan: step.plan };
    },

    uploadAlbumVideo: async (input: AlbumVideoInput) => {
      const fallback = t("albums.upload_failed", "Failed to upload own album content");
      const step = await prepareVideo(input, input.maxBodySize ?? undefined).catch((error: unknown) => { throw preparationFailure(error, fallback); });
      return upload(step.staged, () => callMethod<unknown>("upload_staged_album_video", {
        stagedId: step.stagedId, albumId: input.albumId, announce: input.announce, maxBodySize: input.maxBodySize ?? null, edit: step.edit, onProgress: step.channel,
      }), fallback);
    },

    uploadProfileVideo: async (input: { file: File; maxBodySize?: number | null; onProgress?: (p: ShownProgress) => void; signal?: AbortSignal }): Promise<{ hash: string }> => {
      const progress = new UploadProgress(false, input.onProgress);
      let stagedId: string;
      try {
        stagedId = await stageFile(input.file, null, (f) => progress.set("preparing", f), input.signal);
      } catch (error) {
        if (!(error instanceof StagingUnavailable) || !unstaged) throw error;
        // Without staging the video is cleaned like a photo (the program strips an MP4's metadata) and sent whole.
        const clean = await sanitizePhoto(input.file);
        const body = new Uint8Array(await clean.arrayBuffer());
        try {
          return await unstaged.profileVideo(body, clean.type, (f) => input.onProgress?.({ phase: "uploading", percent: requestPercent(f) }));
        } catch (failure) {
          throw mediaFailure(failure, t("profile_media.video_failed", "Failed to upload profile video"), t);
        }
      }
      const channel = new Channel<{ phase?: string; sent?: number; total?: number }>();
      channel.onmessage = (message) => progress.native(message);
      const answer = await upload(stagedId, () => callMethod<{ hash?: unknown; mediaHash?: unknown }>("upload_staged_profile_video", {
        stagedId, maxBodySize: input.maxBodySize ?? null, edit: null, onProgress: channel,
      }), t("profile_media.video_failed", "Failed to upload profile video"));
      const hash = typeof answer?.hash === "string" ? answer.hash : typeof answer?.mediaHash === "string" ? answer.mediaHash : null;
      if (!hash) throw new ApiFunctionError(t("profile_media.no_hash", "Upload completed but no valid media hash was returned"), 0);
      return { hash };
    },
  };
}

export type MediaPrep = ReturnType<typeof createMediaPrep>;
