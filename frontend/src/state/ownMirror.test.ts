import { beforeEach, describe, expect, it } from "vitest";
import type { AlbumDetail, AlbumItem } from "../api/mediaApi";
import { useProfileDb } from "../testing/profileDbFixture";
import { mirroredOwnAlbums, OWN_ALBUMS_SYNC_PREFIX, OwnAlbumsMirror, recordOwnAlbums, type OwnAlbumsDeps } from "./ownMirror";

const OWN = "202";
const profile = useProfileDb(OWN, "tovix-own-albums-");

const item = (id: number, extra: Partial<AlbumItem> = {}): AlbumItem => ({
  id, contentType: "image/jpeg", url: `https://media.test/item/${id}`, processing: false, ...extra,
});

// The service's albums, which ones the page holds in memory, and what the recording did.
function fakeAlbums(albums: AlbumDetail[], inMemory: number[] = []) {
  const log: string[] = [];
  let names = 0;
  const failing = new Set<string>();
  const deps: OwnAlbumsDeps = {
    store: profile.store, dbs: profile.dbs,
    service: {
      getOwnAlbums: async () => albums.map(({ id, name }) => ({ id, name })),
      ownAlbumDetailsInMemory: (id) => (inMemory.includes(id) ? albums.find((a) => a.id === id)! : null),
      getOwnAlbumDetails: async (id) => {
        log.push(`fetch ${id}`);
        return albums.find((a) => a.id === id)!;
      },
    },
    native: {
      download: async (_dir, name, url) => {
        if (failing.has(url)) throw new Error("HTTP 503");
        log.push(`download ${url} as ${name}`);
        return { mimeType: "image/jpeg" };
      },
      randomName: () => `${String(++names).padStart(32, "0")}`,
    },
    sleep: async (ms) => void log.push(`sleep ${ms}`),
  };
  return { deps, log, failing, set: (next: AlbumDetail[]) => void albums.splice(0, albums.length, ...next) };
}

describe("recording the own albums", () => {
  it("mirrors albums and items in order, waits between service fetches, and copies each item once", async () => {
    const { deps, log } = fakeAlbums([
      { id: 7, name: "Beach", items: [item(71), item(72, { url: "", blurredUrl: "https://media.test/blur/72" })] },
      { id: 8, name: "Hike", items: [item(81, { contentType: "video/mp4" })] },
      { id: 9, name: "City", items: [] },
    ], [7]);
    expect(await recordOwnAlbums(deps, () => true)).toBe("complete");
    // Album 7 came from memory; of the two service fetches only the second waits.
    expect(log).toEqual([
      "fetch 8", "sleep 500", "fetch 9",
      `download https://media.test/item/71 as ${"1".padStart(32, "0")}`,
      `download https://media.test/blur/72 as ${"2".padStart(32, "0")}`,
      `download https://media.test/item/81 as ${"3".padStart(32, "0")}`,
    ]);
    expect((await profile.store.ownAlbums()).map((a) => [a.albumId, a.name, a.items.map((i) => `${i.contentId}:${i.contentType}`)])).toEqual([
      ["7", "Beach", ["71:image/jpeg", "72:image/jpeg"]], ["8", "Hike", ["81:video/mp4"]], ["9", "City", []],
    ]);

    log.length = 0;
    expect(await recordOwnAlbums(deps, () => true)).toBe("complete");
    expect(log.filter((l) => l.startsWith("download"))).toEqual([]);
  });

  it("drops albums and items no longer listed, and moves an item that changed album", async () => {
    const albums = fakeAlbums([{ id: 7, name: "Beach", items: [item(71), item(72)] }, { id: 8, name: "Hike", items: [item(81)] }]);
    await recordOwnAlbums(albums.deps, () => true);
    albums.set([{ id: 8, name: "Hikes", items: [item(81), item(72)] }]);
    await recordOwnAlbums(albums.deps, () => true);
    expect((await profile.store.ownAlbums()).map((a) => [a.albumId, a.name, a.items.map((i) => i.contentId)])).toEqual([["8", "Hikes", ["81", "72"]]]);
    albums.set([]);
    await recordOwnAlbums(albums.deps, () => true);
    expect(await profile.store.ownAlbums()).toEqual([]);
    const db = await profile.dbs.profileDb();
    expect(await db.select("SELECT content_id FROM own_album_media")).toEqual([]);
  });

  it.each([
    { name: "an item still processing", items: [item(71), item(72, { processing: true })], fail: null },
    { name: "a failed download", items: [item(71), item(72)], fail: "https://media.test/item/72" },
  ])("is incomplete with $name, keeping the copies it made", async ({ items, fail }) => {
    const { deps, failing } = fakeAlbums([{ id: 7, name: "Beach", items }]);
    if (fail) failing.add(fail);
    expect(await recordOwnAlbums(deps, () => true)).toBe("incomplete");
    expect((await profile.store.ownAlbums())[0].items.map((i) => i.file !== null)).toEqual([true, false]);
    expect(await profile.store.ownAlbumItemsWithoutCopy()).toEqual([{ contentId: "72", contentType: "image/jpeg" }]);
  });

  it("stops without copying once the profile is no longer the current one", async () => {
    const { deps, log } = fakeAlbums([{ id: 7, name: "Beach", items: [item(71)] }]);
    let current = true;
    deps.service.getOwnAlbumDetails = async (id) => {
      current = false;
      return { id, name: "Beach", items: [item(71)] };
    };
    expect(await recordOwnAlbums(deps, () => current)).toBe("stopped");
    expect(log).toEqual([]);
    expect(await profile.store.ownAlbums()).toEqual([]);
  });

  it("shows the mirrored albums from their local copies, leaving out items without one", async () => {
    const { deps } = fakeAlbums([{ id: 7, name: "Beach", items: [item(71), item(72, { processing: true }), item(73, { contentType: "video/mp4" })] }]);
    await recordOwnAlbums(deps, () => true);
    const [album] = await mirroredOwnAlbums(profile.store, profile.dbs);
    expect(album.id).toBe(7);
    expect(album.items.map((i) => i.id)).toEqual([71, 73]);
    const [photo, video] = album.items;
    const path = (uri: string) => atob(uri.slice("qvmedia://localhost/l".length).replace(/-/g, "+").replace(/_/g, "/"));
    expect(photo.url).toMatch(/^qvmedia:\/\/localhost\/l/);
    expect(path(photo.url)).toBe(`media-${OWN}/${"1".padStart(32, "0")}|image/jpeg`);
    expect(photo.thumbnailUrl).toBe(photo.url);
    expect(video.url).toMatch(/^qvmedia:\/\/localhost\/m/);
    expect(video.thumbnailUrl).toBeNull();
  });
});

describe("when the own albums are recorded", () => {
  const HOUR = 3_600_000;
  let stored: Map<string, string>;
  let time: number;
  let timers: { run: () => void; ms: number }[];
  let runs: number;
  let complete: boolean;

  beforeEach(() => {
    stored = new Map();
    time = 100 * HOUR;
    timers = [];
    runs = 0;
    complete = true;
  });

  const mirror = (hold?: Promise<void>) => {
    const { deps } = fakeAlbums([]);
    deps.service.getOwnAlbums = async () => {
      runs++;
      await hold;
      return complete ? [] : [{ id: 7, name: "Beach" }];
    };
    deps.service.getOwnAlbumDetails = async () => ({ id: 7, name: "Beach", items: [item(71, { processing: true })] });
    return new OwnAlbumsMirror({
      ...deps,
      now: () => time,
      storage: { read: (k) => stored.get(k) ?? null, write: (k, v) => void stored.set(k, v), remove: (k) => void stored.delete(k) },
      setTimer: (run, ms) => {
        const timer = { run, ms };
        timers.push(timer);
        return () => void timers.splice(timers.indexOf(timer), 1);
      },
    });
  };

  it("records at start unless the last complete recording is under 6 hours old", async () => {
    const m = mirror();
    await m.start(OWN, () => true);
    expect(runs).toBe(1);
    expect(stored.get(OWN_ALBUMS_SYNC_PREFIX + OWN)).toBe(String(time));
    time += 6 * HOUR - 1;
    await m.start(OWN, () => true);
    expect(runs).toBe(1);
    time += 1;
    await m.start(OWN, () => true);
    expect(runs).toBe(2);
  });

  it("clears the time after an incomplete recording, so the next start records again within 6 hours", async () => {
    const m = mirror();
    await m.start(OWN, () => true);
    complete = false;
    time += 6 * HOUR;
    await m.start(OWN, () => true);
    expect(stored.has(OWN_ALBUMS_SYNC_PREFIX + OWN)).toBe(false);
    time += 1;
    await m.start(OWN, () => true);
    expect(runs).toBe(3);
  });

  it("records 30 s after the last album edit, and once more after a recording that was running", async () => {
    let release!: () => void;
    const m = mirror(new Promise<void>((resolve) => (release = resolve)));
    const first = m.start(OWN, () => true);
    m.albumsChanged();
    m.albumsChanged();
    expect(timers.map((t) => t.ms)).toEqual([30_000]);
    timers[0].run();
    void m.request();
    release();
    await first;
    // The edits during the running recording asked for exactly one more.
    expect(runs).toBe(2);
  });

  it("records after edits made before the profile's recording started, even within 6 hours", async () => {
    const m = mirror();
    await m.start(OWN, () => true);
    const later = mirror();
    later.albumsChanged();
    await later.start(OWN, () => true);
    expect(runs).toBe(1);
    expect(timers.map((t) => t.ms)).toEqual([30_000]);
    timers[0].run();
    await expect.poll(() => runs).toBe(2);
  });

  it("records at the next start when the page ended before an edit's recording", async () => {
    const m = mirror();
    await m.start(OWN, () => true);
    m.albumsChanged();
    // The page is reloaded within the 30 s: its timer dies with it.
    timers = [];
    time += 10_000;
    await mirror().start(OWN, () => true);
    expect(runs).toBe(2);
    expect(stored.get(OWN_ALBUMS_SYNC_PREFIX + OWN)).toBe(String(time));
  });

  it("does nothing for a profile that is no longer signed in", async () => {
    let current = true;
    const m = mirror();
    await m.start(OWN, () => current);
    current = false;
    m.albumsChanged();
    expect(timers).toEqual([]);
    await m.request();
    expect(runs).toBe(1);
  });
});
