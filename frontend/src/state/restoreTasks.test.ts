import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { OwnMirrorStore } from "../data/ownMirrorStore";
import { PageDatabases } from "../data/profileDb";
import { ApiProblem } from "../lib/errors";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { RestoreTasks, type CurrentFavorite, type RestoreMediaService, type RestoreService } from "./restoreTasks";

const OWN = "101";
let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let store: OwnMirrorStore;
let waits: number[];
let calls: string[];
let blocked: Set<string>;
let favorites: Map<string, CurrentFavorite>;
let failures: Map<string, unknown[]>;
let recorded: number;
// The media folder: file name -> bytes.
let files: Map<string, Uint8Array>;
let sent: { call: string; name: string; type: string; size: number }[];
let serviceAlbums: string[];
let nextId: number;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-restore-"));
  sql = createFakeSql(dir);
  dbs = new PageDatabases({ invoke: sql.invoke as never });
  await dbs.switchTo(OWN);
  store = new OwnMirrorStore(dbs);
  waits = [];
  calls = [];
  blocked = new Set();
  favorites = new Map();
  failures = new Map();
  recorded = 0;
  files = new Map();
  sent = [];
  serviceAlbums = [];
  nextId = 900;
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

async function seed(query: string, values: (string | null)[][]) {
  const db = await dbs.profileDb();
  for (const row of values) await db.execute(query, row);
}

/** The next scripted failure of a call, if any: an error to throw. */
function failing(key: string): unknown {
  const queue = failures.get(key);
  return queue && queue.length > 0 ? queue.shift() : undefined;
}

const gone = () => new ApiProblem(404, { code: "profile_not_found" }, "No such profile");
const broken = () => new ApiProblem(500, {}, "Failed to block profile");

const service: RestoreService = {
  blockedIds: async () => [...blocked],
  block: async (id) => {
    calls.push(`block ${id}`);
    const error = failing(`block ${id}`);
    if (error) throw error;
    blocked.add(id);
  },
  favorites: async () => {
    const error = failing("favorites");
    if (error) throw error;
    return [...favorites.values()];
  },
  addFavorite: async (id) => {
    calls.push(`favorite ${id}`);
    favorites.set(id, { profileId: id, note: null, phoneNumber: null });
  },
  setFavoriteNote: async (id, note, phoneNumber) => {
    calls.push(`note ${id} ${note}|${phoneNumber}`);
    favorites.set(id, { profileId: id, note, phoneNumber });
  },
};

const media: RestoreMediaService = {
  uploadDrawerItem: async (file) => {
    const error = failing(`drawer ${file.name}`);
    sent.push({ call: "drawer", name: file.name, type: file.type, size: file.size });
    if (error) throw error;
    return String(nextId++);
  },
  ownAlbumIds: async () => {
    const error = failing("albums");
    if (error) throw error;
    return [...serviceAlbums];
  },
  createAlbum: async (name) => {
    const error = failing(`create ${name}`);
    sent.push({ call: "create", name, type: "", size: 0 });
    if (error) throw error;
    const id = String(nextId++);
    serviceAlbums.push(id);
    return id;
  },
  uploadAlbumItem: async (albumId, file) => {
    const error = failing(`item ${file.name}`);
    sent.push({ call: `album ${albumId}`, name: file.name, type: file.type, size: file.size });
    if (error) throw error;
  },
  readFile: async (name) => files.get(name) ?? null,
};

function tasks(current = () => true) {
  const t = new RestoreTasks({
    store, service, media, dbFile: () => dbs.fileName(),
    recordBlockList: async () => void recorded++,
    sleep: async (ms) => void waits.push(ms),
    random: () => 0.5,
  });
  return { t, run: { ownId: OWN, isCurrent: current } };
}

describe("restore tasks", () => {
  it("lists the tasks in their fixed order with what is left, the profile parts waiting for a decision", async () => {
    await seed("INSERT INTO restored_favorite_profiles (profile_id) VALUES ($1)", [["7"]]);
    await seed("INSERT INTO restored_blocked_profiles (profile_id) VALUES ($1)", [["5"], ["6"]]);
    await seed("INSERT INTO restored_profile_photos (media_hash, position) VALUES ($1, $2)", [["a".repeat(32), "0"]]);
    await seed("INSERT INTO restored_profile_details (key, data_json) VALUES ('profile', $1)", [['{"displayName":"Pat"}']]);
    await seed("INSERT INTO media_files (media_key, kind, fetched_at) VALUES ($1, 'image', 1)", [["restored-drawer:3"], ["drawer:9"]]);
    const { t } = tasks();
    expect(await t.status()).toEqual([
      { id: "profile_details", state: "waiting_decision", done: 0, total: 1 },
      { id: "profile_photos", state: "waiting_decision", done: 0, total: 1 },
      { id: "blocked_profiles", state: "queued", done: 0, total: 2 },
      { id: "favorites", state: "queued", done: 0, total: 1 },
      { id: "drawer_media", state: "queued", done: 0, total: 1 },
    ]);
  });

  it("blocks each restored profile after a paced wait, skips the own id, known blocks and gone profiles, then records the block list", async () => {
    blocked.add("6");
    failures.set("block 8", [gone()]);
    await seed("INSERT INTO restored_blocked_profiles (profile_id) VALUES ($1)", [[OWN], ["5"], ["6"], ["8"]]);
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(calls).toEqual(["block 5", "block 8"]);
    expect(waits).toEqual([4000, 4000]);
    expect(await store.restoredBlockedIds()).toEqual([]);
    expect(recorded).toBe(1);
    expect(await t.status()).toEqual([{ id: "blocked_profiles", state: "done", done: 2, total: 2 }]);
  });

  it("moves a failed block to the end of the queue and pauses at the third failure in a row, keeping the rows for the next start", async () => {
    failures.set("block 5", [broken(), broken(), broken()]);
    failures.set("block 6", [broken(), broken()]);
    await seed("INSERT INTO restored_blocked_profiles (profile_id) VALUES ($1)", [["5"], ["6"], ["7"]]);
    const { t, run } = tasks();
    await t.startAutomatic(run);
    // 5 fails, 6 fails, 7 works (the count starts again), 5 fails, 6 fails, 5 fails: paused.
    expect(calls).toEqual(["block 5", "block 6", "block 7", "block 5", "block 6", "block 5"]);
    expect(await store.restoredBlockedIds()).toEqual(["5", "6"]);
    expect(await t.status()).toEqual([{ id: "blocked_profiles", state: "paused", done: 0, total: 2 }]);

    calls = [];
    await t.startAutomatic(run);
    expect(calls).toEqual(["block 5", "block 6"]);
    expect(await t.status()).toEqual([{ id: "blocked_profiles", state: "done", done: 2, total: 2 }]);
  });

  it("re-adds only missing favourites and writes a note only where the present favourite has neither note nor number", async () => {
    favorites.set("7", { profileId: "7", note: null, phoneNumber: null });
    favorites.set("8", { profileId: "8", note: "kept", phoneNumber: null });
    await seed("INSERT INTO restored_favorite_profiles (profile_id, notes, phone_number) VALUES ($1, $2, $3)", [
      ["6", "met at the lake", null], ["7", null, "555"], ["8", "older note", null], ["9", null, null], [OWN, "me", null],
    ]);
    favorites.set("9", { profileId: "9", note: null, phoneNumber: null });
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(calls).toEqual(["favorite 6", "note 6 met at the lake|", "note 7 |555"]);
    expect(favorites.get("8")?.note).toBe("kept");
    expect(await store.restoredFavorites()).toEqual([]);
  });

  it("restores every favourite when the current list cannot be read", async () => {
    failures.set("favorites", [broken()]);
    favorites.set("7", { profileId: "7", note: null, phoneNumber: null });
    await seed("INSERT INTO restored_favorite_profiles (profile_id) VALUES ($1)", [["7"]]);
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(calls).toEqual(["favorite 7"]);
  });

  it("a profile change ends a running task silently, and stopping a task discards its rows", async () => {
    await seed("INSERT INTO restored_blocked_profiles (profile_id) VALUES ($1)", [["5"], ["6"]]);
    let current = true;
    const { t, run } = tasks(() => current);
    const block = service.block;
    service.block = async (id) => {
      await block(id);
      current = false;
    };
    try {
      await t.startAutomatic(run);
    } finally {
      service.block = block;
    }
    // Nothing more is written once the profile changed: the rows may belong to another database by now.
    expect(calls).toEqual(["block 5"]);
    expect(await store.restoredBlockedIds()).toEqual(["5", "6"]);
    expect(recorded).toBe(0);

    await t.stop("blocked_profiles");
    expect(await store.restoredBlockedIds()).toEqual([]);
    expect(await t.status()).toEqual([]);
  });

  it("counts the albums not yet created and the items of every restored album", async () => {
    await seed("INSERT INTO restored_own_albums (album_id, position, album_name, uploaded_album_id) VALUES ($1, $2, 'Trip', $3)", [["41", "0", null], ["42", "1", "77"]]);
    await seed("INSERT INTO restored_own_album_media (content_id, album_id, position) VALUES ($1, $2, 0)", [["c1", "41"], ["c2", "41"], ["c3", "42"]]);
    const { t } = tasks();
    expect(await t.status()).toEqual([{ id: "own_albums", state: "queued", done: 0, total: 4 }]);
  });
});

describe("restoring drawer media and own albums", () => {
  const bytes = (n: number) => new Uint8Array(n).fill(7);
  const drawerRow = "INSERT INTO media_files (media_key, kind, mime_type, file, size_bytes, fetch_status, fetched_at) VALUES ($1, $2, $3, $4, $5, 'ok', 1)";
  const albumRow = "INSERT INTO restored_own_albums (album_id, position, album_name) VALUES ($1, $2, $3)";
  const itemRow = "INSERT INTO restored_own_album_media (content_id, album_id, position, content_type, file) VALUES ($1, $2, $3, $4, $5)";

  async function drawerKeys(): Promise<string[]> {
    const rows = await (await dbs.profileDb()).select<{ media_key: string }>("SELECT media_key FROM media_files ORDER BY media_key");
    return rows.map((r) => r.media_key);
  }

  it("uploads each drawer item again in numeric order, renames its row to the new id and remaps the collections", async () => {
    files.set("f9", bytes(5));
    files.set("f10", bytes(6));
    await seed(drawerRow, [
      ["restored-drawer:10", "video", null, "f10", "6"],
      ["restored-drawer:9", "image", "image/png", "f9", "5"],
      ["restored-drawer:11", "image", null, "gone", "3"],
    ]);
    await seed("INSERT INTO drawer_collections (id, name, media_ids_json, created_at, updated_at) VALUES ($1, $2, $3, 1, 1)", [["c", "Beach", "[10,3]"]]);
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(sent).toEqual([
      { call: "drawer", name: "drawer-9.png", type: "image/png", size: 5 },
      { call: "drawer", name: "drawer-10.mp4", type: "video/mp4", size: 6 },
    ]);
    expect(waits).toEqual([10000, 10000, 10000]);
    // The item whose file is gone is dropped; the others are drawer rows of their new media.
    expect(await drawerKeys()).toEqual(["drawer:900", "drawer:901"]);
    const [collection] = await (await dbs.profileDb()).select<{ media_ids_json: string }>("SELECT media_ids_json FROM drawer_collections");
    expect(JSON.parse(collection.media_ids_json)).toEqual([901, 3]);
    expect(await t.status()).toEqual([{ id: "drawer_media", state: "done", done: 3, total: 3 }]);
  });

  it("pauses the drawer after three failed uploads in a row and resumes with what is left at the next start", async () => {
    for (const n of ["1", "2", "3", "4"]) files.set(`f${n}`, bytes(1));
    await seed(drawerRow, ["1", "2", "3", "4"].map((n) => [`restored-drawer:${n}`, "image", "image/jpeg", `f${n}`, "1"]));
    failures.set("drawer drawer-2.jpeg", [broken()]);
    failures.set("drawer drawer-3.jpeg", [broken()]);
    failures.set("drawer drawer-4.jpeg", [broken()]);
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(await drawerKeys()).toEqual(["drawer:900", "restored-drawer:2", "restored-drawer:3", "restored-drawer:4"]);
    expect(await t.status()).toEqual([{ id: "drawer_media", state: "paused", done: 0, total: 3 }]);

    sent = [];
    await t.startAutomatic(run);
    expect(sent.map((s) => s.name)).toEqual(["drawer-2.jpeg", "drawer-3.jpeg", "drawer-4.jpeg"]);
    expect(await drawerKeys()).toEqual(["drawer:900", "drawer:901", "drawer:902", "drawer:903"]);
    expect(await t.status()).toEqual([{ id: "drawer_media", state: "done", done: 3, total: 3 }]);
  });

  it("creates each album again and uploads its items into it, pacing every step but the first", async () => {
    files.set("a1", bytes(4));
    files.set("v1", bytes(8));
    await seed(albumRow, [["41", "0", "Trip"], ["42", "1", ""]]);
    await seed(itemRow, [
      ["c1", "41", "0", "image/jpeg", "a1"], ["c2", "41", "1", "video/mp4", "v1"], ["c3", "42", "0", "image/jpeg", null],
      ["c4", "42", "1", "image/jpeg", "a1"],
    ]);
    const { t, run } = tasks();
    const progress: string[] = [];
    t.subscribe(() => void t.status().then((list) => progress.push(list.map((task) => `${task.state} ${task.done}/${task.total}`).join())));
    await t.startAutomatic(run);
    expect(sent).toEqual([
      { call: "create", name: "Trip", type: "", size: 0 },
      { call: "album 900", name: "album-c1.jpeg", type: "image/jpeg", size: 4 },
      { call: "album 900", name: "album-c2.mp4", type: "video/mp4", size: 8 },
      // An album without a name is created as "Album"; the item without a file is not sent.
      { call: "create", name: "Album", type: "", size: 0 },
      { call: "album 901", name: "album-c4.jpeg", type: "image/jpeg", size: 4 },
    ]);
    expect(waits).toEqual([10000, 10000, 10000, 10000, 10000]);
    expect(await store.restoredAlbums()).toEqual([]);
    expect(await t.status()).toEqual([{ id: "own_albums", state: "done", done: 6, total: 6 }]);
    expect(progress).toContain("running 3/6");
  });

  it("drops albums the service already has or no longer has, and all of them when no item is left", async () => {
    serviceAlbums = ["41"];
    await seed(albumRow, [["41", "0", "Same account"], ["43", "2", "Empty"]]);
    await seed("INSERT INTO restored_own_albums (album_id, position, album_name, uploaded_album_id) VALUES ('42', 1, 'Deleted since', '77')", [[]]);
    await seed(itemRow, [["c1", "41", "0", "image/jpeg", "a1"], ["c2", "42", "0", "image/jpeg", "a1"]]);
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(sent).toEqual([]);
    expect(await store.restoredAlbums()).toEqual([]);
    expect(await t.status()).toEqual([]);
  });

  it("keeps a failed item for a retry and never creates an album or sends an item twice across a restart", async () => {
    files.set("a1", bytes(4));
    await seed(albumRow, [["41", "0", "Trip"]]);
    await seed(itemRow, [["c1", "41", "0", "image/jpeg", "a1"], ["c2", "41", "1", "image/jpeg", "a1"], ["c3", "41", "2", "image/jpeg", "a1"]]);
    failures.set("item album-c3.jpeg", [broken()]);
    // The page goes away while waiting before the second item.
    let alive = true;
    const first = new RestoreTasks({
      store, service, media, dbFile: () => dbs.fileName(), recordBlockList: async () => undefined, random: () => 0.5,
      sleep: async () => {
        if (sent.length === 2) alive = false;
      },
    });
    await first.startAutomatic({ ownId: OWN, isCurrent: () => alive });
    expect(sent.map((s) => `${s.call} ${s.name}`)).toEqual(["create Trip", "album 900 album-c1.jpeg"]);

    // The next start: the album exists under its new id, the first item is there.
    const { t, run } = tasks();
    await t.startAutomatic(run);
    expect(sent.map((s) => `${s.call} ${s.name}`)).toEqual([
      "create Trip", "album 900 album-c1.jpeg", "album 900 album-c2.jpeg", "album 900 album-c3.jpeg",
    ]);
    expect((await store.restoredAlbums()).map((a) => [a.createdId, a.items.map((i) => i.contentId)])).toEqual([["900", ["c3"]]]);
    expect(await t.status()).toEqual([{ id: "own_albums", state: "paused", done: 0, total: 1 }]);

    await t.startAutomatic(run);
    expect(sent.at(-1)).toEqual({ call: "album 900", name: "album-c3.jpeg", type: "image/jpeg", size: 4 });
    expect(sent.filter((s) => s.call === "create")).toHaveLength(1);
    expect(await store.restoredAlbums()).toEqual([]);
    expect(await t.status()).toEqual([{ id: "own_albums", state: "done", done: 1, total: 1 }]);
  });
});
