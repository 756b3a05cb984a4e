import type { Codecs, EncodedLike, FrameLike, SoundBuffer, Surface } from "../native/videoReencode";

// Codec objects that behave as the engine's do where the re-encoding relies
// on it: output arrives later than the call that caused it, flush waits for
// what is pending, queues have sizes, errors come through the error callback.
// Everything the code under test asks of them is recorded.

export interface FakeCodecOptions {
  /** Codec strings the decoder takes; every one when absent. */
  decodes?: string[];
  /** H.264 codec strings the encoder takes. */
  encodes?: string[];
  /** Bytes of each encoded video chunk. */
  chunkBytes?: number;
  /** Called for each decode; may throw or fail the decoder. */
  onDecode?: (count: number, fail: (error: unknown) => void) => void;
  noCanvas?: boolean;
  /** The picked file's sound, or a failure; absent means no sound decoding at all. */
  sound?: { channels: number; seconds: number } | Error;
}

export interface FakeCodecRecord {
  decoderConfigs: VideoDecoderConfig[];
  encoderConfigs: VideoEncoderConfig[];
  decoded: { type: string; timestamp: number }[];
  encoded: { timestamp: number; duration?: number; keyFrame: boolean }[];
  drawn: { radians: number; width: number; height: number }[];
  audioEncoded: { timestamp: number; frames: number; channels: number }[];
  closed: string[];
  maxQueue: number;
}

const later = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const fakeDescription = new Uint8Array([1, 0x42, 0xe0, 0x1f, 0xff]);

function encodedChunk(type: "key" | "delta", timestamp: number, bytes: number, fill: number): EncodedLike {
  return { type, timestamp, byteLength: bytes, copyTo: (destination) => destination.fill(fill) };
}

export function fakeCodecs(options: FakeCodecOptions = {}): { codecs: Codecs; record: FakeCodecRecord } {
  const record: FakeCodecRecord = { decoderConfigs: [], encoderConfigs: [], decoded: [], encoded: [], drawn: [], audioEncoded: [], closed: [], maxQueue: 0 };
  const chunkBytes = options.chunkBytes ?? 100;

  class Codec {
    state = "unconfigured";
    protected pending = 0;
    protected failed: unknown = null;
    constructor(protected readonly init: { output(...args: never[]): void; error(error: unknown): void }, private readonly kind: string) {}
    protected fail(error: unknown) {
      if (this.state === "closed") return;
      this.failed = error;
      this.state = "closed";
      this.init.error(error);
    }
    protected run(work: () => void) {
      this.pending++;
      record.maxQueue = Math.max(record.maxQueue, this.pending);
      void later().then(() => {
        this.pending--;
        if (this.state !== "closed") work();
      });
    }
    async flush() {
      while (this.pending > 0) await later();
      if (this.failed) throw this.failed;
    }
    close() {
      this.state = "closed";
      record.closed.push(this.kind);
    }
  }

  class VideoDecoder extends Codec {
    static async isConfigSupported(config: VideoDecoderConfig) {
      return { supported: !options.decodes || options.decodes.includes(config.codec) };
    }
    private count = 0;
    private size = { width: 0, height: 0 };
    constructor(init: { output(frame: FrameLike): void; error(error: unknown): void }) {
      super(init, "video decoder");
    }
    get decodeQueueSize() {
      return this.pending;
    }
    configure(config: VideoDecoderConfig) {
      record.decoderConfigs.push(config);
      this.size = { width: config.codedWidth ?? 0, height: config.codedHeight ?? 0 };
      this.state = "configured";
    }
    decode(chunk: unknown) {
      const { type, timestamp, duration } = chunk as { type: string; timestamp: number; duration: number };
      record.decoded.push({ type, timestamp });
      options.onDecode?.(++this.count, (error) => this.fail(error));
      this.run(() => (this.init.output as (frame: FrameLike) => void)({
        timestamp, duration, displayWidth: this.size.width, displayHeight: this.size.height, close: () => {},
      }));
    }
  }

  class VideoEncoder extends Codec {
    static async isConfigSupported(config: VideoEncoderConfig) {
      return { supported: (options.encodes ?? ["avc1.42E01F"]).includes(config.codec) };
    }
    private sentConfig = false;
    constructor(init: { output(chunk: EncodedLike, metadata?: unknown): void; error(error: unknown): void }) {
      super(init, "video encoder");
    }
    get encodeQueueSize() {
      return this.pending;
    }
    configure(config: VideoEncoderConfig) {
      record.encoderConfigs.push(config);
      this.state = "configured";
    }
    encode(input: unknown, settings?: { keyFrame?: boolean }) {
      const frame = input as { timestamp: number; duration?: number };
      const keyFrame = settings?.keyFrame ?? false;
      record.encoded.push({ timestamp: frame.timestamp, duration: frame.duration, keyFrame });
      this.run(() => {
        const metadata = this.sentConfig ? undefined : { decoderConfig: { description: fakeDescription } };
        this.sentConfig = true;
        (this.init.output as (chunk: EncodedLike, metadata?: unknown) => void)(
          encodedChunk(keyFrame ? "key" : "delta", frame.timestamp, chunkBytes, 0x11), metadata);
      });
    }
  }

  class AudioEncoder extends Codec {
    static async isConfigSupported(config: AudioEncoderConfig) {
      return { supported: config.codec === "mp4a.40.2" && config.numberOfChannels <= 2 };
    }
    constructor(init: { output(chunk: EncodedLike, metadata?: unknown): void; error(error: unknown): void }) {
      super(init, "audio encoder");
    }
    private sentConfig = false;
    get encodeQueueSize() {
      return this.pending;
    }
    configure() {
      this.state = "configured";
    }
    encode(input: unknown) {
      const data = input as { timestamp: number; frames: number; channels: number };
      record.audioEncoded.push(data);
      this.run(() => {
        const metadata = this.sentConfig ? undefined : { decoderConfig: { description: new Uint8Array([0x11, 0x90]) } };
        this.sentConfig = true;
        (this.init.output as (chunk: EncodedLike, metadata?: unknown) => void)(encodedChunk("key", data.timestamp, 10, 0xaa), metadata);
      });
    }
  }

  const surface = (width: number, height: number): Surface => {
    const placed = { radians: 0 };
    const context = {
      fillStyle: "",
      setTransform: () => { placed.radians = 0; },
      fillRect: () => {},
      translate: () => {},
      rotate: (radians: number) => { placed.radians = radians; },
      drawImage: (_image: unknown, _x: number, _y: number, w: number, h: number) => record.drawn.push({ radians: placed.radians, width: w, height: h }),
    } as unknown as Surface["context"];
    return { canvas: { width, height }, context };
  };

  const sound = options.sound;
  const decodeAudio = sound === undefined ? undefined : async (): Promise<SoundBuffer> => {
    if (sound instanceof Error) throw sound;
    const length = Math.round(sound.seconds * 48_000);
    return { numberOfChannels: sound.channels, length, sampleRate: 48_000, getChannelData: () => new Float32Array(length) };
  };

  const codecs: Codecs = {
    VideoDecoder,
    VideoEncoder,
    VideoFrame: class {
      readonly timestamp: number;
      readonly duration: number | null;
      readonly displayWidth = 0;
      readonly displayHeight = 0;
      constructor(_image: unknown, init: { timestamp: number; duration?: number }) {
        this.timestamp = init.timestamp;
        this.duration = init.duration ?? null;
      }
      close() {}
    },
    EncodedVideoChunk: class {
      constructor(init: EncodedVideoChunkInit) {
        Object.assign(this, init);
      }
    },
    AudioEncoder,
    AudioData: class {
      constructor(init: AudioDataInit) {
        Object.assign(this, { timestamp: init.timestamp, frames: init.numberOfFrames, channels: init.numberOfChannels });
      }
      close() {}
    },
    decodeAudio,
    surface: (width, height) => (options.noCanvas ? null : surface(width, height)),
  };
  return { codecs, record };
}

/** The answer `video_decode_window` gives for samples [from, from + perWindow) of `times` (µs), 1/30 s apart. */
export function windowAnswer(times: number[], from: number, perWindow: number, extra: Record<string, unknown> = {}) {
  return {
    codec: "vp8", description: new Uint8Array(), codedWidth: 320, codedHeight: 240, rotation: 0, leadUs: 0, total: times.length,
    samples: times.slice(from, from + perWindow).map((timestampUs, i) => ({
      data: new Uint8Array([from + i]), timestampUs, durationUs: 33_333, key: (from + i) % 30 === 0,
    })),
    ...extra,
  };
}
