import { decode } from "@msgpack/msgpack";
import { encodeBase64 } from "../bridge/shell";
import {
  AAC_CODEC, AUDIO_DECODE_LIMIT, CODEC_QUEUE_BOUND, CODEC_QUEUE_WAIT_MS, DECODE_WINDOW_BYTES, REENCODE_APPEND_BYTES,
  REENCODE_AUDIO_BITRATE, REENCODE_MAX_CHANNELS, REENCODE_SAMPLE_RATE,
} from "../lib/media/constants";
import { throwIfCancelled, UploadCancelled } from "../lib/media/mediaErrors";
import {
  audioBuffers, decoderConfig, h264Configs, KeyFrameClock, keptFrame, readDecodeWindow, ReencodeUnsupportedError,
  type ChunkSpec, type DecodeWindow, type Reencoded, type ReencodedAudio, type Rotation,
} from "../lib/media/reencode";
import { framePlacement, reencodeTarget } from "../lib/media/reencodeTarget";
import { logger } from "../state/logger";
import type { CallMethod } from "./mediaPrep";

// Re-encoding the kept part of a staged video in the page with WebCodecs:
// the native side reads the encoded samples in windows, the engine decodes
// them, each kept frame is drawn upright onto a canvas of the target size
// and encoded as H.264; the sound is decoded from the picked file and
// encoded as AAC. The encoded frames are appended to a new staged file and
// described by chunk records, from which the native side writes the MP4.

// What the re-encoding uses of the engine's codec objects, narrowed so the
// page tests can hand in their own.
export interface FrameLike {
  readonly timestamp: number;
  readonly duration: number | null;
  readonly displayWidth: number;
  readonly displayHeight: number;
  close(): void;
}

export interface EncodedLike {
  readonly type: "key" | "delta";
  readonly timestamp: number;
  readonly byteLength: number;
  copyTo(destination: Uint8Array): void;
}

type EncodedOutput = (chunk: EncodedLike, metadata?: { decoderConfig?: { description?: AllowSharedBufferSource } }) => void;

interface CodecLike {
  readonly state: string;
  flush(): Promise<void>;
  close(): void;
}

export interface DecoderLike extends CodecLike {
  readonly decodeQueueSize: number;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: unknown): void;
}

export interface EncoderLike<C> extends CodecLike {
  readonly encodeQueueSize: number;
  configure(config: C): void;
  encode(input: unknown, options?: { keyFrame?: boolean }): void;
}

interface Support {
  supported?: boolean;
}

export interface SoundBuffer {
  readonly numberOfChannels: number;
  readonly length: number;
  readonly sampleRate: number;
  getChannelData(channel: number): Float32Array;
}

export interface Surface {
  canvas: { width: number; height: number };
  context: Pick<CanvasRenderingContext2D, "setTransform" | "fillRect" | "translate" | "rotate" | "drawImage"> & { fillStyle: unknown };
}

export interface Codecs {
  VideoDecoder: {
    new (init: { output(frame: FrameLike): void; error(error: unknown): void }): DecoderLike;
    isConfigSupported(config: VideoDecoderConfig): Promise<Support>;
  };
  VideoEncoder: {
    new (init: { output: EncodedOutput; error(error: unknown): void }): EncoderLike<VideoEncoderConfig>;
    isConfigSupported(config: VideoEncoderConfig): Promise<Support>;
  };
  VideoFrame: new (image: unknown, init: { timestamp: number; duration?: number }) => FrameLike;
  EncodedVideoChunk: new (init: EncodedVideoChunkInit) => unknown;
  /** Sound needs all three; without them the sound is left to the native side. */
  AudioEncoder?: {
    new (init: { output: EncodedOutput; error(error: unknown): void }): EncoderLike<AudioEncoderConfig>;
    isConfigSupported(config: AudioEncoderConfig): Promise<Support>;
  };
  AudioData?: new (init: AudioDataInit) => { close(): void };
  /** The whole file's sound at 48 kHz. */
  decodeAudio?: (bytes: ArrayBuffer) => Promise<SoundBuffer>;
  /** A 2D canvas of the target size, off-screen when the engine has one; null without. */
  surface(width: number, height: number): Surface | null;
}

/** The engine's WebCodecs, or null when it lacks any of the video types. */
export function browserCodecs(): Codecs | null {
  const g = globalThis as Record<string, unknown>;
  if (![g.VideoDecoder, g.VideoEncoder, g.VideoFrame, g.EncodedVideoChunk].every((type) => typeof type === "function")) return null;
  const Offline = typeof OfflineAudioContext === "function" ? OfflineAudioContext : undefined;
  return {
    VideoDecoder: g.VideoDecoder as Codecs["VideoDecoder"],
    VideoEncoder: g.VideoEncoder as Codecs["VideoEncoder"],
    VideoFrame: g.VideoFrame as Codecs["VideoFrame"],
    EncodedVideoChunk: g.EncodedVideoChunk as Codecs["EncodedVideoChunk"],
    AudioEncoder: typeof g.AudioEncoder === "function" ? (g.AudioEncoder as Codecs["AudioEncoder"]) : undefined,
    AudioData: typeof g.AudioData === "function" ? (g.AudioData as Codecs["AudioData"]) : undefined,
    decodeAudio: Offline ? (bytes) => new Offline(1, 1, REENCODE_SAMPLE_RATE).decodeAudioData(bytes) : undefined,
    surface: (width, height) => {
      if (typeof OffscreenCanvas === "function") {
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext("2d");
        if (context) return { canvas, context: context as unknown as Surface["context"] };
      }
      if (typeof document === "undefined") return null;
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d");
      return context ? { canvas, context } : null;
    },
  };
}

export interface ReencodeRequest {
  /** The picked file, for its sound. */
  file: Blob;
  /** The staged copy of the file the native side reads the windows from. */
  sourceId: string;
  startMs: number;
  maxMs: number;
  onFraction?: (fraction: number) => void;
  signal?: AbortSignal;
}

// A failure of a native command during re-encoding: reported as it is, not
// as the engine being unable to re-encode.
class NativeFailure {
  constructor(readonly cause: unknown) {}
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function copyBytes(source: AllowSharedBufferSource): Uint8Array {
  const view = ArrayBuffer.isView(source) ? new Uint8Array(source.buffer, source.byteOffset, source.byteLength) : new Uint8Array(source);
  return view.slice();
}

function encodedBytes(chunk: EncodedLike): Uint8Array {
  const data = new Uint8Array(chunk.byteLength);
  chunk.copyTo(data);
  return data;
}

function closeCodec(codec: CodecLike | null): void {
  if (codec && codec.state !== "closed") {
    try {
      codec.close();
    } catch {
      // Already closed by an error of its own.
    }
  }
}

/** The encoded output, appended to its staged file in batches, one append after another. */
class OutputBatches {
  private pending: Uint8Array[] = [];
  private pendingBytes = 0;
  private chain: Promise<void> = Promise.resolve();
  private failure: NativeFailure | null = null;

  constructor(private readonly append: (bytes: Uint8Array) => Promise<unknown>) {}

  add(bytes: Uint8Array): void {
    this.pending.push(bytes);
    this.pendingBytes += bytes.byteLength;
    if (this.pendingBytes >= REENCODE_APPEND_BYTES) this.flush();
  }

  /** Throws the first failed append. */
  check(): void {
    if (this.failure) throw this.failure;
  }

  async finish(): Promise<void> {
    this.flush();
    await this.chain;
    this.check();
  }

  /** Every append started so far has ended. */
  settled(): Promise<void> {
    return this.chain;
  }

  private flush(): void {
    if (this.pendingBytes === 0) return;
    const joined = new Uint8Array(this.pendingBytes);
    let at = 0;
    for (const part of this.pending) {
      joined.set(part, at);
      at += part.byteLength;
    }
    this.pending = [];
    this.pendingBytes = 0;
    this.chain = this.chain.then(async () => {
      if (this.failure) return;
      try {
        await this.append(joined);
      } catch (error) {
        this.failure = new NativeFailure(error);
      }
    });
  }
}

function draw(surface: Surface, rotation: Rotation, frame: FrameLike): void {
  const { canvas, context } = surface;
  const place = framePlacement(rotation, canvas, { width: frame.displayWidth, height: frame.displayHeight });
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.fillStyle = "#000";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.translate(canvas.width / 2, canvas.height / 2);
  context.rotate(place.radians);
  context.drawImage(frame as unknown as CanvasImageSource, -place.width / 2, -place.height / 2, place.width, place.height);
  context.setTransform(1, 0, 0, 1, 0, 0);
}

interface Sound {
  record: ReencodedAudio;
  bytes: Uint8Array[];
}

/** The kept part's sound as AAC; null when there is none or it cannot be encoded here (the log says which). */
async function reencodeSound(codecs: Codecs, request: ReencodeRequest, stop: AbortSignal): Promise<Sound | null> {
  const { AudioEncoder, AudioData, decodeAudio } = codecs;
  let encoder: EncoderLike<AudioEncoderConfig> | null = null;
  let sound: Sound | null = null;
  try {
    if (AudioEncoder && AudioData && decodeAudio && request.file.size <= AUDIO_DECODE_LIMIT) {
      const decoded = await decodeAudio(await request.file.arrayBuffer());
      const channels = Math.min(decoded.numberOfChannels, REENCODE_MAX_CHANNELS);
      const sampleRate = decoded.sampleRate;
      const config: AudioEncoderConfig = { codec: AAC_CODEC, sampleRate, numberOfChannels: channels, bitrate: REENCODE_AUDIO_BITRATE };
      if (channels < 1 || !(await AudioEncoder.isConfigSupported(config)).supported) throw new Error("no AAC encoder");
      let failure: unknown = null;
      let description: Uint8Array | null = null;
      const chunks: ChunkSpec[] = [];
      const bytes: Uint8Array[] = [];
      encoder = new AudioEncoder({
        output: (chunk, metadata) => {
          if (!description && metadata?.decoderConfig?.description) description = copyBytes(metadata.decoderConfig.description);
          const data = encodedBytes(chunk);
          chunks.push({ size: data.byteLength, timestampUs: chunk.timestamp, key: true });
          bytes.push(data);
        },
        error: (error) => { failure ??= error; },
      });
      encoder.configure(config);
      const planes = Array.from({ length: channels }, (_, channel) => decoded.getChannelData(channel));
      const buffers = audioBuffers(request.startMs, request.maxMs, sampleRate, decoded.length);
      const first = buffers[0]?.[0] ?? 0;
      for (const [from, to] of buffers) {
        while (encoder.encodeQueueSize > CODEC_QUEUE_BOUND && !failure && !stop.aborted) await sleep(CODEC_QUEUE_WAIT_MS);
        if (failure) throw failure;
        if (stop.aborted) return null;
        const frames = to - from;
        const data = new Float32Array(frames * channels);
        planes.forEach((plane, channel) => data.set(plane.subarray(from, to), channel * frames));
        const timestamp = Math.round(((from - first) * 1_000_000) / sampleRate);
        const input = new AudioData({ format: "f32-planar", sampleRate, numberOfChannels: channels, numberOfFrames: frames, timestamp, data });
        try {
          encoder.encode(input);
        } finally {
          input.close();
        }
      }
      await encoder.flush();
      if (failure) throw failure;
      if (!description || chunks.length === 0) throw new Error("the sound encoder produced nothing");
      sound = { record: { sampleRate, channels, config: encodeBase64(description), chunks }, bytes };
    }
  } catch (error) {
    logger.warn("[videoReencode] sound not re-encoded", error instanceof Error ? error.message : error);
  } finally {
    closeCodec(encoder);
  }
  if (!sound) logger.warn("[videoReencode] sound kept as it is (or there is none)");
  return sound;
}

async function firstSupported(codecs: Codecs, configs: VideoEncoderConfig[]): Promise<VideoEncoderConfig | null> {
  for (const config of configs) {
    try {
      if ((await codecs.VideoEncoder.isConfigSupported(config)).supported) return config;
    } catch {
      // Not this one.
    }
  }
  return null;
}

/** A failure as the caller sees it: a native failure as it is, anything the engine threw as the re-encode error. */
function reported(error: unknown): unknown {
  if (error instanceof NativeFailure) return error.cause;
  if (error instanceof UploadCancelled || error instanceof ReencodeUnsupportedError) return error;
  const message = error instanceof Error ? error.message : String(error);
  return new ReencodeUnsupportedError(message || "the engine failed");
}

/**
 * Re-encodes the kept part of the staged video into a new staged file and
 * answers its record. Throws the re-encode error when the engine cannot do
 * it, `UploadCancelled` when the member stopped it, or a native failure as
 * it came; the output file is discarded on every failure.
 */
export async function reencodeVideo(callMethod: CallMethod, codecs: Codecs, request: ReencodeRequest): Promise<Reencoded> {
  const { startMs, maxMs, signal } = request;
  const unsupported = (reason: string) => new ReencodeUnsupportedError(reason);
  const native = async <T>(command: string, args: Record<string, unknown>): Promise<T> => {
    try {
      return await callMethod<T>(command, args);
    } catch (error) {
      throw new NativeFailure(error);
    }
  };
  const window = async (from: number): Promise<DecodeWindow | null> => {
    const answer = await native<unknown>("video_decode_window", { stagedId: request.sourceId, startMs, maxMs, from, maxBytes: DECODE_WINDOW_BYTES });
    const bytes = answer instanceof Uint8Array ? answer : answer instanceof ArrayBuffer ? new Uint8Array(answer) : null;
    if (!bytes) throw new TypeError("malformed decode window: not bytes");
    return readDecodeWindow(decode(bytes));
  };

  let decoder: DecoderLike | null = null;
  let encoder: EncoderLike<VideoEncoderConfig> | null = null;
  let outputId: string | null = null;
  let output: OutputBatches | null = null;
  const stopSound = new AbortController();
  try {
    const first = await window(0);
    if (!first) throw unsupported("codec not supported");
    const decoding = decoderConfig(first);
    if (!(await codecs.VideoDecoder.isConfigSupported(decoding).catch(() => ({ supported: false }))).supported) {
      throw unsupported(`can't decode ${first.codec}`);
    }
    const target = reencodeTarget(first.codedWidth, first.codedHeight, first.rotation);
    const encoding = await firstSupported(codecs, h264Configs(target.width, target.height));
    if (!encoding) throw unsupported("no H.264 encoder");
    const surface = codecs.surface(target.width, target.height);
    if (!surface) throw unsupported("no canvas");
    try {
      outputId = await callMethod<string>("stage_media");
    } catch {
      throw unsupported("staging unavailable");
    }
    throwIfCancelled(signal);
    const id = outputId;
    const batches = new OutputBatches((bytes) => callMethod("append_staged_media", { id, chunk: encodeBase64(bytes) }));
    output = batches;
    const sound = reencodeSound(codecs, request, stopSound.signal);

    // The codecs' callbacks cannot throw into this function: their first failure is kept and thrown at the next check.
    let failure: unknown = null;
    let avcc: Uint8Array | null = null;
    const chunks: ChunkSpec[] = [];
    const videoEncoder = new codecs.VideoEncoder({
      output: (chunk, metadata) => {
        if (!avcc && metadata?.decoderConfig?.description) avcc = copyBytes(metadata.decoderConfig.description);
        const data = encodedBytes(chunk);
        chunks.push({ size: data.byteLength, timestampUs: chunk.timestamp, key: chunk.type === "key" });
        batches.add(data);
      },
      error: (error) => { failure ??= error; },
    });
    encoder = videoEncoder;
    videoEncoder.configure(encoding);
    const keyFrames = new KeyFrameClock();
    const leadUs = first.leadUs;
    const videoDecoder = new codecs.VideoDecoder({
      output: (frame) => {
        try {
          if (failure || !keptFrame(frame.timestamp, leadUs, maxMs)) return;
          draw(surface, first.rotation, frame);
          const timestamp = frame.timestamp - leadUs;
          const upright = new codecs.VideoFrame(surface.canvas, { timestamp, ...(frame.duration !== null ? { duration: frame.duration } : {}) });
          try {
            videoEncoder.encode(upright, { keyFrame: keyFrames.due(timestamp) });
          } finally {
            upright.close();
          }
        } catch (error) {
          failure ??= error;
        } finally {
          frame.close();
        }
      },
      error: (error) => { failure ??= error; },
    });
    decoder = videoDecoder;
    videoDecoder.configure(decoding);

    const check = () => {
      throwIfCancelled(signal);
      if (failure) throw failure;
      batches.check();
    };
    let current = first;
    let done = 0;
    for (;;) {
      for (const sample of current.samples) {
        while (videoDecoder.decodeQueueSize > CODEC_QUEUE_BOUND || videoEncoder.encodeQueueSize > CODEC_QUEUE_BOUND) {
          check();
          await sleep(CODEC_QUEUE_WAIT_MS);
        }
        check();
        videoDecoder.decode(new codecs.EncodedVideoChunk({
          type: sample.key ? "key" : "delta", timestamp: sample.timestampUs, duration: sample.durationUs, data: sample.data,
        }));
      }
      done += current.samples.length;
      request.onFraction?.(current.total === 0 ? 1 : Math.min(1, done / current.total));
      if (done >= current.total) break;
      // A window that brings nothing while samples remain would ask for the same window forever.
      if (current.samples.length === 0) throw unsupported("the decode window is empty");
      check();
      const next = await window(done);
      if (!next) throw unsupported("codec not supported");
      current = next;
    }
    await videoDecoder.flush();
    check();
    await videoEncoder.flush();
    check();
    const config = avcc as Uint8Array | null;
    if (!config || chunks.length === 0) throw unsupported("the encoder produced nothing");
    const audio = await sound;
    check();
    for (const bytes of audio?.bytes ?? []) batches.add(bytes);
    await batches.finish();
    return { stagedId: id, width: target.width, height: target.height, avcc: encodeBase64(config), chunks, audio: audio?.record ?? null };
  } catch (error) {
    stopSound.abort();
    await output?.settled();
    if (outputId) await callMethod("discard_staged_media", { id: outputId }).catch(() => undefined);
    throw reported(error);
  } finally {
    closeCodec(decoder);
    closeCodec(encoder);
  }
}
