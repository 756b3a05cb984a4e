import { describe, expect, it } from "vitest";
import { createApi } from "./api";
import { ATTACHMENT_LIMIT } from "../lib/media/constants";
import { createMediaApi, offeredExpirations, profileAlbumBadgeCover } from "./mediaApi";

type Media = ReturnType<typeof createMediaApi>;

// The route function over a recorded service: answers by "METHOD path".
function service(answers: Record<string, { status: number; body?: unknown } | (() => { status: number; body?: unknown })> = {}) {
  const calls: string[] = [];
  const api = createApi(async (path, options) => {
    const method = options?.method ?? "GET";
    calls.push(`${method} ${path}`);
    const entry = answers[`${method} ${path.split("?")[0]}`] ?? { status: 204 };
    const answer = typeof entry === "function" ? entry() : entry;
    const text = answer.body === undefined ? "" : JSON.stringify(answer.body);
    return { status: answer.status, text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
  });
  return { api, calls };
}

describe("albums", () => {
  it("allows one album when the service names no limit", async () => {
    const { api } = service({ "GET /api/v1/me/albums/limits": { status: 200, body: {} } });
    expect(await createMediaApi({ api }).getOwnAlbumStorage()).toBe(1);
  });

  it.each([
    ["its id", { id: 31 }, 31],
    ["its content id without an id", { contentId: 32 }, 32],
    ["its id before its content id", { id: 33, contentId: 34 }, 33],
    ["a text id", { id: "35" }, null],
    ["a fractional id", { contentId: 3.5 }, null],
    ["nothing", null, null],
  ])("takes an album video upload's answer by %s and drops the album copies", async (_name, answer, contentId) => {
    const { api } = service();
    const media = createMediaApi({ api, albumVideo: async () => answer });
    let notified = 0;
    media.onAlbumsChanged(() => notified++);
    const upload = media.uploadOwnAlbumVideo({ albumId: 5, file: new File(["x"], "v.mp4"), announce: false });
    if (contentId === null) await expect(upload).rejects.toThrow("Invalid upload content response");
    else expect(await upload).toEqual({ contentId });
    expect(notified).toBe(1);
  });

  it("reads the album count and the video limits from the album limits", async () => {
    const { api } = service({ "GET /api/v1/me/albums/limits": { status: 200, body: { maxAlbums: 4, maxVideosPerAlbum: 2, maxUploadBytes: 9000 } } });
    const media = createMediaApi({ api });
    expect(await media.getOwnAlbumStorage()).toBe(4);
    expect(await media.getOwnAlbumVideoLimits()).toEqual({ maxVideos: 2, minLengthMs: null, maxUploadBytes: 9000 });
  });

  it("keeps the album list for 5 minutes and drops it on every change", async () => {
    let clock = 0;
    const { api, calls } = service({
      "GET /api/v1/me/albums": { status: 200, body: { items: [{ id: 1, name: "A" }] } },
      "POST /api/v1/albums": { status: 201, body: { id: 2 } },
    });
    const media = createMediaApi({ api, now: () => clock });
    let notified = 0;
    media.onAlbumsChanged(() => notified++);
    await media.getOwnAlbums();
    clock = 299_000;
    await media.getOwnAlbums();
    expect(calls.filter((c) => c === "GET /api/v1/me/albums")).toHaveLength(1);
    expect(await media.createOwnAlbum("B")).toEqual({ albumId: 2 });
    expect(notified).toBe(1);
    await media.getOwnAlbums();
    expect(calls.filter((c) => c === "GET /api/v1/me/albums")).toHaveLength(2);
  });

  it("renews an album's memory copy when asked past it, and forgets every copy for the next member", async () => {
    let processing = true;
    const { api, calls } = service({
      "GET /api/v1/albums/4": () => ({ status: 200, body: { name: "A", items: [{ id: 41, contentType: "image/jpeg", url: "u", processing }] } }),
      "GET /api/v1/me/albums": { status: 200, body: { items: [{ id: 4, name: "A" }] } },
    });
    const media = createMediaApi({ api });
    expect((await media.getOwnAlbumDetails(4)).items[0].processing).toBe(true);
    processing = false;
    await media.getOwnAlbumDetails(4, true);
    // What the page showed last is what the memory copy now holds.
    expect(media.ownAlbumDetailsInMemory(4)?.items[0].processing).toBe(false);
    await media.getOwnAlbums();
    media.dropCaches();
    expect(media.ownAlbumDetailsInMemory(4)).toBeNull();
    await media.getOwnAlbums();
    expect(calls.filter((c) => c === "GET /api/v1/me/albums")).toHaveLength(2);
  });

  it("sends an upload's size and cut in its query and needs an item id back", async () => {
    const { api, calls } = service({ "POST /api/v1/albums/5/items": { status: 200, body: { id: 77 } } });
    const media = createMediaApi({ api });
    const answer = await media.uploadOwnAlbumContent({ albumId: 5, body: new Uint8Array(3), contentType: "image/jpeg", announce: false, width: 4.4, height: 3, cut: { startMs: -3, lengthMs: 1500.6 } });
    expect(answer).toEqual({ contentId: 77 });
    expect(calls[0]).toBe("POST /api/v1/albums/5/items?width=4&height=3&announce=false&startMs=0&durationMs=1501");
    const bad = service({ "POST /api/v1/albums/5/items": { status: 200, body: { ok: true } } });
    await expect(createMediaApi({ api: bad.api }).uploadOwnAlbumContent({ albumId: 5, body: new Uint8Array(1), announce: true, width: 1, height: 1 }))
      .rejects.toThrow("Invalid upload content response");
  });

  it("takes forbidden on opening or unsharing as an answer and not_found on a profile's albums as none", async () => {
    const forbidden = { status: 403, body: { code: "forbidden", title: "no" } };
    const { api } = service({
      "POST /api/v1/albums/3/views": forbidden, "DELETE /api/v1/albums/3/shares/9": forbidden,
      "GET /api/v1/profiles/9/albums": { status: 404, body: { code: "not_found" } },
    });
    const media = createMediaApi({ api });
    expect(await media.openSharedAlbum(3)).toEqual({ status: 403 });
    expect(await media.removeAlbumShare(3, "9")).toEqual({ status: 403 });
    expect(await media.getSharedAlbumsForProfile("9")).toEqual([]);
  });

  it.each([
    ["shared albums", { hasAlbums: true, items: [{ id: 7, cover: { blurredUrl: "b7", thumbnailUrl: "t7" } }, { id: 8, cover: null }] }, true, 2, "b7"],
    ["a thumbnail only", { hasAlbums: true, items: [{ id: 7, cover: { thumbnailUrl: "t7" } }] }, true, 1, "t7"],
    ["albums none shared", { hasAlbums: true, items: [] }, true, 0, null],
    ["no albums", { hasAlbums: false, items: [] }, false, 0, null],
    ["an empty answer", {}, false, 0, null],
  ])("a profile's album badge from %s", async (_case, body, hasAlbums, count, cover) => {
    const { api, calls } = service({ "GET /api/v1/profiles/9/albums": { status: 200, body } });
    const share = await createMediaApi({ api }).checkProfileAlbumShare("9");
    expect([share.hasAlbums, share.items.length, profileAlbumBadgeCover(share)]).toEqual([hasAlbums, count, cover]);
    expect(calls).toEqual(["GET /api/v1/profiles/9/albums"]);
  });

  it.each([
    ["checkProfileAlbumShare", (m: Media) => m.checkProfileAlbumShare("9"), "GET /api/v1/profiles/9/albums", "Failed to check album status."],
    ["getSharedAlbumsForProfile", (m: Media) => m.getSharedAlbumsForProfile("9"), "GET /api/v1/profiles/9/albums", "Failed to load shared albums for profile"],
    ["addOwnAlbumContentByIds", (m: Media) => m.addOwnAlbumContentByIds(5, ["m1", "m2"], true), "POST /api/v1/albums/5/items/from-media", "Failed to add media to album."],
    ["getAlbumPoster", (m: Media) => m.getAlbumPoster(5, 51), "GET /api/v1/albums/5/items/51/poster", "Failed to load album poster."],
    ["unshareAlbum", (m: Media) => m.unshareAlbum(5, ["8", "9"]), "DELETE /api/v1/albums/5/shares/8", "Failed to remove album share"],
  ])("%s fails with its own text", async (_name, call, route, failure) => {
    const { api, calls } = service({ [route]: { status: 500, body: { code: "internal", title: "Broken" } } });
    await expect(call(createMediaApi({ api }))).rejects.toThrow(new RegExp(`^${failure.replace(".", "\\.")}$`));
    expect(calls).toEqual([route]);
  });

  it("adds drawer media to an album by their ids and drops the album copies", async () => {
    const bodies: unknown[] = [];
    const api = createApi(async (path, options) => {
      bodies.push([`${options?.method} ${path}`, options?.body]);
      return { status: 204, text: () => "", json: () => null, bytes: () => new Uint8Array() } as never;
    });
    const media = createMediaApi({ api });
    let notified = 0;
    media.onAlbumsChanged(() => notified++);
    await media.addOwnAlbumContentByIds(5, ["m1"], false);
    await media.unshareAlbum(5, ["8", "9"]);
    expect(bodies).toEqual([
      ["POST /api/v1/albums/5/items/from-media", { mediaIds: ["m1"], announce: false }],
      ["DELETE /api/v1/albums/5/shares/8", undefined], ["DELETE /api/v1/albums/5/shares/9", undefined],
    ]);
    expect(notified).toBe(1);
  });

  it("offers only INDEFINITE while the albums allowance is used up or empty", () => {
    expect(offeredExpirations({ total: 3, available: 0 })).toEqual(["INDEFINITE"]);
    expect(offeredExpirations({ total: 0, available: 0 })).toEqual(["INDEFINITE"]);
    expect(offeredExpirations({ total: 3, available: 1 })).toHaveLength(5);
    expect(offeredExpirations(null)).toHaveLength(5);
  });
});

describe("profile media and limits", () => {
  it("deletes profile photos one call per hash, in order, stopping at a failure", async () => {
    const { api, calls } = service({ "DELETE /api/v1/me/profile/media/b": { status: 500, body: { code: "internal" } } });
    await expect(createMediaApi({ api }).deleteProfileMedia(["a", "b", "c"])).rejects.toThrow("Failed to delete profile photos and videos");
    expect(calls).toEqual(["DELETE /api/v1/me/profile/media/a", "DELETE /api/v1/me/profile/media/b"]);
  });

  it("refuses a profile upload answer without a media hash", async () => {
    const { api } = service({ "POST /api/v1/media/profile": { status: 200, body: { hash: "short", state: "ready" } } });
    await expect(createMediaApi({ api }).uploadProfilePhoto({ body: new Uint8Array(1), thumbnail: "1,0,1,0" }))
      .rejects.toThrow("Upload completed but no valid media hash was returned");
  });

  it("sends a Now photo with the whole picture as the crop and the centred square as the thumbnail", async () => {
    const { api, calls } = service({ "POST /api/v1/media/rightnow": { status: 200, body: { mediaId: "m1", thumbnailUrl: "https://media.example/t/m1" } } });
    const sent = await createMediaApi({ api }).uploadRightNowMedia({ body: new Uint8Array(1), contentType: "image/jpeg", width: 64, height: 48 });
    expect(sent).toEqual({ mediaId: "m1", thumbnailUrl: "https://media.example/t/m1" });
    const query = Object.fromEntries(new URLSearchParams(calls[0].split("?")[1]));
    expect(query).toEqual({
      cropTop: "0", cropBottom: "48", cropLeft: "0", cropRight: "64",
      thumbnailTop: "0", thumbnailBottom: "48", thumbnailLeft: "8", thumbnailRight: "56", rotate: "0", flipVertical: "false",
    });
    const { api: empty } = service({ "POST /api/v1/media/rightnow": { status: 200, body: {} } });
    await expect(createMediaApi({ api: empty }).uploadRightNowMedia({ body: new Uint8Array(1), width: 1, height: 1 })).rejects.toThrow("Failed to upload profile image");
  });

  it("sends a profile video without a thumbnail, under the video's failure text", async () => {
    const { api, calls } = service({ "POST /api/v1/media/profile": { status: 500, body: { code: "internal", status: 500, title: "Broken" } } });
    await expect(createMediaApi({ api }).uploadProfileVideo({ body: new Uint8Array(1), contentType: "video/mp4" })).rejects.toThrow(/^Failed to upload profile video/);
    expect(calls).toEqual(["POST /api/v1/media/profile"]);
  });

  it("keeps a chat video limit for 5 minutes but asks again after an unknown one", async () => {
    let limit: unknown = [];
    const { api, calls } = service({ "GET /api/v1/me/entitlements": () => ({ status: 200, body: { items: limit } }) });
    const media = createMediaApi({ api });
    expect(await media.getChatVideoMaxMs()).toBeNull();
    limit = [{ key: "chat.video.maxDurationMs", limit: 60_000 }];
    expect(await media.getChatVideoMaxMs()).toBe(60_000);
    expect(await media.getChatVideoMaxMs()).toBe(60_000);
    expect(calls).toHaveLength(2);
    expect(calls[0]).toBe("GET /api/v1/me/entitlements?keys=chat.video.maxDurationMs");
  });

  it("sends chat media and album photos up to the attachment limit through the request, other bodies up to 4 MiB", async () => {
    const { api, calls } = service({
      "POST /api/v1/media/chat": { status: 200, body: { mediaId: "m1", url: "https://127.0.0.1/media/m1" } },
      "POST /api/v1/albums/5/items": { status: 200, body: { id: 7 } },
    });
    const media = createMediaApi({ api });
    const large = new Uint8Array(5 * 1024 * 1024);
    await media.uploadChatMedia({ body: large, contentType: "image/gif" });
    await media.uploadOwnAlbumContent({ albumId: 5, body: large, contentType: "image/jpeg", announce: false, width: 3000, height: 2250 });
    expect(calls.map((c) => c.split("?")[0])).toEqual(["POST /api/v1/media/chat", "POST /api/v1/albums/5/items"]);
    await expect(media.uploadChatMedia({ body: new Uint8Array(ATTACHMENT_LIMIT + 1) })).rejects.toMatchObject({ status: 413 });
    await expect(media.uploadProfilePhoto({ body: new Uint8Array(4 * 1024 * 1024 + 1), thumbnail: "1,0,1,0" })).rejects.toMatchObject({ status: 413 });
    expect(calls).toHaveLength(2);
  });
});
