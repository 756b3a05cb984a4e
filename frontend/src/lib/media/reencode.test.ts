import { describe, expect, it } from "vitest";
import { MiB } from "./constants";
import { audioBuffers, keptFrame, pageReencodes, readDecodeWindow } from "./reencode";
import type { VideoPlan } from "./videoPlan";

const plan = (transcode: boolean, matroska: boolean): VideoPlan =>
  ({ startMs: 0, maxMs: 10_000, trim: false, transcode, matroska, width: 640, height: 360 });

describe("pageReencodes", () => {
  it.each([
    ["a Matroska video that converts", plan(true, true), 1, true, true],
    ["an MP4 estimated over 100 MiB", plan(true, false), 100 * MiB + 1, true, true],
    ["an MP4 of exactly 100 MiB is left to the program", plan(true, false), 100 * MiB, true, false],
    ["nothing without WebCodecs", plan(true, true), 200 * MiB, false, false],
    ["nothing for a plan that only trims", plan(false, true), 200 * MiB, true, false],
    ["nothing without a plan", null, 200 * MiB, true, false],
  ])("%s", (_name, p, estimate, webCodecs, expected) => {
    expect(pageReencodes(p, estimate, webCodecs)).toBe(expected);
  });
});

describe("readDecodeWindow", () => {
  const sample = { data: new Uint8Array([1]), timestampUs: 0, durationUs: 33_333, key: true };
  const record = { codec: "avc1.64001f", description: new Uint8Array([1, 2]), codedWidth: 1920, codedHeight: 1080, rotation: 90, leadUs: 500, total: 1, samples: [sample] };

  it("reads the record, with the defaults of absent fields", () => {
    expect(readDecodeWindow(record)).toEqual(record);
    const { description: _d, rotation: _r, leadUs: _l, ...bare } = record;
    expect(readDecodeWindow(bare)).toMatchObject({ description: new Uint8Array(), rotation: 0, leadUs: 0 });
  });

  it("answers null for nil: the codec is not supported", () => {
    expect(readDecodeWindow(null)).toBeNull();
  });

  it.each([
    ["no codec", { ...record, codec: "" }],
    ["a zero width", { ...record, codedWidth: 0 }],
    ["a crooked rotation", { ...record, rotation: 45 }],
    ["a sample without bytes", { ...record, samples: [{ ...sample, data: "AQ==" }] }],
    ["a sample without its key flag", { ...record, samples: [{ ...sample, key: 1 }] }],
    ["no total", { ...record, total: undefined }],
  ])("refuses %s", (_name, value) => {
    expect(() => readDecodeWindow(value)).toThrow(/malformed decode window/);
  });
});

describe("keptFrame", () => {
  it.each([
    [999_999, false], [1_000_000, true], [2_999_999, true], [3_000_000, false],
  ])("a frame at %i us with lead 1 s and 2 s kept: %s", (timestamp, kept) => {
    expect(keptFrame(timestamp, 1_000_000, 2_000)).toBe(kept);
  });
});

describe("audioBuffers", () => {
  it.each([
    ["buffers of 4,096 frames from the start, the last one short", 1_000, 200, 48_000, 480_000, [[48_000, 52_096], [52_096, 56_192], [56_192, 57_600]]],
    ["the end is clamped to the sound's length", 9_900, 1_000, 48_000, 480_000, [[475_200, 479_296], [479_296, 480_000]]],
    ["a start past the sound gives nothing", 20_000, 1_000, 48_000, 480_000, []],
  ])("%s", (_name, startMs, maxMs, rate, length, expected) => {
    expect(audioBuffers(startMs, maxMs, rate, length)).toEqual(expected);
  });
});
