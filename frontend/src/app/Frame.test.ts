import { describe, expect, it } from "vitest";
import { keyboardInset, relativeTime } from "./Frame";

describe("frame helpers", () => {
  it.each([
    [800, 800, 0, 0],
    [800, 745, 0, 0],
    [800, 740, 0, 60],
    [800, 500, 0, 300],
    [800, 500, 20, 280],
    [800, 900, 0, 0],
  ])("window %d, viewport %d at %d: inset %d", (win, vv, top, inset) => {
    expect(keyboardInset(win, vv, top)).toBe(inset);
  });

  it.each([
    [-30_000, "30 sec. ago"],
    [-5 * 60_000, "5 min. ago"],
    [-3 * 3_600_000, "3 hr. ago"],
    [-2 * 86_400_000, "2 days ago"],
  ])("%d ms reads %s", (delta, text) => {
    expect(relativeTime(1_000_000_000_000 + delta, 1_000_000_000_000, "en-US")).toBe(text);
  });
});
