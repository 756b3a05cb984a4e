// Sizes and limits of media preparation, in one place.

export const MiB = 1024 * 1024;
/** Bytes per staged append or write. */
export const STAGING_CHUNK = 4 * MiB;
/** Larger request bodies never cross the bridge whole: they are staged and sent natively. */
export const INLINE_BODY_LIMIT = 4 * MiB;
/** The largest attachment the service takes. */
export const ATTACHMENT_LIMIT = 120 * MiB;
/** The largest photo the sanitiser reads; a larger one is refused before it crosses the bridge. */
export const MAX_PHOTO_BYTES = 64 * MiB;
/** The largest `moov` box the page reads to probe an MP4. */
export const MAX_MOOV_BYTES = 64 * MiB;
/** How much of a Matroska file is sent for probing. */
export const MATROSKA_HEAD_BYTES = 4 * MiB;
export const MATROSKA_MAGIC = [0x1a, 0x45, 0xdf, 0xa3] as const;
/** An MP4 that does not play as it is is re-encoded in the page above this estimate. */
export const PAGE_REENCODE_THRESHOLD = 100 * MiB;
export const REENCODE_VIDEO_BITRATE = 6_000_000;
export const REENCODE_AUDIO_BITRATE = 128_000;
export const ESTIMATE_MARGIN_BYTES = 64 * 1024;
/** The shortest trim selection, and the shortest tail part kept. */
export const MIN_SELECTION_MS = 1_000;
/** With splitting, a selection may reach this long even under a shorter limit. */
export const SPLIT_SELECTION_MS = 120_000;
/** An end this close to the video's end does not count as a trim. */
export const END_TRIM_TOLERANCE_MS = 50;

// Re-encoding in the page.
/** Samples per decode window are read up to this many bytes. */
export const DECODE_WINDOW_BYTES = 4 * MiB;
/** Encoded output is appended to its staged file in batches of at least this. */
export const REENCODE_APPEND_BYTES = 2 * MiB;
/** More pending decodes or encodes than this and the page waits before feeding more. */
export const CODEC_QUEUE_BOUND = 8;
export const CODEC_QUEUE_WAIT_MS = 4;
/** A key frame at least this often in output time, so the native cut and seeking stay cheap. */
export const KEY_FRAME_SPACING_US = 2_000_000;
export const REENCODE_FRAMERATE = 30;
/** Baseline first, then constrained baseline, then main: the first the engine encodes is used. */
export const H264_CODECS = ["avc1.42E01F", "avc1.42001F", "avc1.4D401F"] as const;
export const AAC_CODEC = "mp4a.40.2";
export const REENCODE_SAMPLE_RATE = 48_000;
export const REENCODE_MAX_CHANNELS = 2;
export const AUDIO_BUFFER_FRAMES = 4_096;
/** Sound is decoded from the whole file in memory, so only up to this size. */
export const AUDIO_DECODE_LIMIT = 512 * MiB;
