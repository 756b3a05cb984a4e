import { describe, expect, it } from "vitest";
import {
  applyMatrix, clampCrop, dragCrop, drawMatrix, editedType, initialEdit, isUntouched, mirror, outputSize, rotateClockwise,
  type Handle, type PhotoEdit, type Rect,
} from "./photoEdit";

const source = { width: 400, height: 300 };
const steps = { rotate: rotateClockwise, mirror } as const;
const run = (names: (keyof typeof steps)[], start: PhotoEdit = initialEdit(source)) => names.reduce((edit, name) => steps[name](edit, source), start);

describe("turning and mirroring", () => {
  // Where the decoded picture's top-left corner ends up in the output, after
  // each sequence of button presses on the whole picture.
  it.each<[string, (keyof typeof steps)[], [number, number], { width: number; height: number }]>([
    ["nothing", [], [0, 0], { width: 400, height: 300 }],
    ["a turn", ["rotate"], [300, 0], { width: 300, height: 400 }],
    ["two turns", ["rotate", "rotate"], [400, 300], { width: 400, height: 300 }],
    ["three turns", ["rotate", "rotate", "rotate"], [0, 400], { width: 300, height: 400 }],
    ["four turns", ["rotate", "rotate", "rotate", "rotate"], [0, 0], { width: 400, height: 300 }],
    ["a mirror", ["mirror"], [400, 0], { width: 400, height: 300 }],
    ["a turn then a mirror", ["rotate", "mirror"], [0, 0], { width: 300, height: 400 }],
    ["a mirror then a turn", ["mirror", "rotate"], [300, 400], { width: 300, height: 400 }],
    ["turn, mirror, turn", ["rotate", "mirror", "rotate"], [400, 0], { width: 400, height: 300 }],
    ["two mirrors", ["mirror", "mirror"], [0, 0], { width: 400, height: 300 }],
  ])("%s", (_name, names, corner, size) => {
    const edit = run(names);
    expect(applyMatrix(drawMatrix(edit, source), 0, 0)).toEqual(corner);
    expect(outputSize(edit)).toEqual(size);
    // The whole picture lands inside the output, corner to corner.
    const far = applyMatrix(drawMatrix(edit, source), 400, 300);
    expect([Math.abs(far[0] - corner[0]), Math.abs(far[1] - corner[1])]).toEqual([size.width, size.height]);
  });

  it("a selection turns and flips with the picture, so it keeps covering the same pixels", () => {
    // The source's region x 10..210, y 20..170.
    const chosen: PhotoEdit = { turns: 0, mirrored: false, crop: { x: 10, y: 20, width: 200, height: 150 } };
    for (const names of [["rotate"], ["mirror"], ["rotate", "mirror", "rotate"], ["mirror", "rotate", "rotate", "rotate"]] as (keyof typeof steps)[][]) {
      const edit = run(names, chosen);
      const m = drawMatrix(edit, source);
      const corners = [[10, 20], [210, 20], [10, 170], [210, 170]].map(([x, y]) => applyMatrix(m, x, y));
      const xs = corners.map((p) => p[0]).sort((a, b) => a - b);
      const ys = corners.map((p) => p[1]).sort((a, b) => a - b);
      // The region's corners are the output's corners.
      expect([xs[0], xs[3], ys[0], ys[3]], names.join(",")).toEqual([0, edit.crop.width, 0, edit.crop.height]);
    }
  });

  it("the preview transform draws the whole shown picture", () => {
    const edit = { ...run(["rotate"]), crop: { x: 50, y: 60, width: 150, height: 150 } };
    expect(applyMatrix(drawMatrix(edit, source, false), 0, 0)).toEqual([300, 0]);
    expect(applyMatrix(drawMatrix(edit, source), 0, 0)).toEqual([250, -60]);
  });
});

describe("the selection", () => {
  const bounds = { width: 400, height: 300 };
  it.each<[string, Rect, { width: number; height: number }, Rect]>([
    ["inside stays", { x: 10, y: 10, width: 200, height: 160 }, bounds, { x: 10, y: 10, width: 200, height: 160 }],
    ["too small grows to 150", { x: 10, y: 10, width: 20, height: 40 }, bounds, { x: 10, y: 10, width: 150, height: 150 }],
    ["past the edge is moved back", { x: 350, y: 250, width: 200, height: 160 }, bounds, { x: 200, y: 140, width: 200, height: 160 }],
    ["larger than the picture shrinks", { x: -5, y: -5, width: 900, height: 900 }, bounds, { x: 0, y: 0, width: 400, height: 300 }],
    ["on a small picture the whole side is the minimum", { x: 0, y: 0, width: 10, height: 10 }, { width: 64, height: 48 }, { x: 0, y: 0, width: 64, height: 48 }],
    ["fractions round", { x: 10.4, y: 10.6, width: 200.5, height: 160.2 }, bounds, { x: 10, y: 11, width: 201, height: 160 }],
  ])("%s", (_name, rect, within, expected) => {
    expect(clampCrop(rect, within)).toEqual(expected);
  });

  const start: Rect = { x: 100, y: 50, width: 200, height: 200 };
  it.each<[Handle, number, number, Rect]>([
    ["move", 20, -10, { x: 120, y: 40, width: 200, height: 200 }],
    ["move", 500, 500, { x: 200, y: 100, width: 200, height: 200 }],
    ["e", 50, 0, { x: 100, y: 50, width: 250, height: 200 }],
    ["e", 500, 0, { x: 100, y: 50, width: 300, height: 200 }],
    ["w", -150, 0, { x: 0, y: 50, width: 300, height: 200 }],
    ["w", 150, 0, { x: 150, y: 50, width: 150, height: 200 }],
    ["n", 0, -20, { x: 100, y: 30, width: 200, height: 220 }],
    ["s", 0, -100, { x: 100, y: 50, width: 200, height: 150 }],
    ["se", -30, 40, { x: 100, y: 50, width: 170, height: 240 }],
    ["nw", 30, 30, { x: 130, y: 80, width: 170, height: 170 }],
  ])("dragging %s by %d, %d", (handle, dx, dy, expected) => {
    expect(dragCrop(start, handle, dx, dy, bounds)).toEqual(expected);
  });

  it.each<[string, PhotoEdit, boolean]>([
    ["the whole picture", initialEdit(source), true],
    ["within a pixel of the origin and two of the size", { turns: 0, mirrored: false, crop: { x: 1, y: 1, width: 398, height: 298 } }, true],
    ["two pixels in", { turns: 0, mirrored: false, crop: { x: 2, y: 0, width: 398, height: 300 } }, false],
    ["three pixels smaller", { turns: 0, mirrored: false, crop: { x: 0, y: 0, width: 397, height: 300 } }, false],
    ["turned", rotateClockwise(initialEdit(source), source), false],
    ["turned all the way round", run(["rotate", "rotate", "rotate", "rotate"]), true],
    ["mirrored", mirror(initialEdit(source), source), false],
  ])("untouched: %s", (_name, edit, untouched) => {
    expect(isUntouched(edit, source)).toBe(untouched);
  });
});

it.each([["image/png", "image/png"], ["image/webp", "image/webp"], ["", "image/jpeg"], ["application/octet-stream", "image/jpeg"]])(
  "a %s photo is encoded as %s", (type, expected) => {
    expect(editedType(type)).toBe(expected);
  },
);
