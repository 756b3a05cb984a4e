// What a voice message's player shows as its length. A recording made in
// short slices is a fragmented MP4 whose header names about one second, so
// the engine's duration can be missing or far too short; the message itself
// carries the length that was recorded.

/** A duration shorter than this share of the recorded length is not believed. */
const BELIEVED_SHARE = 0.9;

const positive = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n) && n > 0;

/** The length to show in seconds: the element's when it is sound, else the recorded one; null when neither is known. */
export function voiceLengthSeconds(elementDuration: number, recordedMs: unknown): number | null {
  const element = positive(elementDuration) ? elementDuration : null;
  if (!positive(recordedMs)) return element;
  const recorded = recordedMs / 1000;
  return element === null || element < recorded * BELIEVED_SHARE ? recorded : element;
}
