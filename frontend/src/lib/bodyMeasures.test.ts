import { describe, expect, it } from "vitest";
import { formatHeight, formatWeight } from "./bodyMeasures";

describe("body measures", () => {
  it.each([
    [180.4, "world", "180 cm"],
    [180.5, "world", "181 cm"],
    [182.88, "uk", "6 ft 0 in"],
    // 71.5 inches and more round up to six feet, never to "5 ft 12 in".
    [181.7, "american", "6 ft 0 in"],
    [181.6, "american", "5 ft 11 in"],
    [30.48, "uk", "1 ft 0 in"],
    [null, "world", null],
    [undefined, "uk", null],
    [0, "world", null],
    [Number.NaN, "american", null],
  ] as const)("height %s cm in %s units is %s", (cm, units, text) => {
    expect(formatHeight(cm, units)).toBe(text);
  });

  it.each([
    [72_499, "world", "72 kg"],
    [72_500, "uk", "73 kg"],
    [80_000, "american", "176 lb"],
    // The exact pound factor decides the last pound: 2.2 would give 499.
    [226_796, "american", "500 lb"],
    [null, "american", null],
    [-5, "world", null],
  ] as const)("weight %s g in %s units is %s", (grams, units, text) => {
    expect(formatWeight(grams, units)).toBe(text);
  });
});
