import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { logger } from "../state/logger";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { AvatarStore, avatarKey } from "./avatarStore";
import { MediaFiles } from "./mediaFiles";
import { PageDatabases } from "./profileDb";

const HASH = "0123456789abcdef0123456789abcdef";
const EXPLICIT = "fedcba9876543210fedcba9876543210fedcba98";
const MEDIA = "https://media.test";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let downloads: string[];
let warnings: unknown[];
let hidesExplicit: boolean;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-avatars-"));
  downloads = [];
  warnings = [];
  hidesExplicit = true;
  vi.spyOn(logger, "warn").mockImplementation((text: unknown) => void warnings.push(text));
  sql = createFakeSql(dir, async (cmd, args) => {
    if (cmd !== "media_file_download") return null;
    const url = String((args as { url: string }).url);
    downloads.push(url);
    if (url.includes("/images/profile/") && url.includes("down") || url.includes("broken")) throw { kind: "Http", message: "503" };
    return { mimeType: "image/png", sizeBytes: 3, contentHash: "abc" };
  });
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => 1_700_000_000_000 });
  await dbs.switchTo("101");
});
afterEach(() => {
  vi.restoreAllMocks();
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const explicit = { mustBlur: (hash: string) => hidesExplicit && hash === EXPLICIT, blurUrl: (url: string) => `${url}?blur=1` };
const store = (origin = MEDIA) => new AvatarStore(dbs, new MediaFiles(dbs, sql.invoke as never), () => origin, explicit, () => 1_700_000_000_000);

describe("avatar keys", () => {
  it.each([
    ["a thumbnail", HASH, `${MEDIA}/images/thumb/320x320/${HASH}`, true, HASH],
    ["no source", HASH, null, true, HASH],
    ["a full-size profile image", HASH, `${MEDIA}/images/profile/1024x1024/${HASH}`, true, `full:${HASH}`],
    ["an explicit thumbnail the member hides", EXPLICIT, null, true, `blur:${EXPLICIT}`],
    ["an explicit full-size image the member hides", EXPLICIT, `${MEDIA}/images/profile/1024x1024/${EXPLICIT}`, true, `blur:full:${EXPLICIT}`],
    ["an explicit image the member shows", EXPLICIT, `${MEDIA}/images/profile/1024x1024/${EXPLICIT}`, false, `full:${EXPLICIT}`],
  ])("%s", (_name, hash, source, hides, key) => {
    hidesExplicit = hides;
    expect(avatarKey(hash, source, explicit)).toBe(key);
  });
});

describe("avatar copies", () => {
  it("downloads a picture once per key, keeps it across page runs, and shows it instead of the fallback", async () => {
    const avatars = store();
    expect(avatars.display(HASH, "remote", { noCaching: true })).toBe("remote");
    const [first, second] = await Promise.all([avatars.cache(HASH), avatars.cache(HASH)]);
    expect(first).toBe(second);
    expect(first).toMatch(/^qvmedia:\/\/localhost\/l/);
    expect(downloads).toEqual([`${MEDIA}/images/thumb/320x320/${HASH}`]);
    expect(avatars.display(HASH, "remote")).toBe(first);
    expect(await avatars.get(HASH)).toMatchObject({ mediaHash: HASH, mimeType: "image/png", fetchedAt: 1_700_000_000_000 });
    // A restart: the row is published without asking the service.
    const again = store("");
    expect(await again.cache(HASH)).toBe(first);
    expect(downloads).toHaveLength(1);
    // Anything that is not a media hash shows its fallback and is never fetched.
    expect(again.display("not-a-hash", "remote")).toBe("remote");
    expect(downloads).toHaveLength(1);
  });

  it("a full-size key fetches the 1024 picture, and falls back to the thumbnail's row when that fails", async () => {
    const avatars = store();
    const full = `${MEDIA}/images/profile/1024x1024/${HASH}`;
    const thumb = await avatars.cache(HASH);
    expect(await avatars.cache(HASH, full)).not.toBe(thumb);
    expect(downloads.at(-1)).toBe(full);
    expect(await avatars.get(`full:${HASH}`)).not.toBeNull();

    const down = store(`${MEDIA}/down`);
    const other = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    const otherThumb = await down.cache(other);
    expect(await down.cache(other, `${MEDIA}/down/images/profile/1024x1024/${other}`)).toBe(otherThumb);
    expect(await down.get(`full:${other}`)).toBeNull();
  });

  it("a failed download writes nothing, logs the key, and is tried again later", async () => {
    const avatars = store();
    const source = `${MEDIA}/broken/${HASH}`;
    expect(await avatars.cache(HASH, source)).toBeNull();
    expect(await avatars.get(HASH)).toBeNull();
    expect(warnings).toContain(`[avatar-store] failed to fetch/store avatar ${HASH}`);
    await avatars.cache(HASH, source);
    expect(downloads).toEqual([source, source]);
    // A blurred full-size key never falls back to the bare picture, which would show it unblurred.
    const down = store(`${MEDIA}/down`);
    await down.upsert(EXPLICIT, "0123456789abcdef0123456789abcdef", "image/png");
    expect(await down.cache(EXPLICIT, `${MEDIA}/images/profile/1024x1024/${EXPLICIT}`)).toBeNull();
    expect(downloads.at(-1)).toBe(`${MEDIA}/down/images/profile/1024x1024/${EXPLICIT}?blur=1`);
    expect(warnings).toContain(`[avatar-store] failed to fetch/store avatar blur:full:${EXPLICIT}`);
  });
});
