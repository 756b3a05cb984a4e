import Database from "better-sqlite3";
import { mkdtempSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { logger } from "../state/logger";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { mediaDirFor, PageDatabases } from "./profileDb";

const PROFILE_TABLES = [
  "conversations", "conversation_meta", "messages", "media_files", "albums", "album_media", "avatars", "settings",
  "saved_phrases", "saved_locations", "sexual_health_prep_doses", "sexual_health_encounters", "sexual_health_appointments",
  "sexual_health_sti_tests", "drawer_collections", "own_profile_photos", "restored_profile_photos", "own_profile_details",
  "restored_profile_details", "own_blocked_profiles", "restored_blocked_profiles", "own_albums", "own_album_media",
  "restored_own_albums", "restored_own_album_media", "restored_favorite_profiles", "hidden_profiles", "profile_snapshots",
  "message_translations", "offline_cache", "outbox_messages", "outbox_actions",
];

let dir: string;
let sql: FakeSql;

function snapshot(file: string) {
  const db = new Database(join(dir, file), { readonly: true });
  const out = {
    version: db.pragma("user_version", { simple: true }) as number,
    tables: (db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'").all() as { name: string }[]).map((r) => r.name),
    conversationColumns: (db.prepare("PRAGMA table_info(conversations)").all() as { name: string }[]).map((r) => r.name),
    mediaColumns: (db.prepare("PRAGMA table_info(media_files)").all() as { name: string }[]).map((r) => r.name),
  };
  db.close();
  return out;
}

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), "tovix-db-"));
  sql = createFakeSql(dir);
  logger.clear();
});
afterEach(() => {
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const warnings = () => logger.entries().map((e) => String(e.args[0]));

describe("profile database files", () => {
  it("creates a new profile's file at the current schema, without adopting anything", async () => {
    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("42");
    const file = snapshot("chat-42.sqlite3");
    expect(file.version).toBe(13);
    expect([...file.tables].sort()).toEqual([...PROFILE_TABLES].sort());
    expect(file.conversationColumns.slice(-6)).toEqual([
      "block_state", "messages_synced_activity_timestamp", "hidden", "group_json", "history_complete", "history_cursor",
    ]);
    expect(file.mediaColumns.at(-1)).toBe("sender_id");
    expect(dbs.fileName()).toBe("chat-42.sqlite3");
    expect(warnings().some((w) => w.includes("migrated legacy"))).toBe(false);
  });

  it("moves the shared file to the first profile without a file, and leaves it when both exist", async () => {
    const seed = new Database(join(dir, "chat.sqlite3"));
    seed.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO settings VALUES ('k', '\"v\"')");
    seed.close();

    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("1");
    expect(existsSync(join(dir, "chat.sqlite3"))).toBe(false);
    const db = new Database(join(dir, "chat-1.sqlite3"), { readonly: true });
    expect(db.prepare("SELECT value FROM settings").all()).toEqual([{ value: '"v"' }]);
    db.close();
    expect(warnings()).toContain("[profile-db] migrated legacy chat db -> chat-1.sqlite3");

    await dbs.switchTo("2");
    const second = snapshot("chat-2.sqlite3");
    expect(second.version).toBe(13);

    // Both files present: nothing moves.
    new Database(join(dir, "chat.sqlite3")).close();
    await dbs.switchTo("1");
    expect(existsSync(join(dir, "chat.sqlite3"))).toBe(true);
  });

  it("upgrades a version 12 file: drops media kept as bytes, shrinks the file, converts old records", async () => {
    const old = new Database(join(dir, "chat-7.sqlite3"));
    old.exec(`
      CREATE TABLE conversations (conversation_id TEXT PRIMARY KEY, other_profile_id TEXT, name TEXT, participants_json TEXT NOT NULL,
        last_activity_timestamp INTEGER, unread_count INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0,
        muted INTEGER NOT NULL DEFAULT 0, favorite INTEGER NOT NULL DEFAULT 0, preview_json TEXT, archived INTEGER NOT NULL DEFAULT 0,
        archived_reason TEXT, archived_at INTEGER, last_seen_in_inbox_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO conversations (conversation_id, participants_json, preview_json, pinned, archived, created_at, updated_at)
        VALUES ('1:7', '[{"profileId":1,"aboutMe":"hi","distanceMetres":"12"},{"displayName":"nobody"}]', '{"messageId":"m1","url":"u"}', 1, 1, 5, 5);
      CREATE TABLE media_files (media_key TEXT PRIMARY KEY, data_base64 TEXT);
      INSERT INTO media_files VALUES ('k', '${"A".repeat(20000)}');
      CREATE TABLE outbox_messages (message_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, payload_json TEXT NOT NULL, created_at INTEGER NOT NULL);
      INSERT INTO outbox_messages VALUES ('local:1', '1:7', '{"target":{"type":"Profile","targetId":"7"},"body":{"text":"x"}}', 1);
      INSERT INTO outbox_messages VALUES ('local:2', '1:7', 'not json', 2);
      PRAGMA user_version = 12;`);
    old.close();

    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("7");
    expect(sql.statements.map((s) => s.query)).toContain("VACUUM");

    const db = new Database(join(dir, "chat-7.sqlite3"), { readonly: true });
    expect(db.pragma("user_version", { simple: true })).toBe(13);
    expect(db.prepare("SELECT COUNT(*) AS n FROM media_files").get()).toEqual({ n: 0 });
    const conversation = db.prepare("SELECT * FROM conversations").get() as Record<string, string | number>;
    expect(conversation.pinned).toBe(0);
    const participants = JSON.parse(String(conversation.participants_json));
    expect(participants).toHaveLength(1);
    expect(participants[0]).toMatchObject({ profileId: "1", about: "hi", distanceMeters: 12, primaryExplicit: false });
    expect(JSON.parse(String(conversation.preview_json))).toMatchObject({ messageId: "m1", image: "u", type: "Text" });
    const outbox = db.prepare("SELECT message_id, payload_json FROM outbox_messages").all() as { message_id: string; payload_json: string }[];
    expect(outbox.map((r) => r.message_id)).toEqual(["local:1"]);
    expect(JSON.parse(outbox[0].payload_json)).toEqual({ to: { profileId: "7" }, type: "Text", body: { text: "x" }, replyTo: null });
    db.close();
  });

  it("opens a file at the current version with one pragma read, and a switch to the current profile does nothing", async () => {
    await new PageDatabases({ invoke: sql.invoke as never }).switchTo("9");
    sql.closeAll();
    sql.statements.length = 0;

    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("9");
    expect(sql.statements.map((s) => s.query)).toEqual(["PRAGMA user_version"]);
    await dbs.switchTo("9");
    expect(sql.statements).toHaveLength(1);
    expect(mediaDirFor(dbs.fileName())).toBe("media-9");
    expect(mediaDirFor("chat.sqlite3")).toBe("media");
  });

  it("keeps a failed opening until the next switch to another profile, which opens afresh", async () => {
    let loads = 0;
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === "plugin:sql|load" && String(args?.db).includes("chat-7") && loads++ === 0) throw "unable to open database file";
      return sql.invoke(cmd, args);
    };
    const dbs = new PageDatabases({ invoke: invoke as never });
    await expect(dbs.switchTo("7")).rejects.toBe("unable to open database file");
    await expect(dbs.profileDb()).rejects.toBe("unable to open database file");
    await expect(dbs.switchTo("7")).resolves.toBeUndefined();
    await expect(dbs.profileDb()).rejects.toBe("unable to open database file");
    expect(loads).toBe(1);
    await dbs.switchTo("8");
    await dbs.switchTo("7");
    expect((await dbs.profileDb()).db).toBe("sqlite:chat-7.sqlite3");
  });

  it("two quick switches leave only the last profile's connection open", async () => {
    const open = new Map<string, number>();
    let closes = 0;
    const invoke = async (cmd: string, args?: Record<string, unknown>) => {
      const name = String(args?.db);
      if (cmd === "plugin:sql|load") open.set(name, (open.get(name) ?? 0) + 1);
      if (cmd === "plugin:sql|close") {
        open.set(name, 0);
        // The second switch's close of the old file is slow; the first switch opens meanwhile.
        if (++closes === 2) await new Promise((r) => setTimeout(r, 50));
      }
      return sql.invoke(cmd, args);
    };
    const dbs = new PageDatabases({ invoke: invoke as never });
    await dbs.switchTo("20");
    await Promise.all([dbs.switchTo("21"), dbs.switchTo("22")]);
    await dbs.profileDb();
    expect([...open].filter(([, n]) => n > 0).map(([name]) => name)).toEqual(["sqlite:chat-22.sqlite3"]);
  });

  it("answers nothing from a connection closed by a switch, instead of failing", async () => {
    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("3");
    const stale = await dbs.profileDb();
    await dbs.switchTo("4");
    await expect(stale.select("SELECT * FROM settings")).resolves.toEqual([]);
    await expect(stale.execute("DELETE FROM settings")).resolves.toBe(0);
    expect(warnings()).toEqual(expect.arrayContaining([
      "[profile-db] select skipped: connection pool already closed",
      "[profile-db] write dropped: connection pool already closed",
    ]));
  });

  it("closes the profile's file for an import after the queued writes, and opens nothing until resumed", async () => {
    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("5");
    const db = await dbs.profileDb();
    const queued = dbs.write(db, "queued", (d) => d.execute("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
    await dbs.suspendForImport();
    await queued;
    // Only this connection wrote, so the row being there means it went before the close.
    const other = sql.connect("chat-5.sqlite3");
    expect(other.prepare("SELECT value FROM settings WHERE key = 'k'").get()).toEqual({ value: "v" });
    other.close();
    await expect(db.select("SELECT * FROM settings")).resolves.toEqual([]);
    await expect(dbs.profileDb()).rejects.toThrow(/closed while a backup is imported/);
    dbs.resume();
    expect(await (await dbs.profileDb()).select("SELECT value FROM settings")).toEqual([{ value: "v" }]);
  });
});

describe("write queue", () => {
  it("retries a write that meets a lock held by another connection, and recovers", async () => {
    const sleeps: number[] = [];
    let other: Database.Database | null = null;
    const dbs = new PageDatabases({
      invoke: sql.invoke as never,
      sleep: async (ms) => {
        sleeps.push(ms);
        if (sleeps.length === 4) other!.exec("COMMIT");
      },
    });
    await dbs.switchTo("5");
    const db = await dbs.profileDb();
    other = sql.connect("chat-5.sqlite3");
    other.exec("BEGIN IMMEDIATE");
    await dbs.write(db, "save-setting", (d) => d.execute("INSERT INTO settings VALUES ('a', '1')"));
    expect(sleeps).toEqual([30, 80, 180, 350]);
    const logged = logger.entries().map((e) => e.args);
    expect(logged.filter((a) => a[0] === "[profile-db] sqlite lock during write, retrying").map((a) => a[1]))
      .toEqual([1, 2, 3, 4].map((attempt, i) => ({ label: "save-setting", attempt, delayMs: sleeps[i] })));
    expect(logged.filter((a) => a[0] === "[profile-db] recovered from sqlite lock")).toEqual([
      ["[profile-db] recovered from sqlite lock", { label: "save-setting", attempt: 5 }],
    ]);
    expect(await db.select("SELECT * FROM settings")).toEqual([{ key: "a", value: "1" }]);
  });

  it("rejects after the fifth locked attempt, and the next write still runs", async () => {
    const dbs = new PageDatabases({ invoke: sql.invoke as never, sleep: async () => {} });
    await dbs.switchTo("6");
    const db = await dbs.profileDb();
    const other = sql.connect("chat-6.sqlite3");
    other.exec("BEGIN IMMEDIATE");
    await expect(dbs.write(db, "w", (d) => d.execute("INSERT INTO settings VALUES ('a', '1')"))).rejects.toMatch(/database is locked \(code: 5\)/);
    other.exec("COMMIT");
    await dbs.write(db, "w", (d) => d.execute("INSERT INTO settings VALUES ('b', '1')"));
    expect(await db.select("SELECT key FROM settings")).toEqual([{ key: "b" }]);
  });

  it("a page reloaded in the middle of a write leaves the next page's writes working", async () => {
    const before = new PageDatabases({ invoke: sql.invoke as never });
    await before.switchTo("9");
    const held = await before.profileDb();
    let reached!: () => void;
    const midWrite = new Promise<void>((r) => (reached = r));
    // The old page's body never finishes: the page went away half way.
    void before.write(held, "interrupted", async (d) => {
      await d.execute("INSERT INTO settings VALUES ('lost', '1')");
      reached();
      await new Promise(() => {});
    });
    await midWrite;

    const after = new PageDatabases({ invoke: sql.invoke as never });
    await after.switchTo("9");
    const db = await after.profileDb();
    await after.write(db, "next", (d) => d.execute("INSERT INTO settings VALUES ('kept', '1')"));
    await after.write(db, "again", (d) => d.execute("INSERT INTO settings VALUES ('also', '1')"));
    expect(await db.select("SELECT key FROM settings ORDER BY key")).toEqual([{ key: "also" }, { key: "kept" }]);
  });

  it("normalises stored records outside the write queue, one statement at a time", async () => {
    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("10");
    const sent = sql.statements.map((s) => s.query);
    const pass = sent.findIndex((q) => q.startsWith("SELECT conversation_id, participants_json"));
    expect(pass).toBeGreaterThan(0);
    expect(sent[pass - 1]).not.toBe("BEGIN IMMEDIATE");
  });

  it("applies nothing of a body whose later statement fails", async () => {
    const dbs = new PageDatabases({ invoke: sql.invoke as never });
    await dbs.switchTo("8");
    const db = await dbs.profileDb();
    const body = async (d: typeof db) => {
      await d.execute("INSERT INTO settings VALUES ('a', '1')");
      await d.execute("INSERT INTO settings VALUES ('a', '2')");
    };
    await expect(dbs.write(db, "two", body)).rejects.toMatch(/UNIQUE constraint failed/);
    expect(await db.select("SELECT * FROM settings")).toEqual([]);
  });
});

describe("contact status database", () => {
  it("opens with its tables and pragmas, and reopening changes nothing", async () => {
    await new PageDatabases({ invoke: sql.invoke as never }).contactDb();
    sql.closeAll();
    const db = await new PageDatabases({ invoke: sql.invoke as never }).contactDb();
    const columns = await db.select<{ name: string }>("PRAGMA table_info(chat_local_profile_meta)");
    expect(columns.map((c) => c.name)).toEqual([
      "profile_id", "local_nickname", "updated_at", "seen_display_name", "previous_seen_display_name",
    ]);
    expect(await db.select("PRAGMA journal_mode")).toEqual([{ journal_mode: "wal" }]);
  });
});
