import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { ConversationGallery } from "./conversationGallery";
import { DrawerCollections } from "./drawerCollections";
import { MediaFiles } from "./mediaFiles";
import type { MediaRow } from "./mediaRows";
import { MediaStore, messageCopyKey } from "./mediaStore";
import { PageDatabases } from "./profileDb";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let files: MediaFiles;
let downloads: string[];
let removals: number;
// The content hash the fake download answers for an address.
let contentHashOf: (url: string) => string;
const onRemoved = () => removals++;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-media-caches-"));
  downloads = [];
  removals = 0;
  contentHashOf = (url) => `sha-${url}`;
  sql = createFakeSql(dir, async (cmd, args) => {
    if (cmd !== "media_file_download") return null;
    const url = String((args as { url: string }).url);
    downloads.push(url);
    if (url.includes("away")) throw { kind: "Http", message: "503" };
    return { mimeType: "image/jpeg", sizeBytes: 3, contentHash: contentHashOf(url) };
  });
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => 1_700_000_000_000 });
  await dbs.switchTo("101");
  files = new MediaFiles(dbs, sql.invoke as never, () => 1_700_000_000_000);
  // The page's window, as far as the removal notice goes.
  const page = new EventTarget();
  page.addEventListener("qv:media-rows-removed", onRemoved);
  vi.stubGlobal("window", page);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.useRealTimers();
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const row = (key: string, extra: Partial<MediaRow> = {}): MediaRow => ({
  media_key: key, conversation_id: "101:102", message_id: null, kind: "image", mime_type: "image/jpeg",
  file: "0123456789abcdef0123456789abcdef", content_hash: null, view_once: 0, size_bytes: 3, fetch_status: "ok", ...extra,
});
const keys = async () => (await (await dbs.profileDb()).select<{ media_key: string }>("SELECT media_key FROM media_files ORDER BY media_key")).map((r) => r.media_key);

describe("the media store in memory", () => {
  it("tells its subscribers once per 16 ms however many keys changed", () => {
    vi.useFakeTimers();
    const store = new MediaStore(() => files);
    const told = vi.fn();
    store.subscribe(told);
    store.publish("a", "qvmedia://localhost/la", "image");
    store.publish("b", "qvmedia://localhost/lb", "image");
    store.move("a", "c");
    vi.advanceTimersByTime(15);
    expect(told).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(told).toHaveBeenCalledTimes(1);
    expect(store.get("a")).toBeNull();
    expect(store.get("c")).toEqual({ uri: "qvmedia://localhost/la", kind: "image" });
    store.publish("c", "qvmedia://localhost/la", "image");
    vi.advanceTimersByTime(100);
    expect(told).toHaveBeenCalledTimes(1);
    store.publish("d", "qvmedia://localhost/ld", "video");
    vi.advanceTimersByTime(16);
    expect(told).toHaveBeenCalledTimes(2);
  });

  it("loads a stored copy without downloading, a message's newest copy under msg:, and warns when the read fails", async () => {
    const store = new MediaStore(() => files);
    await files.upsert(row("image:old", { message_id: "m1", file: "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" }));
    await files.upsert(row("image:failed", { message_id: "m1", file: null, fetch_status: "failed" }));
    const db = await dbs.profileDb();
    await db.execute("UPDATE media_files SET fetched_at = fetched_at - 10 WHERE media_key = 'image:old'");
    await files.upsert(row("image:new", { message_id: "m1", file: "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" }));
    expect(await store.load(messageCopyKey("m1"))).toBe(await files.localUri("image:new"));
    expect(await store.load("image:old")).toBe(await files.localUri("image:old"));
    expect(await store.load("image:failed")).toBeNull();
    expect(downloads).toEqual([]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const broken = new MediaStore(() => ({ ...files, rows: { row: () => Promise.reject(new Error("disk")) } }) as unknown as MediaFiles);
    expect(await broken.load("image:x")).toBeNull();
    expect(warn.mock.calls.flat().join(" ")).toContain("[mediaStore] reading stored media failed");
    warn.mockRestore();
  });

  it("renames and deletes rows, and lists keys by prefix", async () => {
    await files.upsert(row("restored-drawer:3"));
    await files.upsert(row("drawer:9", { file: "cccccccccccccccccccccccccccccccc" }));
    await files.rows.rename("restored-drawer:3", "drawer:9");
    expect(await keys()).toEqual(["drawer:9"]);
    expect((await files.row("drawer:9"))?.file).toBe("0123456789abcdef0123456789abcdef");
    expect(await files.rows.keysWithPrefix("drawer:")).toEqual([{ mediaKey: "drawer:9", kind: "image" }]);
    removals = 0;
    await files.rows.delete("drawer:9");
    expect(await keys()).toEqual([]);
    expect(removals).toBe(1);
  });
});

describe("drawer rows", () => {
  it("a listing without an item drops its row and an empty listing drops them all; other rows stay", async () => {
    for (const key of ["drawer:1", "drawer:2", "drawer:10", "image:abc"]) await files.upsert(row(key));
    await files.rows.deleteStaleDrawer(["drawer:1", "drawer:10"]);
    expect(await keys()).toEqual(["drawer:1", "drawer:10", "image:abc"]);
    removals = 0;
    await files.rows.deleteStaleDrawer([]);
    expect(await keys()).toEqual(["image:abc"]);
    expect(removals).toBe(1);
  });
});

describe("drawer collections", () => {
  it("reads oldest first, dropping ids that are not numbers and unreadable lists", async () => {
    const db = await dbs.profileDb();
    await db.execute("INSERT INTO drawer_collections (id, name, media_ids_json, created_at, updated_at) VALUES ('b', 'Beach', '[1,\"x\",2]', 2, 2), ('a', 'Art', 'not json', 1, 1)");
    expect(await new DrawerCollections(dbs).list()).toEqual([{ id: "a", name: "Art", mediaIds: [] }, { id: "b", name: "Beach", mediaIds: [1, 2] }]);
  });

  it("saving, removing media (the last item takes its collection along), remapping and deleting tell the listeners", async () => {
    let clock = 10;
    const collections = new DrawerCollections(dbs, () => clock++);
    const told = vi.fn();
    const stop = collections.subscribe(told);
    await collections.save({ id: "c1", name: "Trip", mediaIds: [5] });
    expect(await collections.save({ id: "c2", name: "Gym", mediaIds: [5, 6] })).toHaveLength(2);
    expect(await collections.save({ id: "c2", name: "Gym days", mediaIds: [5, 6] })).toEqual([
      { id: "c1", name: "Trip", mediaIds: [5] }, { id: "c2", name: "Gym days", mediaIds: [5, 6] },
    ]);
    expect(await collections.removeMedia(5)).toEqual([{ id: "c2", name: "Gym days", mediaIds: [6] }]);
    await collections.remap(new Map([[6, 60], [7, 70]]));
    expect(await collections.list()).toEqual([{ id: "c2", name: "Gym days", mediaIds: [60] }]);
    expect(await collections.delete("c2")).toEqual([]);
    expect(told).toHaveBeenCalledTimes(6);
    stop();
  });
});

describe("a conversation's gallery", () => {
  const CONVERSATION = "101:102";

  async function message(id: string, fields: { type: string; chat1?: string | null; body?: unknown; unsent?: number; sender?: string; at?: number }) {
    const db = await dbs.profileDb();
    await db.execute(
      "INSERT INTO messages (message_id, conversation_id, sender_id, timestamp, type, chat1_type, body_json, unsent, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 1, 1)",
      [id, CONVERSATION, fields.sender ?? "102", fields.at ?? 1000, fields.type, fields.chat1 ?? null, JSON.stringify(fields.body ?? {}), fields.unsent ?? 0]);
  }

  it.each([
    ["an unsent message", { type: "Image", unsent: 1 }, {}],
    ["an expiring image", { type: "ExpiringImage" }, {}],
    ["a private video", { type: "PrivateVideo" }, { kind: "video" as const }],
    ["an expiring image by its older type", { type: "Image", chat1: "expiring_image" }, {}],
    ["an expiring video by its older type", { type: "Video", chat1: "expiring_video" }, { kind: "video" as const }],
    ["a private video by its older type", { type: "Video", chat1: "private_video" }, { kind: "video" as const }],
    ["a video with few views", { type: "Video", body: { maxViews: 3 } }, { kind: "video" as const }],
    ["a video with few views left", { type: "Video", body: { viewsRemaining: 1 } }, { kind: "video" as const }],
    ["a view-once copy", { type: "Image" }, { view_once: 1 }],
    ["a failed copy", { type: "Image" }, { fetch_status: "failed" as const, file: null }],
    ["a voice message", { type: "Audio" }, { kind: "audio" as const }],
  ])("leaves out %s", async (_name, fields, extra) => {
    await message("m1", fields);
    await files.upsert(row("k", { message_id: "m1", ...extra }));
    expect(await files.rows.gallery(CONVERSATION)).toEqual([]);
  });

  it("keeps the rest newest first, by message time else by when it was kept, with the message's sender else the row's", async () => {
    await message("m1", { type: "Video", body: { maxViews: 999999 }, at: 5_000, sender: "9007199254740993101" });
    await message("m2", { type: "Image", at: 1_000 });
    await files.upsert(row("video:media:v", { message_id: "m1", kind: "video" }));
    await files.upsert(row("image:a", { message_id: "m2" }));
    await files.upsert(row("image:hash:h", { message_id: null }));
    await files.upsert(row("image:other", { conversation_id: "101:103" }));
    await files.rows.markSentBy(["image:hash:h", "image:a"], "101");
    const gallery = await files.rows.gallery(CONVERSATION);
    // The row kept without a message is dated by its fetch time, later than both messages.
    expect(gallery.map((g) => [g.mediaKey, g.senderId])).toEqual([
      ["image:hash:h", "101"], ["video:media:v", "9007199254740993101"], ["image:a", "102"],
    ]);
  });

  it("marks sent media in chunks of 500", async () => {
    const many = Array.from({ length: 1_001 }, (_, i) => `image:media:${i}`);
    for (const key of many.slice(0, 3)) await files.upsert(row(key));
    await files.upsert(row(many[1_000]));
    sql.statements.length = 0;
    await files.rows.markSentBy(many, "101");
    expect(sql.statements.filter((s) => s.query.startsWith("UPDATE media_files SET sender_id"))).toHaveLength(3);
    const db = await dbs.profileDb();
    expect(await db.select("SELECT media_key, CAST(sender_id AS TEXT) AS s FROM media_files ORDER BY media_key")).toEqual(
      [many[0], many[1], many[1_000], many[2]].map((key) => ({ media_key: key, s: "101" })));
  });

  it("shows the stored copies first, keeps the member's sent media as sent by the member, and fetches received pictures not yet here by hash", async () => {
    const HASH_SEEN = "a".repeat(64);
    const HASH_NEW = "b".repeat(64);
    const HASH_TWIN = "c".repeat(64);
    await message("m-seen", { type: "Image", body: { imageHash: HASH_SEEN } });
    await files.upsert(row(`image:${HASH_SEEN}`, { message_id: "m-seen", content_hash: "sha-seen" }));
    // The twin's download turns out to be the picture already kept.
    contentHashOf = (url) => (url.includes("twin") ? "sha-seen" : `sha-${url}`);
    const listing = async (_id: string, direction: "sent" | "received") => direction === "sent"
      ? [{ mediaId: "s1", type: "image", url: "https://m.test/sent1", messageId: "m-sent" }, { mediaId: "v1", type: "video", url: "https://m.test/away-video" }]
      : [
        { mediaId: "r0", hash: HASH_SEEN, type: "image", url: "https://m.test/seen" },
        { mediaId: "r1", hash: HASH_NEW, type: "image", url: "https://m.test/new" },
        { mediaId: "r2", hash: HASH_TWIN, type: "image", url: "https://m.test/twin" },
        { mediaId: "r3", type: "image", url: "https://m.test/no-hash" },
        { mediaId: "r4", type: "video", url: "https://m.test/video" },
      ];
    const shown: string[][] = [];
    const gallery = new ConversationGallery(listing, files, new MediaStore(() => files));
    expect(await gallery.load(CONVERSATION, "101", (entries) => shown.push(entries.map((e) => `${e.key}${e.uri ? "" : " (remote)"}`)))).toBe(true);
    expect(shown[0]).toEqual([`image:${HASH_SEEN}`]);
    expect(downloads.sort()).toEqual(["https://m.test/away-video", "https://m.test/new", "https://m.test/no-hash", "https://m.test/sent1", "https://m.test/twin"]);
    expect(await files.row(`image:hash:${HASH_TWIN}`)).toBeNull();
    expect(await files.row(`image:hash:${HASH_NEW}`)).toMatchObject({ message_id: null, conversation_id: CONVERSATION, fetch_status: "ok" });
    const db = await dbs.profileDb();
    expect(await db.select("SELECT media_key, CAST(sender_id AS TEXT) AS s FROM media_files WHERE sender_id IS NOT NULL")).toEqual([{ media_key: "image:media:s1", s: "101" }]);
    expect([...shown.at(-1)!].sort()).toEqual([
      `image:${HASH_SEEN}`, `image:hash:${HASH_NEW}`, "image:media:r3", "image:media:s1",
      "video:media:r4 (remote)", "video:media:v1 (remote)",
    ].sort());
  });

  it("without the service shows what is kept and says the service could not be asked", async () => {
    await files.upsert(row("image:hash:h"));
    const gallery = new ConversationGallery(() => Promise.reject(new Error("offline")), files, new MediaStore(() => files));
    const shown: string[][] = [];
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await gallery.load(CONVERSATION, "101", (entries) => shown.push(entries.map((e) => e.key)))).toBe(false);
    expect(shown.at(-1)).toEqual(["image:hash:h"]);
  });
});
