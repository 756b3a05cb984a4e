import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PageDatabases } from "../data/profileDb";
import { resetSettings } from "../data/settingsTable";
import { defaultPreferences } from "../lib/preferences";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { loadMemberGroups, saveMemberGroups } from "./memberPreferences";

let dir: string;
let sql: FakeSql;
beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "tovix-prefs-"));
  sql = createFakeSql(dir);
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

async function member(id: string) {
  const dbs = new PageDatabases({ invoke: sql.invoke as never });
  await dbs.switchTo(id);
  return dbs;
}

describe("the member's location and Right Now state", () => {
  it("survives a reload in the member's own records, and another member has none of it", async () => {
    const before = await member("7");
    const next = { ...defaultPreferences(true), geohash: "u33dc0cppjs7", locationName: "Berlin", activeRightNowId: 5, activeRightNowExpiresAt: 9_000 };
    await saveMemberGroups({ geohash: next.geohash, locationName: "Berlin" }, next, before);
    await saveMemberGroups({ activeRightNowId: 5, activeRightNowExpiresAt: 9_000 }, next, before);

    const reloaded = await loadMemberGroups(null, await member("7"));
    expect(reloaded.fields).toMatchObject({
      geohash: "u33dc0cppjs7", locationName: "Berlin", useAutoLocation: false, activeRightNowId: 5, activeRightNowExpiresAt: 9_000,
    });
    expect((await loadMemberGroups(null, await member("8"))).fields).toEqual({});
  });

  it("a reset of the settings forgets the member's location but keeps the Right Now post", async () => {
    const dbs = await member("11");
    const next = { ...defaultPreferences(true), geohash: "u33dc0cppjs7", activeRightNowId: 5, activeRightNowExpiresAt: 9_000 };
    await saveMemberGroups({ geohash: next.geohash, activeRightNowId: 5 }, next, dbs);
    await resetSettings(dbs);
    expect((await loadMemberGroups(null, dbs)).fields).toEqual({ activeRightNowId: 5, activeRightNowExpiresAt: 9_000, activeRightNowHidden: false });
  });

  it("moves a Right Now post kept by an older page into the member's record, once", async () => {
    const dbs = await member("9");
    const first = await loadMemberGroups({ activeRightNowId: 3, activeRightNowExpiresAt: 4_000 }, dbs);
    expect(first).toMatchObject({ movedLegacy: true, fields: { activeRightNowId: 3, activeRightNowExpiresAt: 4_000 } });
    const again = await loadMemberGroups({ activeRightNowId: 99, activeRightNowExpiresAt: 1 }, dbs);
    expect(again).toMatchObject({ movedLegacy: false, fields: { activeRightNowId: 3 } });
  });
});
