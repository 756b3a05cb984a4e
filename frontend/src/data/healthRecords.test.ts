import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, expect, it } from "vitest";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { HealthRecords } from "./healthRecords";
import { PageDatabases } from "./profileDb";

let dir: string;
let sql: FakeSql;
let records: HealthRecords;
let now = 1_750_000_000_000;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-health-"));
  sql = createFakeSql(dir);
  const dbs = new PageDatabases({ invoke: sql.invoke as never });
  await dbs.switchTo("101");
  records = new HealthRecords(dbs, () => now);
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

it("keeps appointments by time, completes and reopens them, and leaves malformed rows out", async () => {
  await records.addAppointment({ title: " Later ", scheduledAt: 3_000, kind: "other", location: "", note: null });
  const list = await records.addAppointment({ title: "Sooner", scheduledAt: 2_000, kind: "sti_screening", location: "Clinic", note: "fasting" });
  expect(list.map((a) => [a.title, a.location])).toEqual([["Sooner", "Clinic"], ["Later", null]]);
  expect(list[0].id).toMatch(/^1750000000000-[0-9a-z]+$/);

  now += 5;
  const done = await records.completeAppointment(list[0].id, true);
  expect(done[0].completedAt).toBe(now);
  expect((await records.completeAppointment(list[0].id, false))[0].completedAt).toBeNull();

  sql.connect("chat-101.sqlite3").prepare("INSERT INTO sexual_health_appointments (id, title, scheduled_at, kind, created_at) VALUES ('x', 'bad', 1, 'other', 1)").run();
  expect((await records.appointments()).map((a) => a.title)).toEqual(["Sooner", "Later"]);
});

it("keeps STI tests newest first and changes them", async () => {
  await records.addTest({ testedAt: 1_000, testType: "hiv", result: "negative", note: null });
  const list = await records.addTest({ testedAt: 2_000, testType: "full_panel", result: "pending", note: null });
  expect(list.map((t) => t.testType)).toEqual(["full_panel", "hiv"]);
  const changed = await records.updateTest(list[0].id, { testedAt: 2_000, testType: "full_panel", result: "negative", note: " ok " });
  expect(changed[0]).toMatchObject({ result: "negative", note: "ok" });
  expect(await records.deleteTest(list[0].id)).toHaveLength(1);
});
