import { MAX_MOOV_BYTES } from "./constants";

// The top-level boxes of an MP4 up to its `moov`: where `moov` lies and the
// byte ranges of the boxes before it that a trimmed copy needs.

export type ByteRange = [start: number, end: number];
export type ReadBytes = (offset: number, length: number) => Promise<Uint8Array>;

export interface MoovLocation {
  offset: number;
  size: number;
  /** `ftyp` whole, the first 16 bytes of every other box before `moov`. */
  headerRanges: ByteRange[];
}

const FTYP = "ftyp";
const MOOV = "moov";

function boxType(head: Uint8Array): string {
  return String.fromCharCode(head[4], head[5], head[6], head[7]);
}

/** Walks the top-level boxes; null when there is no `moov`, a box is malformed or `moov` is over 64 MiB. */
export async function findMoov(fileSize: number, read: ReadBytes): Promise<MoovLocation | null> {
  const headerRanges: ByteRange[] = [];
  let offset = 0;
  while (fileSize - offset >= 8) {
    const head = await read(offset, Math.min(16, fileSize - offset));
    if (head.length < 8) return null;
    const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
    let size = view.getUint32(0);
    if (size === 1) {
      if (head.length < 16) return null;
      size = Number(view.getBigUint64(8));
    } else if (size === 0) {
      size = fileSize - offset;
    }
    if (size < 8) return null;
    const type = boxType(head);
    if (type === MOOV) return size > MAX_MOOV_BYTES ? null : { offset, size, headerRanges };
    headerRanges.push([offset, offset + (type === FTYP ? size : Math.min(size, 16))]);
    offset += size;
  }
  return null;
}

/** Sorted by start, a range merged into the previous one when it starts at or before that one's end. */
export function mergeRanges(ranges: ByteRange[]): ByteRange[] {
  const sorted = ranges.filter(([s, e]) => e > s).map(([s, e]) => [s, e] as ByteRange).sort((a, b) => a[0] - b[0]);
  const merged: ByteRange[] = [];
  for (const range of sorted) {
    const last = merged[merged.length - 1];
    if (last && range[0] <= last[1]) last[1] = Math.max(last[1], range[1]);
    else merged.push(range);
  }
  return merged;
}

/** Each range cut into slices of at most `chunk` bytes, in file order. */
export function rangeSlices(ranges: ByteRange[], chunk: number): ByteRange[] {
  const slices: ByteRange[] = [];
  for (const [start, end] of ranges) {
    for (let at = start; at < end; at += chunk) slices.push([at, Math.min(end, at + chunk)]);
  }
  return slices;
}
