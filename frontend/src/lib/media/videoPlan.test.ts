import { describe, expect, it } from "vitest";
import { maxSelectionMs, partName, planFor, readProbe, selectionPlan, splitParts } from "./videoPlan";

const probe = readProbe({ durationMs: 90_000, keyframesMs: [0, 2000], width: 1920, height: 1080 })!;

describe("splitParts", () => {
  it.each([
    ["50 s limit, 120 s selection", 0, 120_000, 50_000, [50_000, 50_000, 20_000]],
    ["40 s limit, 81 s keeps the 1 s tail", 0, 81_000, 40_000, [40_000, 40_000, 1_000]],
    ["40 s limit, 80.5 s drops the 0.5 s tail", 0, 80_500, 40_000, [40_000, 40_000]],
    ["shorter than the limit is one part", 5_000, 20_000, 40_000, [15_000]],
    ["a lone short part stays", 0, 400, 40_000, [400]],
    ["no limit is one part", 0, 300_000, Infinity, [300_000]],
  ])("%s", (_name, start, end, limit, lengths) => {
    const parts = splitParts(start, end, limit);
    expect(parts.map((p) => p.lengthMs)).toEqual(lengths);
    expect(parts[0].startMs).toBe(start);
    parts.slice(1).forEach((p, i) => expect(p.startMs).toBe(parts[i].startMs + parts[i].lengthMs));
  });

  it("allows selections up to 120 s when splitting under a shorter limit", () => {
    expect(maxSelectionMs(50_000, true)).toBe(120_000);
    expect(maxSelectionMs(50_000, false)).toBe(50_000);
    expect(maxSelectionMs(180_000, true)).toBe(180_000);
  });

  it("names parts with the fraction slash", () => {
    expect(partName("holiday.mp4", 1, 3)).toBe("holiday (2\u20443).mp4");
    expect(partName("clip", 0, 2)).toBe("clip (1\u20442)");
  });
});

describe("plans", () => {
  it("reads a probe with its defaults and refuses non-records", () => {
    expect(probe).toMatchObject({ compatible: true, container: "mp4", bytesBySecond: [] });
    expect(readProbe(null)).toBeNull();
    expect(readProbe({ durationMs: 5, container: "matroska", compatible: false })).toMatchObject({ container: "matroska", compatible: false });
  });

  it.each([
    ["compatible and within the limit: no edit", probe, 120_000, null],
    ["over the limit trims to it", probe, 60_000, { startMs: 0, maxMs: 60_000, trim: true, transcode: false }],
    ["incompatible converts whole", { ...probe, compatible: false }, Infinity, { maxMs: 90_000, trim: false, transcode: true }],
  ])("%s", (_name, p, limit, expected) => {
    const plan = planFor(p, limit);
    if (expected === null) expect(plan).toBeNull();
    else expect(plan).toMatchObject(expected);
  });

  it.each([
    ["the whole video is no trim", 0, 90_000, 120_000, null],
    ["an end within 50 ms of the end is no trim", 0, 89_960, 120_000, null],
    ["an end 51 ms early trims", 0, 89_949, 120_000, { startMs: 0, maxMs: 89_949 }],
    ["a later start trims and is capped at the limit", 10_000.4, 90_000, 60_000, { startMs: 10_000, maxMs: 60_000 }],
  ])("selection: %s", (_name, start, end, limit, expected) => {
    const plan = selectionPlan({ startMs: start, endMs: end }, probe, limit);
    if (expected === null) expect(plan).toBeNull();
    else expect(plan).toMatchObject({ ...expected, trim: true });
  });
});
