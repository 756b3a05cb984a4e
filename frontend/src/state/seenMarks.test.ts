import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PageDatabases } from "../data/profileDb";
import { readSetting, writeSetting } from "../data/settingsTable";
import { openingTab } from "../screens/Interest/InterestScreen";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { SEEN_SETTING, SeenMarks } from "./seenMarks";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let events: [string, unknown][];

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-seen-"));
  sql = createFakeSql(dir);
  dbs = new PageDatabases({ invoke: sql.invoke as never });
  await dbs.switchTo("101");
  events = [];
  const target = new EventTarget();
  for (const name of ["qv:interest-seen", "qv:inbox-seen", "qv:rightnow-seen"]) {
    target.addEventListener(name, (e) => events.push([name, (e as CustomEvent).detail]));
  }
  (globalThis as { window?: unknown }).window = target;
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const storage = () => ({ read: () => readSetting(SEEN_SETTING, dbs), write: (value: unknown) => writeSetting(SEEN_SETTING, value, dbs) });

describe("seen marks", () => {
  it("load over the defaults, keeping only times", async () => {
    await writeSetting(SEEN_SETTING, { inbox: 500, interest: "yesterday", rightNow: null, extra: 3 }, dbs);
    expect(await new SeenMarks(storage()).load()).toEqual({ interest: 0, interestViews: 0, interestTaps: 0, interestSent: 0, inbox: 500, rightNow: 0 });
  });

  it("a mark is stored for the next start and announced for the three main lists", async () => {
    const marks = new SeenMarks(storage(), () => 1_000);
    await marks.load();
    await marks.markSeen("interest");
    expect(events).toEqual([["qv:interest-seen", 1_000]]);
    expect(await new SeenMarks(storage()).load()).toMatchObject({ interest: 1_000, inbox: 0 });
  });

  it("marks coming fast are announced each and stored together once the write interval is over", async () => {
    vi.useFakeTimers({ now: 10_000 });
    try {
      const writes: unknown[] = [];
      const counted = { read: storage().read, write: (value: unknown) => (writes.push(value), writeSetting(SEEN_SETTING, value, dbs)) };
      const marks = new SeenMarks(counted, () => Date.now());
      await marks.load();
      await marks.markSeen("inbox");
      vi.advanceTimersByTime(1_000);
      await marks.markSeen("inbox");
      await marks.markSeen("interestTaps", 900);
      await marks.markSeen("rightNow");
      expect(writes).toHaveLength(1);
      expect(events.map(([name]) => name)).toEqual(["qv:inbox-seen", "qv:inbox-seen", "qv:rightnow-seen"]);
      await vi.advanceTimersByTimeAsync(4_000);
      expect(writes).toHaveLength(2);
      expect(await new SeenMarks(storage()).load()).toMatchObject({ inbox: 11_000, interestTaps: 900, rightNow: 11_000, interestViews: 0 });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the tab Interest opens on", () => {
  it.each([
    ["the last tab", "sent", "views", "sent"],
    ["the default without a last one", null, "views", "views"],
    ["taps without either", null, null, "taps"],
    ["taps for stored nonsense", "grid", "1", "taps"],
  ])("%s", (_name, last, preferred, tab) => {
    expect(openingTab(last, preferred)).toBe(tab);
  });
});
