import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { CACHE_BUILD_KEY, FAVORITE_NOTES_KEY, OfflineCache } from "./offlineCache";
import { PageDatabases } from "./profileDb";
import { ProfileSnapshots } from "./profileSnapshots";

let dir: string;
let sql: FakeSql;
let clock = 1_000;
let dbs: PageDatabases;
let cache: OfflineCache;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-offline-"));
  sql = createFakeSql(dir);
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => clock });
  await dbs.switchTo("101");
  cache = new OfflineCache(dbs, () => clock);
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const card = (n: number) => ({ id: String(n), media: [] });

describe("offline copies", () => {
  it("stores a grid of 450 cards as 400 without a cursor, and keeps only the newest 12 grids", async () => {
    await cache.saveGrid("101:nearby:u4pruydqqvj8", Array.from({ length: 450 }, (_, i) => card(i)), "450");
    const stored = await cache.grid("101:nearby:u4pruydqqvj8");
    expect(stored?.cards).toHaveLength(400);
    expect(stored?.nextPage).toBeNull();
    await cache.saveGrid("101:short", [card(1)], "1");
    expect((await cache.grid("101:short"))?.nextPage).toBe("1");

    for (let i = 0; i < 13; i++) {
      clock += 1;
      await cache.saveGrid(`101:g${i}`, [card(i)], null);
    }
    const grids = await cache.list("grid:");
    expect(grids).toHaveLength(12);
    expect(grids[0].key).toBe("grid:g12");
    expect(grids.some((g) => g.key === "grid:short")).toBe(false);
  });

  it("shows a stored grid only when every card has a text id and a media list", async () => {
    await cache.set("grid:bad", { cards: [{ id: 5, media: [] }], nextPage: null });
    expect(await cache.grid("101:bad")).toBeNull();
  });

  it("a build change drops only the answers, grids and favourite notes", async () => {
    await cache.checkBuild("build-a");
    await cache.set("rq:[\"interest\"]", { data: 1 });
    await cache.set("grid:nearby", { cards: [], nextPage: null });
    await cache.set(FAVORITE_NOTES_KEY, []);
    await cache.set("other", 1);
    await cache.checkBuild("build-a");
    expect((await cache.list("")).map((r) => r.key).sort()).toEqual(["cache-build", "favorite-notes", "grid:nearby", "other", "rq:[\"interest\"]"]);
    await cache.checkBuild("build-b");
    expect((await cache.list("")).map((r) => r.key).sort()).toEqual(["cache-build", "other"]);
    expect((await cache.get(CACHE_BUILD_KEY))?.value).toBe("build-b");
  });
});

describe("profile snapshots", () => {
  it("prefetches at most 20 digit-only ids without snapshots, one after another", async () => {
    const snapshots = new ProfileSnapshots(dbs, () => clock);
    await snapshots.save("3", { displayName: "Three" });
    const ids = ["3", "x1", ...Array.from({ length: 30 }, (_, i) => String(100 + i))];
    const fetched: string[] = [];
    let running = 0;
    await snapshots.prefetch(ids, async (id) => {
      running++;
      expect(running).toBe(1);
      fetched.push(id);
      await snapshots.save(id, { id });
      running--;
    });
    expect(fetched).toEqual(Array.from({ length: 20 }, (_, i) => String(100 + i)));
    expect((await snapshots.get("3"))?.data).toEqual({ displayName: "Three" });
    expect(await snapshots.get("999")).toBeNull();
  });
});

describe("saved locations", () => {
  it("lists them oldest first and leaves out rows of the wrong shape", async () => {
    const { SavedLocations } = await import("./savedLocations");
    const places = new SavedLocations(dbs, () => clock);
    await places.add(" Home ", "u33dc0cppjs7", 52.5, 13.4);
    clock += 1;
    await places.add("Work", "u33dc0cppjs", 52.5, 13.4);
    await places.add("Bad", "a33dc0cppjs7", 52.5, 13.4);
    const db = await dbs.profileDb();
    await db.execute("INSERT INTO saved_locations (id, name, geohash, lat, lon, created_at) VALUES ('x', 'Short', 'u33dc0cppj', 1, 1, 5)");
    const list = await places.list();
    expect(list.map((l) => l.name)).toEqual(["Home"]);
    expect(await places.remove(list[0].id)).toEqual([]);
  });
});

describe("query answers", () => {
  it("stores successful answers, leaves out the large and the unpersisted, and restores only newer data", async () => {
    const { QueryClient } = await import("@tanstack/react-query");
    const { QueryPersistence } = await import("./queryPersistence");
    const client = new QueryClient();
    const persistence = new QueryPersistence(client, cache);
    const stop = persistence.start();
    await client.fetchQuery({ queryKey: ["interest", "list", "101"], queryFn: async () => ({ taps: [1] }) });
    await client.fetchQuery({ queryKey: ["big"], queryFn: async () => "x".repeat(600_000) });
    await client.fetchQuery({ queryKey: ["private"], queryFn: async () => 1, meta: { persist: false } });
    stop();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect((await cache.list("rq:")).map((r) => (r.value as { queryKey: unknown[] }).queryKey)).toEqual([["interest", "list", "101"]]);

    const fresh = new QueryClient();
    fresh.setQueryData(["interest", "list", "101"], { taps: [] }, { updatedAt: 1 });
    expect(await new QueryPersistence(fresh, cache).restore()).toBe(1);
    expect(fresh.getQueryData(["interest", "list", "101"])).toEqual({ taps: [1] });
    const newer = new QueryClient();
    newer.setQueryData(["interest", "list", "101"], { taps: [9] }, { updatedAt: Date.now() + 60_000 });
    expect(await new QueryPersistence(newer, cache).restore()).toBe(0);
  });
});

describe("hidden profiles of an older version", () => {
  it("move to the service once, without hiding twice, and leave the local table empty", async () => {
    const { moveLocalHides } = await import("./hiddenProfilesMove");
    const seen: string[] = [];
    (globalThis as { window?: unknown }).window = { dispatchEvent: (e: CustomEvent) => seen.push(e.detail.profileId) };
    (globalThis as { CustomEvent?: unknown }).CustomEvent ??= class { constructor(readonly type: string, init: { detail: unknown }) { Object.assign(this, init); } };
    try {
      const db = await dbs.profileDb();
      for (const id of ["5", "6"]) await db.execute("INSERT INTO hidden_profiles (profile_id, hidden_at) VALUES ($1, 1)", [id]);
      const hidden: string[] = [];
      const service = { hiddenIds: async () => ["6"], hide: async (id: string) => void hidden.push(id) };
      expect(await moveLocalHides(service, () => true, dbs)).toBe(2);
      expect(hidden).toEqual(["5"]);
      expect(seen).toEqual(["5", "6"]);
      expect(await db.select("SELECT * FROM hidden_profiles")).toEqual([]);
      expect(await moveLocalHides(service, () => true, dbs)).toBe(0);
    } finally {
      delete (globalThis as { window?: unknown }).window;
    }
  });
});
