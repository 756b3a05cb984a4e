import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { logger } from "../state/logger";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { AlbumStore, type AlbumItemRow } from "./albumStore";
import { MediaFiles } from "./mediaFiles";
import { PageDatabases } from "./profileDb";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let downloads: string[];
let warnings: unknown[];
let events: string[];

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-albums-"));
  downloads = [];
  warnings = [];
  events = [];
  vi.spyOn(logger, "warn").mockImplementation((text: unknown) => void warnings.push(text));
  const target = new EventTarget();
  target.addEventListener("qv:media-rows-removed", (e) => events.push(e.type));
  vi.stubGlobal("window", target);
  sql = createFakeSql(dir, async (cmd, args) => {
    if (cmd !== "media_file_download") return null;
    const url = String((args as { url: string }).url);
    downloads.push(url);
    if (url.includes("broken")) throw { kind: "Http", message: "503" };
    return { mimeType: "image/jpeg", sizeBytes: 3, contentHash: "abc" };
  });
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => 1_700_000_000_000 });
  await dbs.switchTo("101");
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const store = () => new AlbumStore(dbs, new MediaFiles(dbs, sql.invoke as never), () => 1_700_000_000_000);
const share = (id: string, sentAt: number, previewUrl: string | null, type = "Album") =>
  ({ id, type, sentAt, unsent: false, body: { albumId: 42, name: "Trip", previewUrl } });
const item = (contentId: string, position: number | null, contentType = "image/jpeg"): AlbumItemRow =>
  ({ contentId, albumId: "42", contentType, thumbFile: `f${contentId}`, thumbMimeType: "image/jpeg", remainingViews: 3, isViewable: 1, position });

describe("album covers", () => {
  it("keeps the cover of the newest share, and downloads again only when its address changes", async () => {
    const albums = store();
    await albums.capture([share("1", 1, "https://m.test/old.jpg"), share("2", 2, "https://m.test/c.jpg?sig=1"), { ...share("3", 3, null), type: "Text" }]);
    expect(downloads).toEqual(["https://m.test/c.jpg?sig=1"]);
    const row = await albums.album("42");
    expect(row).toMatchObject({ albumId: "42", previewCoverSource: "https://m.test/c.jpg", previewCoverMimeType: "image/jpeg", ownerProfileId: null, createdAt: 1_700_000_000_000 });
    expect(albums.cacheOf("42")?.coverUri).toMatch(/^qvmedia:\/\/localhost\/l/);
    expect(events).toEqual(["qv:media-rows-removed"]);

    // A new page run: a new signature of the same picture is not fetched, another picture is.
    const again = store();
    await again.capture([share("2", 2, "https://m.test/c.jpg?sig=2")]);
    expect(downloads).toHaveLength(1);
    expect(again.cacheOf("42")?.coverUri).toBe(albums.cacheOf("42")?.coverUri);
    await again.capture([share("4", 4, "https://m.test/new.jpg", "ExpiringAlbumV2")]);
    expect(downloads.at(-1)).toBe("https://m.test/new.jpg");
    expect((await again.album("42"))?.previewCoverSource).toBe("https://m.test/new.jpg");
  });

  it("a failed cover download stores nothing, logs the album, and is tried again", async () => {
    const albums = store();
    await albums.capture([share("1", 1, "https://m.test/broken.jpg")]);
    expect(await albums.album("42")).toBeNull();
    expect(warnings).toContain("[album-store] failed to capture preview cover for album 42");
    await albums.capture([share("1", 1, "https://m.test/broken.jpg")]);
    expect(downloads).toHaveLength(2);
  });
});

describe("album items", () => {
  it("lists items by position with unplaced ones last, and keeps a stored position when the new one is unknown", async () => {
    const albums = store();
    await albums.upsertItem(item("7", null));
    await albums.upsertItem(item("8", 1));
    await albums.upsertItem(item("9", 0, "video/mp4"));
    await albums.upsertItem({ ...item("8", null), thumbFile: "g8" });
    expect((await albums.items("42")).map((i) => [i.contentId, i.position, i.thumbFile])).toEqual([["9", 0, "f9"], ["8", 1, "g8"], ["7", null, "f7"]]);

    // The local copy read gives the counts, the thumbnails, and the first item's thumbnail as cover.
    await albums.capture([share("1", 1, null)]);
    const cache = albums.cacheOf("42")!;
    expect([cache.imageCount, cache.videoCount, cache.thumbs.size]).toEqual([2, 1, 3]);
    expect(cache.coverUri).toBe(cache.thumbs.get("42:9"));
  });

  it("a reply to an item keeps its thumbnail, with the stored views and viewability", async () => {
    const albums = store();
    await albums.upsertItem({ ...item("5", 2), thumbFile: null });
    const reply = { id: "r", type: "AlbumContentReply", sentAt: 5, unsent: false, body: { albumId: "42", albumContentId: 5, previewUrl: "https://m.test/t5.jpg" } };
    await albums.capture([reply]);
    const [stored] = await albums.items("42");
    expect(stored).toMatchObject({ contentId: "5", contentType: "image/jpeg", remainingViews: 3, isViewable: 1, position: 2, thumbMimeType: "image/jpeg" });
    expect(stored.thumbFile).toMatch(/^[0-9a-f]{32}$/);
    expect(albums.cacheOf("42")?.thumbs.get("42:5")).toMatch(/^qvmedia:\/\/localhost\/l/);
    await albums.capture([{ ...reply, id: "r2", type: "AlbumContentReaction" }]);
    await store().capture([reply]);
    expect(downloads).toEqual(["https://m.test/t5.jpg"]);

    await albums.capture([{ ...reply, body: { albumId: "43", albumContentId: 6, previewUrl: "https://m.test/broken" } }]);
    expect(warnings).toContain("[album-store] failed to capture content thumb 43:6");
    expect(await albums.items("43")).toEqual([]);
  });
});

describe("share expiries", () => {
  it("takes the newest album share of another sender that names an expiry", async () => {
    const db = await dbs.profileDb();
    const insert = (id: string, sender: string, at: number, type: string, body: Record<string, unknown>, unsent = 0) => db.execute(
      "INSERT INTO messages (message_id, conversation_id, sender_id, timestamp, type, body_json, unsent, created_at, updated_at) VALUES ($1, 'c', $2, $3, $4, $5, $6, 0, 0)",
      [id, sender, at, type, JSON.stringify(body), unsent]);
    await insert("1", "9007199254740993101", 1, "Album", { albumId: 42, expirationType: "ONE_DAY" });
    await insert("2", "9007199254740993101", 2, "ExpiringAlbumV2", { albumId: "42", expirationType: "ONCE" });
    await insert("3", "9007199254740993101", 3, "Album", { albumId: 42 });
    await insert("4", "9007199254740993101", 4, "ExpiringAlbum", { albumId: 42, expirationType: "ONE_HOUR" }, 1);
    await insert("5", "101", 5, "Album", { albumId: 42, expirationType: "TEN_MINUTES" });
    await insert("6", "9007199254740993101", 6, "Text", { albumId: 42, expirationType: "TEN_MINUTES" });
    await insert("7", "9007199254740993101", 1, "Album", { albumId: 43, expirationType: "INDEFINITE" });
    await insert("8", "9007199254740993101", 1, "Album", { albumId: 44, expirationType: "ONE_DAY" });
    expect(await store().expiryTypes(["42", "43", "45"], "101")).toEqual(new Map([["42", "ONCE"], ["43", "INDEFINITE"]]));
  });
});
