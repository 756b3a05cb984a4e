import { describe, expect, it } from "vitest";
import { cutAtCodePoint } from "./textCut";

describe("cutAtCodePoint", () => {
  it("never splits a surrogate pair at the limit", () => {
    const emoji = "\u{1F600}"; // two UTF-16 units
    const cases: [string, number, string][] = [
      ["a".repeat(999) + emoji, 1000, "a".repeat(999)],
      ["a".repeat(998) + emoji + "b", 1000, "a".repeat(998) + emoji],
      [emoji + emoji, 3, emoji],
      [emoji, 1, ""],
      ["short", 1000, "short"],
      ["abc", 0, ""],
    ];
    for (const [text, limit, expected] of cases) {
      const cut = cutAtCodePoint(text, limit);
      expect(cut).toBe(expected);
      // A lone surrogate makes encodeURIComponent throw.
      expect(() => encodeURIComponent(cut)).not.toThrow();
    }
  });
});
