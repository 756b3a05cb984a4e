import { describe, expect, it } from "vitest";
import { keyboardInset } from "./Frame";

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
});
