import { describe, expect, it } from "vitest";
import { ATTACHMENT_LIMIT } from "./constants";
import { checkUploadSize, estimateSize, reencodedSize } from "./sizeEstimate";
import { readProbe, type VideoPlan } from "./videoPlan";

const plan = (startMs: number, maxMs: number): VideoPlan =>
  ({ startMs, maxMs, trim: true, transcode: false, matroska: false, width: 640, height: 360 });

describe("estimateSize", () => {
  const probe = readProbe({ durationMs: 10_000, keyframesMs: [0, 4000, 8000], bytesBySecond: [0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000] })!;

  it.each([
    ["no plan is the file's size", null, false, 5_000, 5_000],
    ["re-encoding uses the target bitrate", plan(0, 10_000), true, 5_000, Math.round((6_128_000 / 8) * 10 * 1.05) + 65_536],
    // From the keyframe at 4 s (index 4) to ceil(9.5) = 10: (1000 - 400) x 1.01 + 64 KiB.
    ["a window counts from its keyframe", plan(5_000, 4_500), false, 1000, Math.round(600 * 1.01) + 65_536],
    ["the end index is clamped", plan(8_000, 60_000), false, 1000, Math.round(200 * 1.01) + 65_536],
  ])("%s", (_name, p, reencode, size, expected) => {
    expect(estimateSize(size, probe, p, reencode)).toBe(expected);
  });

  it("scales the file's size when the probe has no byte table", () => {
    const bare = readProbe({ durationMs: 10_000 })!;
    expect(estimateSize(1_000_000, bare, plan(0, 2_500), false)).toBe(250_000);
    expect(estimateSize(1_000_000, bare, plan(0, 20_000), false)).toBe(1_000_000);
  });

  it("grows with the length when re-encoding", () => {
    expect(reencodedSize(2_000)).toBeLessThan(reencodedSize(4_000));
  });
});

describe("checkUploadSize", () => {
  it("takes exactly 120 MiB and refuses one byte more with 413", () => {
    expect(() => checkUploadSize(ATTACHMENT_LIMIT)).not.toThrow();
    expect(() => checkUploadSize(ATTACHMENT_LIMIT + 1)).toThrow("Attachment is too large. Limit is 120MB.");
    try {
      checkUploadSize(ATTACHMENT_LIMIT + 1);
    } catch (error) {
      expect((error as { status: number }).status).toBe(413);
    }
  });

  it("uses a smaller place limit, never a larger one", () => {
    expect(() => checkUploadSize(2_000, 1_000)).toThrow(/too large/);
    expect(() => checkUploadSize(ATTACHMENT_LIMIT + 1, 2 * ATTACHMENT_LIMIT)).toThrow(/too large/);
  });
});
