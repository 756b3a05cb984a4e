import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { MediaFiles, mediaKeyOf } from "./mediaFiles";
import { PageDatabases } from "./profileDb";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let downloads: Record<string, unknown>[];
let sweeps: { dir: string; keep: string[] }[];
let deletes: { dir: string; names: string[] }[];
let clock: number;
// A download of a "held" address ends when the test lets it.
let letHeldDownloadEnd: () => void;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-media-"));
  downloads = [];
  sweeps = [];
  deletes = [];
  clock = 1_700_000_000_000;
  const held = new Promise<void>((resolve) => (letHeldDownloadEnd = resolve));
  sql = createFakeSql(dir, async (cmd, args) => {
    if (cmd === "media_file_delete") {
      deletes.push(args as { dir: string; names: string[] });
      return null;
    }
    if (cmd === "media_file_sweep") {
      sweeps.push(args as { dir: string; keep: string[] });
      return { removed: 2, missing: ["ffffffffffffffffffffffffffffffff"] };
    }
    if (cmd !== "media_file_download") return null;
    downloads.push(args as Record<string, unknown>);
    if (String((args as { url: string }).url).includes("broken")) throw { kind: "Http", message: "404" };
    if (String((args as { url: string }).url).includes("held")) await held;
    return { mimeType: "image/jpeg", sizeBytes: 3, contentHash: "abc" };
  });
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => clock });
  await dbs.switchTo("101");
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const HASH = "0123456789abcdef0123456789abcdef";

describe("mediaKeyOf", () => {
  it.each([
    ["an image hash in the body", { id: "1", type: "Image", body: { imageHash: HASH, mediaId: "m" } }, `image:${HASH}`],
    ["a hash as the URL's last segment", { id: "1", type: "Image", body: { url: `https://m.test/x/${HASH}` } }, `image:${HASH}`],
    ["an image with only a media id", { id: "1", type: "Image", body: { mediaId: "m7", url: "https://m.test/a.jpg" } }, "image:media:m7"],
    ["an image with neither", { id: "9", type: "Image", body: {} }, "image:msg:9"],
    ["a video", { id: "9", type: "Video", body: { mediaId: "v1" } }, "video:media:v1"],
    ["a voice message", { id: "9", type: "Audio", body: { mediaId: "a1" } }, "audio:msg:9"],
    ["a GIF", { id: "9", type: "Giphy", body: { url: "x" } }, null],
    ["an upload still being sent", { id: "local-upload:3", type: "Image", body: { imageHash: HASH } }, null],
  ])("%s", (_name, message, key) => {
    expect(mediaKeyOf(message as never)?.key ?? null).toBe(key);
  });
});

describe("local copies", () => {
  const image = { id: "7000000000000000001", conversationId: "101:102", senderId: "102", type: "Image", body: { url: "https://m.test/p.jpg", imageHash: HASH } };

  it("downloads once into the profile's media folder and answers the local address after that", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    const [first, second] = await Promise.all([files.ensureCopy(image), files.ensureCopy(image)]);
    expect(first).toBe(second);
    expect(downloads).toHaveLength(1);
    expect(downloads[0].dir).toBe("media-101");
    expect(String(downloads[0].name)).toMatch(/^[0-9a-f]{32}$/);
    expect(first).toMatch(/^qvmedia:\/\/localhost\/l/);
    // A new page (a restart) finds the copy without the service.
    const again = new MediaFiles(dbs, sql.invoke as never, () => clock);
    expect(await again.ensureCopy(image)).toBe(first);
    expect(downloads).toHaveLength(1);
    expect(await again.row(`image:${HASH}`)).toMatchObject({ fetch_status: "ok", message_id: image.id, content_hash: "abc" });
  });

  it("keeps a key's message when a later capture has none", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    const row = { media_key: "k", conversation_id: "c", message_id: "m1", kind: "image" as const, mime_type: null, file: "f", content_hash: null, view_once: 0, size_bytes: 1, fetch_status: "ok" as const };
    await files.upsert(row);
    await files.upsert({ ...row, message_id: null, size_bytes: 2 });
    expect(await files.row("k")).toMatchObject({ message_id: "m1", size_bytes: 2 });
    await files.upsert({ ...row, message_id: "m2" });
    expect((await files.row("k"))?.message_id).toBe("m2");
  });

  it("a quote captured before its message gains the message when the message's own capture comes", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    const quote = { key: `image:${HASH}`, kind: "image" as const, url: "https://m.test/p.jpg", conversationId: "101:102", messageId: null, viewOnce: false };
    const uri = await files.ensure(quote);
    expect((await files.row(`image:${HASH}`))?.message_id).toBeNull();
    expect(await files.ensureCopy(image)).toBe(uri);
    expect((await files.row(`image:${HASH}`))?.message_id).toBe(image.id);
    await files.ensure(quote);
    expect((await files.row(`image:${HASH}`))?.message_id).toBe(image.id);
    expect(downloads).toHaveLength(1);
  });

  it("never copies view-limited media of others, marks an expired signed address failed, and a failed download too", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    expect(await files.ensureCopy({ ...image, type: "ExpiringImage", senderId: "102" }, "101")).toBeNull();
    expect(await files.ensureCopy({ ...image, type: "Video", senderId: "102", body: { mediaId: "v", url: "https://m.test/v", maxViews: 1 } }, "101")).toBeNull();
    expect(downloads).toHaveLength(0);
    // The member's own view-limited photo is kept like any other.
    expect(await files.ensureCopy({ ...image, type: "ExpiringImage", senderId: "101" }, "101")).toMatch(/^qvmedia:/);
    expect(downloads).toHaveLength(1);
    downloads.length = 0;
    const expired = { ...image, body: { url: `https://m.test/p.jpg?Expires=${clock / 1000 - 1}`, mediaId: "e1" } };
    expect(await files.ensureCopy(expired)).toBeNull();
    expect(downloads).toHaveLength(0);
    expect((await files.row("image:media:e1"))?.fetch_status).toBe("failed");
    expect(await files.ensureCopy({ ...image, body: { url: "https://m.test/broken", mediaId: "b1" } })).toBeNull();
    expect((await files.row("image:media:b1"))?.fetch_status).toBe("failed");
  });

  it("a copy that arrives after another profile took over is deleted and recorded in neither profile", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    const held = { ...image, body: { url: "https://m.test/held.jpg", mediaId: "h1" } };
    const copy = files.ensureCopy(held);
    await expect.poll(() => downloads.length).toBe(1);
    await dbs.switchTo("202");
    letHeldDownloadEnd();
    expect(await copy).toBeNull();
    expect(deletes).toEqual([{ dir: "media-101", names: [downloads[0].name] }]);
    expect(await files.row("image:media:h1")).toBeNull();
    await dbs.switchTo("101");
    expect(await files.row("image:media:h1")).toBeNull();
  });
});

describe("the sweep", () => {
  it("keeps every file a record names and forgets rows whose file has gone", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    const kept = await files.ensureCopy({ id: "7000000000000000002", conversationId: "101:102", senderId: "102", type: "Image", body: { url: "https://m.test/q.jpg", mediaId: "q" } });
    const keptName = atob(kept!.slice("qvmedia://localhost/l".length).replace(/-/g, "+").replace(/_/g, "/")).split("/")[1].split("|")[0];
    const db = await dbs.profileDb();
    await db.execute("INSERT INTO avatars (media_hash, file, mime_type, fetched_at) VALUES ('h', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'image/png', 1)");
    const gone = { media_key: "image:gone", conversation_id: null, message_id: null, kind: "image" as const, mime_type: null, file: "ffffffffffffffffffffffffffffffff", content_hash: null, view_once: 0, size_bytes: 1, fetch_status: "ok" as const };
    await files.upsert(gone);
    await files.sweep();
    expect(sweeps).toHaveLength(1);
    expect(sweeps[0].dir).toBe("media-101");
    expect(sweeps[0].keep.sort()).toEqual([keptName, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ffffffffffffffffffffffffffffffff"].sort());
    expect(await files.row("image:gone")).toBeNull();
    expect(await files.row("image:media:q")).not.toBeNull();
  });

  it("a file that has gone is forgotten by every record naming it; records of other files stay", async () => {
    const files = new MediaFiles(dbs, sql.invoke as never, () => clock);
    const gone = "ffffffffffffffffffffffffffffffff";
    const other = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    const db = await dbs.profileDb();
    for (const [hash, file] of [["h-gone", gone], ["h-other", other]]) {
      await db.execute("INSERT INTO avatars (media_hash, file, mime_type, fetched_at) VALUES ($1, $2, 'image/png', 1)", [hash, file]);
    }
    await db.execute("INSERT INTO albums (album_id, created_at, updated_at, preview_cover_file) VALUES ('a1', 1, 1, $1)", [gone]);
    await db.execute("INSERT INTO album_media (content_id, album_id, thumb_file) VALUES ('c1', 'a1', $1)", [gone]);
    for (const table of ["own_profile_photos", "restored_profile_photos"]) {
      await db.execute(`INSERT INTO ${table} (media_hash, position, file) VALUES ('p1', 0, $1)`, [gone]);
    }
    for (const table of ["own_album_media", "restored_own_album_media"]) {
      await db.execute(`INSERT INTO ${table} (content_id, album_id, position, file) VALUES ('c1', 'a1', 0, $1)`, [gone]);
    }
    await files.sweep();
    const value = async (query: string) => (await db.select(query))[0];
    expect((await db.select("SELECT media_hash FROM avatars")).map((r) => r.media_hash)).toEqual(["h-other"]);
    expect(await value("SELECT preview_cover_file AS f FROM albums WHERE album_id = 'a1'")).toEqual({ f: null });
    expect(await value("SELECT thumb_file AS f FROM album_media WHERE content_id = 'c1'")).toEqual({ f: null });
    for (const table of ["own_profile_photos", "restored_profile_photos", "own_album_media", "restored_own_album_media"]) {
      expect(await value(`SELECT file AS f FROM ${table}`)).toEqual({ f: null });
    }
  });
});
