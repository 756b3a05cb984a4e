import { ApiFunctionError } from "../errors";

// What an album takes in videos: how many, how short, how large. A limit the
// service does not name is no limit; the service itself stays the judge.

export interface AlbumVideoLimits {
  maxVideos: number | null;
  minLengthMs: number | null;
  maxUploadBytes: number | null;
}

export const NO_ALBUM_VIDEO_LIMITS: AlbumVideoLimits = { maxVideos: null, minLengthMs: null, maxUploadBytes: null };

const whole = (value: unknown, least: number): number | null =>
  typeof value === "number" && Number.isInteger(value) && value >= least ? value : null;

/** The video limits in the account's album limits record. */
export function albumVideoLimitsFrom(answer: unknown): AlbumVideoLimits {
  const record = (answer ?? {}) as { maxVideosPerAlbum?: unknown; minVideoDurationMs?: unknown; maxUploadBytes?: unknown };
  return {
    maxVideos: whole(record.maxVideosPerAlbum, 0),
    minLengthMs: whole(record.minVideoDurationMs, 1),
    maxUploadBytes: whole(record.maxUploadBytes, 1),
  };
}

export interface SkipText {
  key: string;
  text: string;
  values: Record<string, string | number>;
}

/** Seconds for a limit: "3 s", "2.5 s". */
const limitSeconds = (ms: number) => `${Math.round(ms / 100) / 10} s`;

/**
 * Why a picked video is not sent to an album that holds `videosInAlbum`
 * videos, or null when it may go. An unknown length is never too short.
 */
export function albumVideoSkip(name: string, limits: AlbumVideoLimits, videosInAlbum: number, lengthMs: number | null): SkipText | null {
  if (limits.maxVideos !== null && videosInAlbum >= limits.maxVideos) {
    return {
      key: "settings_albums.error_video_limit", text: "\"{{name}}\" skipped — album video limit reached (max {{max}}).",
      values: { name, max: limits.maxVideos },
    };
  }
  if (limits.minLengthMs !== null && lengthMs !== null && lengthMs < limits.minLengthMs) {
    return {
      key: "settings_albums.error_video_too_short", text: "\"{{name}}\" is too short (min {{min}}).",
      values: { name, min: limitSeconds(limits.minLengthMs) },
    };
  }
  return null;
}

/** A picked video the album does not take; the screen says so and goes on with the next file. */
export class AlbumVideoSkipped extends ApiFunctionError {
  override name = "AlbumVideoSkipped";
}
