import { encode } from "@msgpack/msgpack";
import { describe, expect, it } from "vitest";
import { MiB } from "../lib/media/constants";
import { UploadCancelled } from "../lib/media/mediaErrors";
import { ReencodeUnsupportedError } from "../lib/media/reencode";
import { fakeCodecs, windowAnswer, type FakeCodecOptions } from "../testing/fakeCodecs";
import { recordedNative } from "../testing/recordedNative";
import { logger } from "../state/logger";
import { reencodeVideo, type Codecs } from "./videoReencode";

// 90 frames 1/30 s apart: 3 s of video.
const TIMES = Array.from({ length: 90 }, (_, i) => Math.round((i * 1_000_000) / 30));

function side(window: (args: { from: number }) => unknown = ({ from }) => windowAnswer(TIMES, from, 40), answers: Record<string, (args: any) => unknown> = {}) {
  return recordedNative({ video_decode_window: (args) => encode(window(args)), ...answers });
}

const file = new File([new Uint8Array(16)], "clip.webm", { type: "video/webm" });
const run = (native: ReturnType<typeof side>, codecs: Codecs, extra: Partial<Parameters<typeof reencodeVideo>[2]> = {}) =>
  reencodeVideo(native.callMethod, codecs, { file, sourceId: "src", startMs: 0, maxMs: 3_000, ...extra });

describe("reencodeVideo", () => {
  it("decodes every window, keeps the frames of the kept part and describes the encoded stream", async () => {
    // Decoding starts 1 s before the kept part at a key frame; 1.5 s are kept.
    const native = side(({ from }) => windowAnswer(TIMES, from, 40, { leadUs: 1_000_000 }));
    const { codecs, record } = fakeCodecs({ sound: { channels: 6, seconds: 3 } });
    const fractions: number[] = [];
    const result = await run(native, codecs, { startMs: 1_000, maxMs: 1_500, onFraction: (f) => fractions.push(f) });

    const windows = native.calls.filter((c) => c.cmd === "video_decode_window").map((c) => c.args);
    expect(windows).toEqual([0, 40, 80].map((from) => ({ stagedId: "src", startMs: 1_000, maxMs: 1_500, from, maxBytes: 4 * MiB })));
    expect(fractions).toEqual([40 / 90, 80 / 90, 1]);
    expect(record.decoded).toHaveLength(90);
    expect(record.decoded.filter((d) => d.type === "key").map((d) => d.timestamp)).toEqual([0, 1_000_000, 2_000_000]);
    // Frames from 1 s up to 2.5 s: 45 of them, with times from the start of the kept part.
    expect(record.encoded).toHaveLength(45);
    expect(record.encoded[0]).toMatchObject({ timestamp: 0, duration: 33_333, keyFrame: true });
    expect(record.encoded.filter((e) => e.keyFrame).map((e) => e.timestamp)).toEqual([0]);
    expect(record.encoderConfigs).toEqual([{ codec: "avc1.42E01F", width: 320, height: 240, bitrate: 6_000_000, framerate: 30, avc: { format: "avc" } }]);
    expect(record.decoderConfigs).toEqual([{ codec: "vp8", codedWidth: 320, codedHeight: 240 }]);

    expect(result).toMatchObject({ width: 320, height: 240, avcc: "AULgH/8=" });
    expect(result.chunks).toHaveLength(45);
    expect(result.chunks[1]).toEqual({ size: 100, timestampUs: record.encoded[1].timestamp, key: false });
    // Six channels are mixed down to two; the sound of the kept part only, in buffers of 4,096 frames.
    expect(result.audio).toMatchObject({ sampleRate: 48_000, channels: 2, config: "EZA=" });
    expect(record.audioEncoded).toHaveLength(Math.ceil(72_000 / 4_096));
    expect(record.audioEncoded[1]).toEqual({ timestamp: Math.round((4_096 * 1e6) / 48_000), frames: 4_096, channels: 2 });
    expect(record.audioEncoded.reduce((n, a) => n + a.frames, 0)).toBe(72_000);
    // Video bytes first, then the sound's, in the staged output.
    const staged = native.staged.get(result.stagedId)!;
    expect(staged.length).toBe(45 * 100 + result.audio!.chunks.length * 10);
    expect(staged[45 * 100 - 1]).toBe(0x11);
    expect(staged[45 * 100]).toBe(0xaa);
    expect(record.closed.sort()).toEqual(["audio encoder", "video decoder", "video encoder"]);
  });

  it("forces a key frame at least every 2 s of output", async () => {
    const long = Array.from({ length: 150 }, (_, i) => Math.round((i * 1_000_000) / 30));
    const { codecs, record } = fakeCodecs();
    await run(side(({ from }) => windowAnswer(long, from, 200)), codecs, { maxMs: 5_000 });
    expect(record.encoded.filter((e) => e.keyFrame).map((e) => e.timestamp)).toEqual([0, 2_000_000, 4_000_000]);
  });

  it.each([
    [0, 1920, 1080, { width: 1280, height: 720 }, { radians: 0, width: 1280, height: 720 }],
    [90, 1920, 1080, { width: 720, height: 1280 }, { radians: Math.PI / 2, width: 1280, height: 720 }],
    [180, 640, 360, { width: 640, height: 360 }, { radians: Math.PI, width: 640, height: 360 }],
    [270, 1080, 1920, { width: 1280, height: 720 }, { radians: (3 * Math.PI) / 2, width: 720, height: 1280 }],
  ])("draws a %i degree video upright in its target size", async (rotation, codedWidth, codedHeight, target, drawn) => {
    const { codecs, record } = fakeCodecs();
    const result = await run(side(({ from }) => windowAnswer(TIMES, from, 90, { rotation, codedWidth, codedHeight })), codecs);
    expect({ width: result.width, height: result.height }).toEqual(target);
    expect(record.encoderConfigs[0]).toMatchObject(target);
    expect(record.drawn[0].radians).toBeCloseTo(drawn.radians);
    expect(record.drawn[0].width).toBeCloseTo(drawn.width);
    expect(record.drawn[0].height).toBeCloseTo(drawn.height);
  });

  it("takes the first H.264 configuration the engine encodes", async () => {
    const { codecs, record } = fakeCodecs({ encodes: ["avc1.42001F", "avc1.4D401F"] });
    await run(side(), codecs);
    expect(record.encoderConfigs.map((c) => c.codec)).toEqual(["avc1.42001F"]);
  });

  it.each<[string, (args: { from: number }) => unknown, FakeCodecOptions, Record<string, () => unknown>]>([
    ["codec not supported", () => null, {}, {}],
    ["can't decode vp8", ({ from }) => windowAnswer(TIMES, from, 90), { decodes: ["avc1.64001f"] }, {}],
    ["no H.264 encoder", ({ from }) => windowAnswer(TIMES, from, 90), { encodes: [] }, {}],
    ["no canvas", ({ from }) => windowAnswer(TIMES, from, 90), { noCanvas: true }, {}],
    ["staging unavailable", ({ from }) => windowAnswer(TIMES, from, 90), {}, { stage_media: () => { throw "Command stage_media not found"; } }],
  ])("says \"%s\" and stages nothing when it cannot start", async (reason, window, options, answers) => {
    const native = side(window, answers);
    const { codecs } = fakeCodecs(options);
    const failure = await run(native, codecs).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ReencodeUnsupportedError);
    expect((failure as Error).message).toBe(`Video can't be re-encoded here: ${reason}`);
    expect(native.names()).not.toContain("append_staged_media");
    expect(native.names()).not.toContain("discard_staged_media");
  });

  it("turns an engine failure while decoding into the re-encode error, discarding its output", async () => {
    const native = side();
    const { codecs, record } = fakeCodecs({
      onDecode: (count, fail) => { if (count === 50) fail(new DOMException("Decoding error.", "EncodingError")); },
    });
    await expect(run(native, codecs)).rejects.toThrow("Video can't be re-encoded here: Decoding error.");
    expect(native.calls.find((c) => c.cmd === "discard_staged_media")?.args).toEqual({ id: "s1" });
    expect(native.staged.has("s1")).toBe(false);
    // The failed decoder closed itself; the encoder is closed by the page.
    expect(record.closed).toEqual(["video encoder"]);
  });

  it("reports a failed append as the program's failure, after the appends already started", async () => {
    let appends = 0;
    const native = side(undefined, { append_staged_media: () => { if (++appends === 2) throw { kind: "Io", message: "disk full" }; } });
    const { codecs } = fakeCodecs({ chunkBytes: 1 * MiB });
    await expect(run(native, codecs)).rejects.toEqual({ kind: "Io", message: "disk full" });
    expect(native.names().at(-1)).toBe("discard_staged_media");
  });

  it("appends the output in batches of at least 2 MiB, one after another", async () => {
    const native = side(({ from }) => windowAnswer(TIMES.slice(0, 5), from, 5));
    const { codecs } = fakeCodecs({ chunkBytes: 1 * MiB });
    await run(native, codecs);
    const sizes = native.calls.filter((c) => c.cmd === "append_staged_media").map((c) => atob(c.args.chunk).length);
    expect(sizes).toEqual([2 * MiB, 2 * MiB, 1 * MiB]);
  });

  it("keeps the video when the sound cannot be decoded, and says so", async () => {
    const seen: string[] = [];
    const warn = logger.warn;
    logger.warn = (...args: unknown[]) => void seen.push(String(args[0]));
    try {
      const { codecs } = fakeCodecs({ sound: new DOMException("no audio", "EncodingError") });
      const result = await run(side(), codecs);
      expect(result.audio).toBeNull();
      expect(result.chunks).toHaveLength(90);
    } finally {
      logger.warn = warn;
    }
    expect(seen).toEqual(["[videoReencode] sound not re-encoded", "[videoReencode] sound kept as it is (or there is none)"]);
  });

  it("stops when cancelled and discards what it wrote", async () => {
    const controller = new AbortController();
    const native = side(({ from }) => { if (from > 0) controller.abort(); return windowAnswer(TIMES, from, 40); });
    const { codecs, record } = fakeCodecs();
    await expect(run(native, codecs, { signal: controller.signal })).rejects.toBeInstanceOf(UploadCancelled);
    expect(native.names().at(-1)).toBe("discard_staged_media");
    expect(record.decoded.length).toBeLessThanOrEqual(80);
  });

  it("never lets more than 8 decodes or encodes wait", async () => {
    const { codecs, record } = fakeCodecs();
    await run(side(), codecs);
    expect(record.maxQueue).toBeLessThanOrEqual(9);
  });

  it("refuses a window that brings no samples while some remain", async () => {
    const native = side(({ from }) => (from === 0 ? windowAnswer(TIMES, 0, 40) : { ...windowAnswer(TIMES, 0, 0) }));
    const { codecs } = fakeCodecs();
    await expect(run(native, codecs)).rejects.toThrow("Video can't be re-encoded here: the decode window is empty");
  });
});
