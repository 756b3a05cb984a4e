import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, expect, it } from "vitest";
import { PageDatabases } from "../data/profileDb";
import { writeSetting, readSetting } from "../data/settingsTable";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { moveLocalHealth, moveLocalPhrases } from "./localMoves";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-moves-"));
  sql = createFakeSql(dir);
  dbs = new PageDatabases({ invoke: sql.invoke as never });
  await dbs.switchTo("101");
  await dbs.profileDb();
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const raw = () => sql.connect("chat-101.sqlite3");

it("sends the local doses, encounters and scheme once, then removes them; a failed send keeps them", async () => {
  const takenAt = new Date(2026, 5, 15, 9).getTime();
  raw().prepare("INSERT INTO sexual_health_prep_doses (id, taken_at, scheme, dose_role, note, created_at) VALUES ('d1', ?, 'daily', 'daily', NULL, 1)").run(takenAt);
  raw().prepare("INSERT INTO sexual_health_encounters (id, occurred_at, profile_id, display_name, tags_json, note, conversation_id, created_at) VALUES ('e1', 5, NULL, '  ', '[\"condom\"]', NULL, NULL, 1)").run();
  await writeSetting("sexualHealthPrepMode", { scheme: "on_demand" }, dbs);

  // The scheme goes first and on its own: a failed import afterwards keeps only the rows.
  const schemes: string[] = [];
  const setPrepScheme = async (s: string) => void schemes.push(s);
  await expect(moveLocalHealth({ setPrepScheme, importSexualHealth: async () => { throw new Error("down"); } }, dbs)).rejects.toThrow("down");
  expect(raw().prepare("SELECT COUNT(*) AS n FROM sexual_health_prep_doses").get()).toEqual({ n: 1 });

  const sent: unknown[] = [];
  await moveLocalHealth({ setPrepScheme, importSexualHealth: async (r) => sent.push(r) }, dbs);
  expect(schemes).toEqual(["on_demand"]);
  expect(sent).toEqual([{
    doses: [{ id: "d1", takenAt, scheme: "daily", role: "daily", note: null, date: "2026-06-15" }],
    encounters: [{ id: "e1", occurredAt: 5, profileId: null, displayName: "?", tags: ["condom"], note: null, conversationId: null }],
  }]);
  expect(raw().prepare("SELECT (SELECT COUNT(*) FROM sexual_health_prep_doses) + (SELECT COUNT(*) FROM sexual_health_encounters) AS n").get()).toEqual({ n: 0 });
  expect(await readSetting("sexualHealthPrepMode", dbs)).toBeNull();
});

it("adds only the local phrases the service lacks, once each, then empties the local list", async () => {
  for (const [phrase, at] of [["hi", 1], [" bye ", 2], ["bye", 3]] as const) {
    raw().prepare("INSERT INTO saved_phrases (phrase, created_at) VALUES (?, ?)").run(phrase, at);
  }
  const added: string[] = [];
  const moved = await moveLocalPhrases({ list: async () => [{ text: "hi" }], add: async (t) => void added.push(t) }, () => true, dbs);
  expect(moved).toBe(2);
  expect(added).toEqual(["bye"]);
  expect(raw().prepare("SELECT COUNT(*) AS n FROM saved_phrases").get()).toEqual({ n: 0 });
});
