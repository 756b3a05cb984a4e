import { describe, expect, it } from "vitest";
import { albumVideoLimitsFrom, albumVideoSkip, NO_ALBUM_VIDEO_LIMITS } from "./albumVideoLimits";

describe("album video limits", () => {
  it.each([
    ["nothing named", {}, NO_ALBUM_VIDEO_LIMITS],
    ["no answer", null, NO_ALBUM_VIDEO_LIMITS],
    ["all three", { maxAlbums: 2, maxVideosPerAlbum: 10, minVideoDurationMs: 3000, maxUploadBytes: 1000 }, { maxVideos: 10, minLengthMs: 3000, maxUploadBytes: 1000 }],
    ["an album that takes no videos", { maxVideosPerAlbum: 0 }, { ...NO_ALBUM_VIDEO_LIMITS, maxVideos: 0 }],
    ["values that are no limits", { maxVideosPerAlbum: -1, minVideoDurationMs: 0, maxUploadBytes: "5" }, NO_ALBUM_VIDEO_LIMITS],
    ["fractions", { maxVideosPerAlbum: 2.5, maxUploadBytes: 10.5 }, NO_ALBUM_VIDEO_LIMITS],
  ])("reads %s", (_name, answer, limits) => {
    expect(albumVideoLimitsFrom(answer)).toEqual(limits);
  });

  const limits = { maxVideos: 3, minLengthMs: 2500, maxUploadBytes: null };
  it.each([
    ["under the count and long enough", 2, 2500, null],
    ["at the count", 3, 60_000, "settings_albums.error_video_limit"],
    ["a millisecond short", 0, 2499, "settings_albums.error_video_too_short"],
    ["of unknown length", 0, null, null],
  ])("judges a video %s", (_name, videos, lengthMs, key) => {
    expect(albumVideoSkip("a.mp4", limits, videos, lengthMs)?.key ?? null).toBe(key);
  });

  it("names the file and the limit", () => {
    expect(albumVideoSkip("a.mp4", limits, 0, 100)?.values).toEqual({ name: "a.mp4", min: "2.5 s" });
    expect(albumVideoSkip("a.mp4", limits, 4, 100)?.values).toEqual({ name: "a.mp4", max: 3 });
  });
});
