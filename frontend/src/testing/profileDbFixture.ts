import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach } from "vitest";
import { OwnMirrorStore } from "../data/ownMirrorStore";
import { PageDatabases } from "../data/profileDb";
import { createFakeSql, type FakeSql } from "./fakeSql";

export interface ProfileDbFixture {
  sql: FakeSql;
  dbs: PageDatabases;
  store: OwnMirrorStore;
}

/**
 * A signed-in profile's databases on real SQLite files in a fresh folder for
 * each test of the calling file, with the own-mirror store over them.
 */
export function useProfileDb(profileId: string, prefix = "tovix-profile-"): ProfileDbFixture {
  const fixture = {} as ProfileDbFixture;
  let dir = "";
  beforeEach(async () => {
    dir = mkdtempSync(join(tmpdir(), prefix));
    fixture.sql = createFakeSql(dir);
    fixture.dbs = new PageDatabases({ invoke: fixture.sql.invoke as never });
    await fixture.dbs.switchTo(profileId);
    fixture.store = new OwnMirrorStore(fixture.dbs);
  });
  afterEach(() => {
    fixture.sql.closeAll();
    rmSync(dir, { recursive: true, force: true });
  });
  return fixture;
}
