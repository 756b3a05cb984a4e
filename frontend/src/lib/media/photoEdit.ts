// The photo editor's geometry. The picture as shown is the decoded picture
// turned clockwise by quarter turns and then, when mirrored, flipped left to
// right; the crop selection lies in the shown picture's pixels. Each button
// acts on what is shown, so the selection turns and flips with the picture.

export type QuarterTurns = 0 | 1 | 2 | 3;

export interface Size {
  width: number;
  height: number;
}

export interface Rect extends Size {
  x: number;
  y: number;
}

export interface PhotoEdit {
  turns: QuarterTurns;
  mirrored: boolean;
  crop: Rect;
}

/** The smallest selection, on each side (the whole side on a smaller picture). */
export const MIN_CROP_PX = 150;
/** Quality of the picture that is sent. */
export const EDIT_QUALITY = 0.92;
/** Quality of the turned or mirrored preview. */
export const PREVIEW_QUALITY = 0.95;

/** Which edges of the selection a drag moves; "move" shifts all of it. */
export type Handle = "move" | "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";

const clamp = (n: number, low: number, high: number) => Math.min(high, Math.max(low, n));

export function shownSize(source: Size, turns: QuarterTurns): Size {
  return turns % 2 === 1 ? { width: source.height, height: source.width } : { ...source };
}

export function shownSizeOf(edit: PhotoEdit, source: Size): Size {
  return shownSize(source, edit.turns);
}

export function initialEdit(source: Size): PhotoEdit {
  return { turns: 0, mirrored: false, crop: { x: 0, y: 0, width: source.width, height: source.height } };
}

/** The shown picture turned a quarter clockwise, the selection with it. */
export function rotateClockwise(edit: PhotoEdit, source: Size): PhotoEdit {
  const shown = shownSizeOf(edit, source);
  const { x, y, width, height } = edit.crop;
  // Turning what is shown clockwise after a flip is one turn less before it.
  const turns = ((edit.turns + (edit.mirrored ? 3 : 1)) % 4) as QuarterTurns;
  return { turns, mirrored: edit.mirrored, crop: { x: shown.height - (y + height), y: x, width: height, height: width } };
}

/** The shown picture flipped left to right, the selection with it. */
export function mirror(edit: PhotoEdit, source: Size): PhotoEdit {
  const shown = shownSizeOf(edit, source);
  const { x, width } = edit.crop;
  return { ...edit, mirrored: !edit.mirrored, crop: { ...edit.crop, x: shown.width - (x + width) } };
}

function minSide(bounds: Size): Size {
  return { width: Math.min(MIN_CROP_PX, bounds.width), height: Math.min(MIN_CROP_PX, bounds.height) };
}

/** A selection inside the picture, at least the smallest size, in whole pixels. */
export function clampCrop(rect: Rect, bounds: Size): Rect {
  const min = minSide(bounds);
  const width = clamp(Math.round(rect.width), min.width, bounds.width);
  const height = clamp(Math.round(rect.height), min.height, bounds.height);
  return {
    x: clamp(Math.round(rect.x), 0, bounds.width - width),
    y: clamp(Math.round(rect.y), 0, bounds.height - height),
    width,
    height,
  };
}

/** The selection after dragging a handle by (dx, dy) shown pixels; the opposite edges stay. */
export function dragCrop(rect: Rect, handle: Handle, dx: number, dy: number, bounds: Size): Rect {
  const min = minSide(bounds);
  if (handle === "move") {
    return clampCrop({ ...rect, x: rect.x + dx, y: rect.y + dy }, bounds);
  }
  let left = rect.x;
  let top = rect.y;
  let right = rect.x + rect.width;
  let bottom = rect.y + rect.height;
  if (handle.includes("w")) left = clamp(left + dx, 0, right - min.width);
  if (handle.includes("e")) right = clamp(right + dx, left + min.width, bounds.width);
  if (handle.includes("n")) top = clamp(top + dy, 0, bottom - min.height);
  if (handle.includes("s")) bottom = clamp(bottom + dy, top + min.height, bounds.height);
  return clampCrop({ x: left, y: top, width: right - left, height: bottom - top }, bounds);
}

/** Nothing changed: no turn, no flip, and the selection still (nearly) the whole picture. */
export function isUntouched(edit: PhotoEdit, source: Size): boolean {
  const { x, y, width, height } = edit.crop;
  return edit.turns === 0 && !edit.mirrored
    && Math.abs(x) <= 1 && Math.abs(y) <= 1
    && Math.abs(width - source.width) <= 2 && Math.abs(height - source.height) <= 2;
}

/** The size of the picture that is sent. */
export function outputSize(edit: PhotoEdit): Size {
  return { width: Math.max(1, Math.round(edit.crop.width)), height: Math.max(1, Math.round(edit.crop.height)) };
}

/** A canvas transform [a, b, c, d, e, f]. */
export type Matrix = [number, number, number, number, number, number];

/**
 * The transform that draws the decoded picture at (0, 0) onto the output
 * canvas: turned, flipped, then moved so the selection starts at the origin.
 * Pass `withCrop` false for the preview of the whole shown picture.
 */
export function drawMatrix(edit: PhotoEdit, source: Size, withCrop = true): Matrix {
  const { width: w, height: h } = source;
  const turned: Matrix[] = [
    [1, 0, 0, 1, 0, 0],
    [0, 1, -1, 0, h, 0],
    [-1, 0, 0, -1, w, h],
    [0, -1, 1, 0, 0, w],
  ];
  let [a, b, c, d, e, f] = turned[edit.turns];
  if (edit.mirrored) {
    const shownWidth = shownSizeOf(edit, source).width;
    [a, c, e] = [-a, -c, shownWidth - e];
  }
  if (withCrop) {
    e -= edit.crop.x;
    f -= edit.crop.y;
  }
  // Normalise -0, which reads badly in tests and logs.
  return [a, b, c, d, e, f].map((n) => n + 0) as Matrix;
}

/** Where the transform puts a point. */
export function applyMatrix([a, b, c, d, e, f]: Matrix, x: number, y: number): [number, number] {
  return [a * x + c * y + e, b * x + d * y + f];
}

/** The type an edited photo is encoded in: its own, JPEG when it has none. */
export function editedType(type: string): string {
  return type.startsWith("image/") ? type : "image/jpeg";
}

/** A keyboard step on the selection: a hundredth of the shown side, ten times that with Shift. */
export function keyStep(shown: Size, large: boolean): { x: number; y: number } {
  const factor = large ? 10 : 1;
  return { x: Math.max(1, Math.round(shown.width / 100)) * factor, y: Math.max(1, Math.round(shown.height / 100)) * factor };
}
