import { beforeEach, describe, expect, it, vi } from "vitest";
import { createApi } from "../../api/api";
import { createMediaApi } from "../../api/mediaApi";
import { AlbumVideoSkipped } from "../../lib/media/albumVideoLimits";
import { createMediaPrep } from "../../native/mediaPrep";
import { recordedNative } from "../../testing/recordedNative";

// A picked video into an album: the album's video limits come first, then
// the staged native upload with the album's size limit.

const wired = vi.hoisted(() => ({ media: null as unknown, prep: null as unknown }));
vi.mock("../../native/useNativeBridge", () => ({
  mediaApi: () => wired.media,
  mediaPrep: () => wired.prep,
  rightNowApi: () => { throw new Error("not used here"); },
}));
const { chatVideoMessage, uploadAlbumFile } = await import("./sendMedia");

const ALBUM = 7;
const reporter = { report: () => {}, fraction: () => {} };

// An MP4 of ftyp and moov only: enough to be probed.
function clip(name = "beach.mp4"): File {
  const box = (type: string, size: number) => {
    const b = new Uint8Array(size);
    new DataView(b.buffer).setUint32(0, size);
    for (let i = 0; i < 4; i++) b[4 + i] = type.charCodeAt(i);
    return b;
  };
  return new File([box("ftyp", 24), box("moov", 64)] as BlobPart[], name, { type: "video/mp4" });
}

function setUp(limits: Record<string, unknown>, videosInAlbum: number, durationMs: number, uploaded: unknown = { id: 901 }) {
  const requests: string[] = [];
  const api = createApi(async (path, options) => {
    requests.push(`${options?.method ?? "GET"} ${path.split("?")[0]}`);
    const body = path.endsWith("/me/albums/limits") ? limits
      : path.endsWith(`/albums/${ALBUM}`) ? { name: "A", items: Array.from({ length: videosInAlbum }, (_, i) => ({ id: i + 1, contentType: "video/mp4", url: "u", processing: false })) }
      : {};
    const text = JSON.stringify(body);
    return { status: 200, text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
  });
  const native = recordedNative({
    video_trim_points: () => ({ durationMs, keyframesMs: [0], width: 640, height: 360 }),
    upload_staged_album_video: () => uploaded,
  });
  const prep = createMediaPrep(native.callMethod);
  wired.prep = prep;
  wired.media = createMediaApi({ api, albumVideo: (input) => prep.uploadAlbumVideo(input) });
  return { native, requests };
}

describe("album video limits", () => {
  beforeEach(() => { wired.media = null; wired.prep = null; });

  it.each([
    ["the album holds its most videos", { maxVideosPerAlbum: 3 }, 3, 10_000, "\"beach.mp4\" skipped — album video limit reached (max 3)."],
    ["the video is shorter than the album takes", { minVideoDurationMs: 3_000 }, 0, 2_500, "\"beach.mp4\" is too short (min 3 s)."],
    ["both, the count first", { maxVideosPerAlbum: 0, minVideoDurationMs: 1_500 }, 0, 900, "\"beach.mp4\" skipped — album video limit reached (max 0)."],
  ])("skips a video before staging it when %s", async (_name, limits, videos, durationMs, text) => {
    const { native } = setUp(limits, videos, durationMs);
    const failure = await uploadAlbumFile(ALBUM, clip(), reporter).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(AlbumVideoSkipped);
    expect((failure as Error).message).toBe(text);
    expect(native.names().filter((n) => n !== "video_trim_points")).toEqual([]);
  });

  it.each([
    ["no limits named", {}, 40, 500, null],
    ["room for one more and long enough", { maxVideosPerAlbum: 3, minVideoDurationMs: 3_000 }, 2, 3_000, null],
    ["a size limit", { maxUploadBytes: 50_000_000 }, 0, 10_000, 50_000_000],
  ])("uploads a video with %s, sending the album's size limit", async (_name, limits, videos, durationMs, maxBodySize) => {
    const { native } = setUp(limits, videos, durationMs);
    expect(await uploadAlbumFile(ALBUM, clip(), reporter)).toBe(901);
    expect(native.calls.find((c) => c.cmd === "upload_staged_album_video")!.args).toMatchObject({ albumId: ALBUM, announce: false, maxBodySize });
  });

  it("refuses a video over the album's size limit before staging it", async () => {
    const { native } = setUp({ maxUploadBytes: 50 }, 0, 10_000);
    await expect(uploadAlbumFile(ALBUM, clip(), reporter)).rejects.toMatchObject({ status: 413, message: "Attachment is too large. Limit is 120MB." });
    expect(native.names()).toEqual(["video_trim_points"]);
  });

  it("counts the album's videos afresh after each upload", async () => {
    const { requests } = setUp({ maxVideosPerAlbum: 5 }, 1, 10_000);
    await uploadAlbumFile(ALBUM, clip("a.mp4"), reporter);
    await uploadAlbumFile(ALBUM, clip("b.mp4"), reporter);
    expect(requests.filter((r) => r === `GET /api/v1/albums/${ALBUM}`)).toHaveLength(2);
  });

  it("says so when the upload answers no item id", async () => {
    setUp({}, 0, 10_000, { id: "901" });
    await expect(uploadAlbumFile(ALBUM, clip(), reporter)).rejects.toThrow("Invalid upload content response");
  });
});

describe("a chat video's message", () => {
  it.each([
    ["with the never-expiring switch on", true, "NonExpiringVideo", 2147483647],
    ["without it", false, "Video", 999999],
  ])("%s", (_name, neverExpiring, type, views) => {
    const message = chatVideoMessage({ conversationId: "101:102" } as never, { mediaId: "m1", url: "https://m.test/v.mp4" }, neverExpiring);
    expect(message).toMatchObject({ type, body: { mediaId: "m1", url: "https://m.test/v.mp4", looping: false, maxViews: views, viewsRemaining: views } });
  });
});
