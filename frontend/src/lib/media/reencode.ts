import {
  AUDIO_BUFFER_FRAMES, H264_CODECS, KEY_FRAME_SPACING_US, PAGE_REENCODE_THRESHOLD, REENCODE_FRAMERATE, REENCODE_VIDEO_BITRATE,
} from "./constants";
import type { VideoPlan } from "./videoPlan";

// The pure half of re-encoding a video in the page: when it happens, the
// decode windows the native side hands over, which frames are kept, when a
// key frame is forced, and the records the native side builds MP4 tracks from.

export type Rotation = 0 | 90 | 180 | 270;

export interface WindowSample {
  data: Uint8Array;
  timestampUs: number;
  durationUs: number;
  key: boolean;
}

/** A batch of encoded samples of the kept window, with what the decoder needs. */
export interface DecodeWindow {
  codec: string;
  description: Uint8Array;
  codedWidth: number;
  codedHeight: number;
  rotation: Rotation;
  /** Decoded time before the kept part starts (decoding begins at a key frame). */
  leadUs: number;
  /** Samples over all windows of the range. */
  total: number;
  samples: WindowSample[];
}

/** One encoded frame as the native side finds it in the staged output file. */
export interface ChunkSpec {
  size: number;
  timestampUs: number;
  key: boolean;
}

export interface ReencodedAudio {
  sampleRate: number;
  channels: number;
  /** Base64 of the AAC decoder configuration. */
  config: string;
  chunks: ChunkSpec[];
}

/** The re-encoded stream: video chunks first in the staged file, then the sound's. */
export interface Reencoded {
  stagedId: string;
  width: number;
  height: number;
  /** Base64 of the H.264 decoder configuration record. */
  avcc: string;
  chunks: ChunkSpec[];
  audio: ReencodedAudio | null;
}

/** Re-encoding is not possible here; the reason follows the fixed prefix. */
export class ReencodeUnsupportedError extends Error {
  override name = "ReencodeUnsupportedError";
  constructor(readonly reason: string) {
    super(`Video can't be re-encoded here: ${reason}`);
  }
}

/**
 * Whether the page converts this video itself: only with WebCodecs and a plan
 * that converts, and then for every Matroska file (the native side cannot
 * read its frames into an MP4) or an MP4 whose kept part would be large.
 */
export function pageReencodes(plan: VideoPlan | null, nativeEstimate: number, webCodecs: boolean): boolean {
  if (!webCodecs || !plan?.transcode) return false;
  return plan.matroska || nativeEstimate > PAGE_REENCODE_THRESHOLD;
}

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const bytes = (v: unknown): Uint8Array | null => (v instanceof Uint8Array ? v : v instanceof ArrayBuffer ? new Uint8Array(v) : null);

/** The decoded answer of `video_decode_window`: null when the codec is not supported; throws on a malformed record. */
export function readDecodeWindow(value: unknown): DecodeWindow | null {
  if (value === null || value === undefined) return null;
  const malformed = (what: string) => new TypeError(`malformed decode window: ${what}`);
  if (typeof value !== "object") throw malformed("not a record");
  const v = value as Record<string, unknown>;
  if (typeof v.codec !== "string" || v.codec === "") throw malformed("codec");
  if (!isCount(v.codedWidth) || !isCount(v.codedHeight) || v.codedWidth === 0 || v.codedHeight === 0) throw malformed("coded size");
  const rotation = v.rotation ?? 0;
  if (rotation !== 0 && rotation !== 90 && rotation !== 180 && rotation !== 270) throw malformed("rotation");
  const leadUs = v.leadUs ?? 0;
  if (!isCount(leadUs) || !isCount(v.total) || !Array.isArray(v.samples)) throw malformed("counts");
  const samples = v.samples.map((s: unknown): WindowSample => {
    const sample = (s ?? {}) as Record<string, unknown>;
    const data = bytes(sample.data);
    if (!data || !isTime(sample.timestampUs) || !isCount(sample.durationUs) || typeof sample.key !== "boolean") throw malformed("sample");
    return { data, timestampUs: sample.timestampUs, durationUs: sample.durationUs, key: sample.key };
  });
  return {
    codec: v.codec, description: bytes(v.description) ?? new Uint8Array(), codedWidth: v.codedWidth, codedHeight: v.codedHeight,
    rotation, leadUs, total: v.total, samples,
  };
}

/** What the decoder is configured with; an empty description is left out (Annex B streams, VP8, VP9). */
export function decoderConfig(window: DecodeWindow): VideoDecoderConfig {
  return {
    codec: window.codec, codedWidth: window.codedWidth, codedHeight: window.codedHeight,
    ...(window.description.byteLength > 0 ? { description: window.description } : {}),
  };
}

/** The H.264 configurations tried in order; the first the engine supports is used. */
export function h264Configs(width: number, height: number): VideoEncoderConfig[] {
  return H264_CODECS.map((codec) => ({ codec, width, height, bitrate: REENCODE_VIDEO_BITRATE, framerate: REENCODE_FRAMERATE, avc: { format: "avc" } }));
}

/** A decoded frame is kept when it lies in [leadUs, leadUs + maxMs). */
export function keptFrame(timestampUs: number, leadUs: number, maxMs: number): boolean {
  return timestampUs >= leadUs && timestampUs < leadUs + maxMs * 1000;
}

/** Forces a key frame at the first frame and then at least every 2 s of output time. */
export class KeyFrameClock {
  private lastForcedUs = -Infinity;

  due(timestampUs: number): boolean {
    if (timestampUs - this.lastForcedUs < KEY_FRAME_SPACING_US) return false;
    this.lastForcedUs = timestampUs;
    return true;
  }
}

/** The decoded sound's frames [start, end) of the kept part, and the buffers they are encoded in. */
export function audioBuffers(startMs: number, maxMs: number, sampleRate: number, length: number): [number, number][] {
  const start = Math.min(length, Math.max(0, Math.round((startMs * sampleRate) / 1000)));
  const end = Math.min(length, Math.round(((startMs + maxMs) * sampleRate) / 1000));
  const buffers: [number, number][] = [];
  for (let at = start; at < end; at += AUDIO_BUFFER_FRAMES) buffers.push([at, Math.min(end, at + AUDIO_BUFFER_FRAMES)]);
  return buffers;
}
