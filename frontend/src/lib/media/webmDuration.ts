// Recorders write WebM without a duration. The duration is written into the
// Duration element of the Segment Info that comes before the first Cluster,
// and nowhere else: elsewhere the same bytes may be sound.

const EBML_HEADER = 0x1a45dfa3;
const SEGMENT = 0x18538067;
const INFO = 0x1549a966;
const CLUSTER = 0x1f43b675;
const DURATION = 0x4489;

interface Element {
  id: number;
  dataStart: number;
  // null for an element of unknown size, which runs to the end of its parent
  size: number | null;
}

function vint(bytes: Uint8Array, at: number, keepMarker: boolean): { value: number; length: number; unknown: boolean } | null {
  if (at >= bytes.length) return null;
  const first = bytes[at];
  let length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) length++;
  if (length > 8 || at + length > bytes.length) return null;
  let value = keepMarker ? first : first & (0xff >> length);
  let allOnes = value === (0xff >> length);
  for (let i = 1; i < length; i++) {
    value = value * 256 + bytes[at + i];
    if (bytes[at + i] !== 0xff) allOnes = false;
  }
  return { value, length, unknown: !keepMarker && allOnes };
}

function elementAt(bytes: Uint8Array, at: number): Element | null {
  const id = vint(bytes, at, true);
  if (!id || id.length > 4) return null;
  const size = vint(bytes, at + id.length, false);
  if (!size) return null;
  return { id: id.value, dataStart: at + id.length + size.length, size: size.unknown ? null : size.value };
}

/** Where the 8-byte Duration value lies, or null when the file has none before its first Cluster. */
export function webmDurationOffset(bytes: Uint8Array): number | null {
  let at = 0;
  let segment: Element | null = null;
  while (at < bytes.length) {
    const element = elementAt(bytes, at);
    if (!element) return null;
    if (element.id === SEGMENT) {
      segment = element;
      break;
    }
    if (element.id !== EBML_HEADER || element.size === null) return null;
    at = element.dataStart + element.size;
  }
  if (!segment) return null;
  const segmentEnd = segment.size === null ? bytes.length : Math.min(bytes.length, segment.dataStart + segment.size);
  at = segment.dataStart;
  while (at < segmentEnd) {
    const child = elementAt(bytes, at);
    if (!child || child.id === CLUSTER || child.size === null) return null;
    const childEnd = child.dataStart + child.size;
    if (child.id === INFO) {
      let inner = child.dataStart;
      while (inner < Math.min(childEnd, segmentEnd)) {
        const field = elementAt(bytes, inner);
        if (!field || field.size === null) return null;
        if (field.id === DURATION) {
          return field.size === 8 && field.dataStart + 8 <= bytes.length ? field.dataStart : null;
        }
        inner = field.dataStart + field.size;
      }
      return null;
    }
    at = childEnd;
  }
  return null;
}

/** A copy with the duration written in, or the bytes unchanged when there is no place for it. */
export function patchWebmDuration(bytes: Uint8Array, durationMs: number): Uint8Array {
  const offset = webmDurationOffset(bytes);
  if (offset === null) return bytes;
  const patched = bytes.slice();
  new DataView(patched.buffer, patched.byteOffset, patched.byteLength).setFloat64(offset, durationMs, false);
  return patched;
}
