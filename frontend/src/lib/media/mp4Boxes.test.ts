import { describe, expect, it } from "vitest";
import { findMoov, mergeRanges, rangeSlices, type ByteRange } from "./mp4Boxes";

function box(type: string, size: number, large = false): Uint8Array {
  const bytes = new Uint8Array(Math.max(size, 16));
  const view = new DataView(bytes.buffer);
  if (large) {
    view.setUint32(0, 1);
    view.setBigUint64(8, BigInt(size));
  } else view.setUint32(0, size);
  for (let i = 0; i < 4; i++) bytes[4 + i] = type.charCodeAt(i);
  return bytes.subarray(0, size);
}

// A file described by its boxes; reads come from the box heads, the rest is zeros.
function file(boxes: [string, number, boolean?][]) {
  const size = boxes.reduce((n, [, s]) => n + s, 0);
  const heads = new Map<number, Uint8Array>();
  let at = 0;
  for (const [type, s, large] of boxes) {
    heads.set(at, box(type, Math.min(s, 16) < 16 ? s : 16, large));
    if (s >= 16) {
      const head = box(type, s > 1 << 30 ? 16 : s, large).subarray(0, 16);
      if (!large) new DataView(head.buffer, head.byteOffset).setUint32(0, s);
      heads.set(at, head);
    }
    at += s;
  }
  const read = async (offset: number, length: number) => (heads.get(offset) ?? new Uint8Array(length)).subarray(0, length);
  return { size, read };
}

describe("findMoov", () => {
  it("records ftyp whole and 16 bytes of other boxes before moov", async () => {
    const { size, read } = file([["ftyp", 32], ["free", 100], ["mdat", 5000], ["moov", 800]]);
    expect(await findMoov(size, read)).toEqual({ offset: 5132, size: 800, headerRanges: [[0, 32], [32, 48], [132, 148]] });
  });

  it("follows 64-bit sizes", async () => {
    const { size, read } = file([["ftyp", 24], ["mdat", 4096, true], ["moov", 64]]);
    expect((await findMoov(size, read))?.offset).toBe(24 + 4096);
  });

  it.each([
    ["no moov", [["ftyp", 24], ["mdat", 100]]],
    ["a box under 8 bytes", [["ftyp", 24], ["bad!", 4]]],
    ["a moov over 64 MiB", [["ftyp", 24], ["moov", 64 * 1024 * 1024 + 1]]],
  ] as [string, [string, number][]][])("%s has no probe", async (_name, boxes) => {
    const { size, read } = file(boxes);
    expect(await findMoov(size, read)).toBeNull();
  });
});

describe("ranges", () => {
  it.each<[string, ByteRange[], ByteRange[]]>([
    ["sorts and merges touching ranges", [[100, 200], [0, 32], [200, 300], [32, 48]], [[0, 48], [100, 300]]],
    ["keeps gaps", [[0, 10], [11, 20]], [[0, 10], [11, 20]]],
    ["swallows contained ranges", [[0, 100], [10, 20]], [[0, 100]]],
    ["drops empty ranges", [[5, 5], [0, 1]], [[0, 1]]],
  ])("%s", (_name, input, expected) => {
    expect(mergeRanges(input)).toEqual(expected);
  });

  it("slices ranges into chunks in file order", () => {
    expect(rangeSlices([[0, 10], [20, 25]], 4)).toEqual([[0, 4], [4, 8], [8, 10], [20, 24], [24, 25]]);
  });
});
