import { describe, expect, it } from "vitest";
import { patchWebmDuration, webmDurationOffset } from "./webmDuration";

// A small WebM: EBML header, then a Segment of unknown size holding Info and
// one Cluster whose block happens to contain the Duration element's bytes.
function webm(info: number[]): Uint8Array {
  const ebml = [0x1a, 0x45, 0xdf, 0xa3, 0x84, 0x42, 0x86, 0x81, 0x01];
  const infoElement = [0x15, 0x49, 0xa9, 0x66, 0x80 | info.length, ...info];
  const block = [0xa3, 0x8c, 0x81, 0x00, 0x00, 0x80, 0x44, 0x89, 0x88, 1, 2, 3, 4, 5];
  const cluster = [0x1f, 0x43, 0xb6, 0x75, 0x80 | block.length, ...block];
  const segment = [0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, ...infoElement, ...cluster];
  return new Uint8Array([...ebml, ...segment]);
}

const timecodeScale = [0x2a, 0xd7, 0xb1, 0x83, 0x0f, 0x42, 0x40];
const duration = [0x44, 0x89, 0x88, 0, 0, 0, 0, 0, 0, 0, 0];

describe("patchWebmDuration", () => {
  it("writes the length into the Info's Duration as a big-endian double", () => {
    const bytes = webm([...timecodeScale, ...duration]);
    const patched = patchWebmDuration(bytes, 12_500);
    const at = webmDurationOffset(bytes)!;
    expect(new DataView(patched.buffer).getFloat64(at, false)).toBe(12_500);
    // Only those eight bytes change.
    const changed = [...patched].map((b, i) => (b !== bytes[i] ? i : -1)).filter((i) => i >= 0);
    expect(changed.every((i) => i >= at && i < at + 8)).toBe(true);
  });

  it("leaves a file without a Duration in its Info unchanged, though a Cluster holds the same bytes", () => {
    const bytes = webm(timecodeScale);
    expect(webmDurationOffset(bytes)).toBeNull();
    expect([...patchWebmDuration(bytes, 12_500)]).toEqual([...bytes]);
  });

  it.each([
    ["not WebM", new Uint8Array([0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70])],
    ["empty", new Uint8Array()],
    ["cut inside the header", webm([...timecodeScale, ...duration]).slice(0, 12)],
  ])("leaves %s unchanged", (_name, bytes) => {
    expect(patchWebmDuration(bytes, 1000)).toBe(bytes);
  });
});
