import { describe, expect, it } from "vitest";
import {
  drawOrder, moveEnd, moveStart, stripTiles, tileTimeMs, tileWidthPx, viewStartFor, visibleSpanMs, type Selection, type TrimBounds,
} from "./trimEditor";

const S = 1_000;

describe("the visible span", () => {
  it.each<[string, TrimBounds, number]>([
    ["a video up to three limits long shows whole", { durationMs: 150 * S, limitMs: 50 * S, splitting: true }, 150 * S],
    ["a longer one shows three limits", { durationMs: 600 * S, limitMs: 50 * S, splitting: true }, 150 * S],
    ["without splitting too", { durationMs: 600 * S, limitMs: 20 * S, splitting: false }, 60 * S],
    ["with splitting too, though a selection may be longer", { durationMs: 600 * S, limitMs: 20 * S, splitting: true }, 60 * S],
    ["no limit shows everything", { durationMs: 600 * S, limitMs: Infinity, splitting: true }, 600 * S],
  ])("%s", (_name, bounds, span) => {
    expect(visibleSpanMs(bounds)).toBe(span);
  });
});

describe("moving the handles", () => {
  const bounds: TrimBounds = { durationMs: 200 * S, limitMs: 50 * S, splitting: true };
  const alone: TrimBounds = { ...bounds, splitting: false };
  // A 600 px strip showing 150 s: 250 ms a pixel, so 24 px are 6 s.
  const msPerPx = 250;

  it.each<[string, Selection, number, TrimBounds, Selection]>([
    ["the start moves freely", { startMs: 0, endMs: 50 * S }, 10 * S, bounds, { startMs: 10 * S, endMs: 50 * S }],
    ["the end follows a start that would leave under 1 s", { startMs: 0, endMs: 50 * S }, 49_500, bounds, { startMs: 49_500, endMs: 50_500 }],
    ["the end follows a start that would make it too long", { startMs: 0, endMs: 50 * S }, -1, alone, { startMs: 0, endMs: 50 * S }],
    ["the start stays 1 s before the end of the video", { startMs: 0, endMs: 50 * S }, 250 * S, bounds, { startMs: 199 * S, endMs: 200 * S }],
    ["the end is pulled in to the longest selection", { startMs: 0, endMs: 120 * S }, 30 * S, alone, { startMs: 30 * S, endMs: 80 * S }],
  ])("start: %s", (_name, from, to, b, expected) => {
    expect(moveStart(from, to, b)).toEqual(expected);
  });

  it.each<[string, Selection, number, TrimBounds, Selection]>([
    ["within 24 px of the limit snaps to it", { startMs: 0, endMs: 10 * S }, 44 * S, bounds, { startMs: 0, endMs: 50 * S }],
    ["from beyond it too", { startMs: 0, endMs: 10 * S }, 56 * S, bounds, { startMs: 0, endMs: 50 * S }],
    ["further away does not snap", { startMs: 0, endMs: 10 * S }, 43_900, bounds, { startMs: 0, endMs: 43_900 }],
    ["the snap counts from the start", { startMs: 20 * S, endMs: 30 * S }, 66 * S, bounds, { startMs: 20 * S, endMs: 70 * S }],
    ["with splitting a selection reaches 120 s", { startMs: 0, endMs: 50 * S }, 150 * S, bounds, { startMs: 0, endMs: 120 * S }],
    ["without splitting it stops at the limit", { startMs: 0, endMs: 10 * S }, 150 * S, alone, { startMs: 0, endMs: 50 * S }],
    ["at least 1 s", { startMs: 5 * S, endMs: 10 * S }, 5_200, bounds, { startMs: 5 * S, endMs: 6 * S }],
    ["never past the video's end", { startMs: 150 * S, endMs: 160 * S }, 230 * S, bounds, { startMs: 150 * S, endMs: 200 * S }],
  ])("end: %s", (_name, from, to, b, expected) => {
    expect(moveEnd(from, to, b, msPerPx)).toEqual(expected);
  });

  it.each([
    ["inside the view stays", 50 * S, 80 * S, 50 * S],
    ["before it moves the view back", 50 * S, 20 * S, 20 * S],
    ["after it moves the view on", 50 * S, 260 * S, 110 * S],
    ["the view never runs past the end", 50 * S, 400 * S, 150 * S],
  ])("view: %s", (_name, view, focus, expected) => {
    expect(viewStartFor(view, focus, 150 * S, 300 * S)).toBe(expected);
  });
});

describe("thumbnails", () => {
  it("cover the whole video at the strip's scale", () => {
    // 600 px showing 150 s with 160 px thumbnails: 40 s each, 8 over 300 s.
    expect(stripTiles(300 * S, 150 * S, 600, 160)).toEqual({ count: 8, tileMs: 40 * S });
    expect(stripTiles(300 * S, 150 * S, 0, 160)).toEqual({ count: 0, tileMs: 0 });
  });

  it("are drawn nearest the view's centre first, four beyond each edge, none past the video", () => {
    const tiles = { count: 20, tileMs: 10 * S };
    // The view 50-100 s shows thumbnails 5-9, centred on 75 s.
    expect(drawOrder(tiles, 50 * S, 50 * S)).toEqual([7, 6, 8, 5, 9, 4, 10, 3, 11, 2, 12, 1, 13]);
    expect(drawOrder(tiles, 0, 30 * S)).toEqual([1, 0, 2, 3, 4, 5, 6]);
    expect(drawOrder(tiles, 170 * S, 30 * S)).toEqual([18, 17, 19, 16, 15, 14, 13]);
    expect(drawOrder({ count: 0, tileMs: 0 }, 0, 30 * S)).toEqual([]);
  });

  it("show the middle of their stretch, inside the video", () => {
    const tiles = { count: 3, tileMs: 4 * S };
    expect([0, 1, 2].map((i) => tileTimeMs(i, tiles, 10 * S))).toEqual([2 * S, 6 * S, 9_999]);
  });

  it.each([[1920, 1080, 171], [1080, 1920, 54], [320, 240, 128], [0, 0, 171]])("a %d x %d video gets thumbnails %d px wide", (w, h, width) => {
    expect(tileWidthPx(w, h)).toBe(width);
  });
});
