import Database from "better-sqlite3";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { textMessage as msg } from "../testing/chatMessages";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { offlineMessageId, type ChatMessage, type OutgoingMessage } from "./chatRecords";
import { ContactStatusStore, LocalProfileMeta } from "./contactStatus";
import { ConversationArchive } from "./conversationArchive";
import { ConversationsStore } from "./conversationsStore";
import { ChatLog, mediaRemover, MessagesStore } from "./messagesStore";
import { clientIdFor, Outbox } from "./outbox";
import { MessageSender } from "./messageSend";
import { logger } from "../state/logger";
import { ApiProblem } from "../lib/errors";
import { PageDatabases } from "./profileDb";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let commands: { cmd: string; args: unknown }[];
let events: { type: string; detail: unknown }[];
let clock: number;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-chat-"));
  commands = [];
  events = [];
  clock = 1_000_000;
  sql = createFakeSql(dir, async (cmd, args) => {
    commands.push({ cmd, args });
    return null;
  });
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => clock });
  const target = new EventTarget();
  const record = (type: string) => target.addEventListener(type, (e) => events.push({ type, detail: (e as CustomEvent).detail }));
  ["qv:outbox-changed", "qv:outbox-sent", "qv:outbox-failed", "qv:chat-merge", "qv:media-rows-removed"].forEach(record);
  (globalThis as { window?: unknown }).window = target;
  await dbs.switchTo("1");
});
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

function stores() {
  const messages = new MessagesStore(dbs, () => clock);
  const conversations = new ConversationsStore(dbs, () => clock);
  const chatLog = new ChatLog(messages, (id, t) => conversations.setLastRead(id, t), mediaRemover(dbs, sql.invoke as never));
  return { messages, conversations, chatLog };
}

describe("chatLog merge rules", () => {
  it.each([
    {
      name: "an incoming copy without an edit time keeps the stored edit",
      stored: msg("m", { body: { text: "edited" }, editedAt: 5000 }),
      incoming: msg("m", { body: { text: "original" } }),
      expected: { body: { text: "edited" }, editedAt: 5000 },
    },
    {
      name: "an older edit keeps the stored body and edit time",
      stored: msg("m", { body: { text: "second" }, editedAt: 5000 }),
      incoming: msg("m", { body: { text: "first" }, editedAt: 4000 }),
      expected: { body: { text: "second" }, editedAt: 5000 },
    },
    {
      name: "a newer edit wins",
      stored: msg("m", { body: { text: "first" }, editedAt: 4000 }),
      incoming: msg("m", { body: { text: "second" }, editedAt: 5000 }),
      expected: { body: { text: "second" }, editedAt: 5000 },
    },
    {
      name: "a stored unsent message stays unsent",
      stored: msg("m", { unsent: true, body: null }),
      incoming: msg("m", { body: { text: "late copy" } }),
      expected: { unsent: true, body: null },
    },
    {
      name: "a stored media address survives a copy without one",
      stored: msg("m", { type: "Image", body: { mediaId: 3, url: "https://m/3" } }),
      incoming: msg("m", { type: "Image", body: { mediaId: 3 } }),
      expected: { body: { mediaId: 3, url: "https://m/3" } },
    },
    {
      name: "view-limited media keeps no address",
      stored: msg("m", { type: "ExpiringImage", body: { mediaId: 3, url: "https://m/3" } }),
      incoming: msg("m", { type: "ExpiringImage", body: { mediaId: 3 } }),
      expected: { body: { mediaId: 3 } },
    },
  ])("$name", async ({ stored, incoming, expected }) => {
    const { messages, chatLog } = stores();
    await messages.upsert("1:2", [stored]);
    await chatLog.appendMessages("1:2", [incoming]);
    expect(await messages.get("m")).toMatchObject(expected);
  });

  it("a message unsent on the service loses its stored media row and file", async () => {
    const { messages, chatLog } = stores();
    await messages.upsert("1:2", [msg("m", { type: "Image", body: { mediaId: 3 } })]);
    const db = new Database(join(dir, "chat-1.sqlite3"));
    db.prepare("INSERT INTO media_files (media_key, conversation_id, message_id, kind, file, fetch_status, fetched_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
      .run("msg:m", "1:2", "m", "image", "0123456789abcdef0123456789abcdef", "ok", 1);
    db.close();
    await chatLog.appendMessages("1:2", [msg("m", { unsent: true, body: null })]);
    expect(await messages.get("m")).toMatchObject({ unsent: true, body: null });
    const check = new Database(join(dir, "chat-1.sqlite3"), { readonly: true });
    expect(check.prepare("SELECT COUNT(*) AS n FROM media_files").get()).toEqual({ n: 0 });
    check.close();
    expect(commands).toContainEqual({ cmd: "media_file_delete", args: { dir: "media-1", names: ["0123456789abcdef0123456789abcdef"] } });
    expect(events.map((e) => e.type)).toContain("qv:media-rows-removed");
  });

  it("a removed message stays away while it is among the newest tombstones; the oldest are evicted first", async () => {
    const { messages, chatLog } = stores();
    await chatLog.removeMessage("first");
    await chatLog.removeMessage("second");
    for (let i = 0; i < 1999; i++) await chatLog.removeMessage(`x${i}`);
    await chatLog.appendMessages("1:2", [msg("first"), msg("second")]);
    expect(await messages.exists("first")).toBe(true);
    expect(await messages.exists("second")).toBe(false);
  });

  it("keeps a live copy written after a fetch began over the fetched one", async () => {
    const { messages, chatLog } = stores();
    clock = 2000;
    await chatLog.appendMessages("1:2", [msg("live", { body: { text: "live" } })]);
    await chatLog.appendFetched("1:2", [msg("live", { body: { text: "fetched" } }), msg("new")], 1500);
    expect((await messages.get("live"))?.body).toEqual({ text: "live" });
    expect(await messages.exists("new")).toBe(true);
  });

  it("pages oldest first and keeps 19-digit sender ids exact", async () => {
    const { messages } = stores();
    const many = Array.from({ length: 45 }, (_, i) => msg(`p${i}`, { sentAt: i, senderId: "1234567890123456789" }));
    await messages.upsert("1:2", many);
    const newest = await messages.page("1:2", 20);
    expect(newest.map((m) => m.sentAt)).toEqual(Array.from({ length: 20 }, (_, i) => 25 + i));
    expect(newest[0].senderId).toBe("1234567890123456789");
    const older = await messages.page("1:2", 20, newest[0].sentAt);
    expect(older.at(-1)?.sentAt).toBe(24);
  });
});

describe("message search", () => {
  it("matches LIKE wildcards literally and searches what the message shows", async () => {
    const { messages } = stores();
    await messages.upsert("1:2", [
      msg("a", { body: { text: "50% off" }, sentAt: 1 }),
      msg("b", { body: { text: "500 off" }, sentAt: 2 }),
      msg("c", { body: { text: "snake_case" }, sentAt: 3 }),
      msg("d", { body: { text: "snakeXcase" }, sentAt: 4 }),
      msg("e", { body: { caption: "50% in a caption" }, type: "Video", sentAt: 5 }),
    ]);
    expect((await messages.search("50%", 80)).map((h) => h.messageId)).toEqual(["a"]);
    expect((await messages.search(" SNAKE_ ", 80)).map((h) => h.messageId)).toEqual(["c"]);
    expect(await messages.search("   ", 80)).toEqual([]);
    expect((await messages.search("off", 1)).map((h) => h.messageId)).toEqual(["b"]);
    expect((await messages.search("off", 80, "9:9"))).toEqual([]);
  });
});

describe("conversations", () => {
  it("an upsert keeps the user's archive and the first stored time; archiving unpins", async () => {
    const { conversations } = stores();
    await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }], pinned: true, readAt: 77 }, "2");
    await conversations.setArchived("1:2", true, "ws_delete");
    clock += 5000;
    await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }], name: "Sam", pinned: false }, "2");
    const entry = await conversations.get("1:2");
    expect(entry).toMatchObject({ archived: true, archivedReason: "ws_delete", createdAt: 1_000_000, updatedAt: 1_005_000 });
    expect(entry?.entry).toMatchObject({ name: "Sam", pinned: false, readAt: 77, type: "direct" });
    expect(await conversations.list()).toEqual([]);
    expect((await conversations.list({ includeArchived: true })).map((c) => c.conversationId)).toEqual(["1:2"]);
  });

  it("leaves placeholders out of listings and forces no other profile on groups", async () => {
    const { conversations } = stores();
    await conversations.upsert({ id: "1:3", participants: [] }, "3");
    await conversations.upsert({ id: "group:5", participants: [{ profileId: "3" }], group: { groupId: 5 } }, "3");
    expect((await conversations.list()).map((c) => [c.conversationId, c.otherProfileId, c.entry.group])).toEqual([
      ["group:5", null, { id: "5", memberCount: 0, myRole: "MEMBER" }],
    ]);
    expect((await conversations.list({ includePlaceholders: true })).length).toBe(2);
  });

  it.each([
    ["1:2", "1:2", "Cannot merge a conversation into itself"],
    ["9:9", "1:3", "Source conversation not found"],
    ["1:3", "1:2", "Only archived conversations can be merged"],
    ["1:2", "9:9", "Target conversation not found"],
    ["1:2", "1:4", "Cannot merge into an archived conversation"],
  ])("refuses to merge %s into %s: %s", async (source, target, message) => {
    const { conversations, messages } = stores();
    for (const id of ["1:2", "1:3", "1:4"]) await conversations.upsert({ id, participants: [{ profileId: id.slice(2) }] }, id.slice(2));
    await conversations.setArchived("1:2", true, "not_found");
    await conversations.setArchived("1:4", true, "not_found");
    await messages.upsert("1:2", [msg("m")]);
    await expect(conversations.merge(source, target)).rejects.toThrow(message);
    expect((await messages.get("m"))?.conversationId).toBe("1:2");
    expect((await conversations.list({ includeArchived: true })).length).toBe(3);
  });

  it("merges an archived conversation into a live one", async () => {
    const { conversations, messages } = stores();
    await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }], lastActivityAt: 10 }, "2");
    await conversations.upsert({ id: "1:3", participants: [{ profileId: "2" }], lastActivityAt: 5 }, "2");
    await conversations.setArchived("1:2", true, "not_found");
    await messages.upsert("1:2", [msg("m1", { sentAt: 900 }), msg("m2", { sentAt: 950 })]);
    expect(await conversations.merge("1:2", "1:3")).toBe(2);
    expect((await messages.allOf("1:3")).map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(await conversations.get("1:2")).toBeNull();
    expect((await conversations.get("1:3"))?.entry.lastActivityAt).toBe(950);
    expect(events.find((e) => e.type === "qv:chat-merge")?.detail).toEqual({
      sourceConversationId: "1:2", targetConversationId: "1:3", movedMessages: 2,
    });
  });
});

describe("contact index", () => {
  it("counts incoming messages per account, ignores bad ids and takes the larger grid count", async () => {
    const contacts = new ContactStatusStore(dbs, () => clock);
    await contacts.incrementUnread("5", "1:5", 100);
    expect((await contacts.statusesOf(["5"])).size).toBe(0);

    contacts.setAccount("1");
    await contacts.incrementUnread("5", "1:5", 100);
    await contacts.incrementUnread(" 5 ", null, 50);
    await contacts.incrementUnread("null", null, 100);
    await contacts.incrementUnread("undefined", null, 100);
    await contacts.recordGrid([{ profileId: "6", unreadCount: 0 }, { profileId: "5", unreadCount: 1 }]);
    const statuses = await contacts.statusesOf(["5", "6", "null", "undefined"]);
    expect([...statuses.keys()].sort()).toEqual(["5", "6"]);
    expect(statuses.get("5")).toMatchObject({ unreadCount: 2, conversationId: "1:5", lastMessageTimestamp: 100, hasChatted: true });
    expect(statuses.get("6")).toMatchObject({ unreadCount: 0, hasChatted: false });

    await contacts.recordInbox([{ profileId: "5", conversationId: null, lastMessageTimestamp: null, unreadCount: -3 }]);
    expect((await contacts.statusesOf(["5"])).get("5")).toMatchObject({ unreadCount: 0, conversationId: "1:5", lastMessageTimestamp: 100 });

    contacts.setAccount("2");
    expect((await contacts.statusesOf(["5"])).size).toBe(0);
  });
});

describe("block states", () => {
  it("archives on a block with a marker, ignores a repeat, and brings the chat back when the block is lifted", async () => {
    const { conversations, messages } = stores();
    const contacts = new ContactStatusStore(dbs, () => clock);
    contacts.setAccount("1");
    await contacts.incrementUnread("2", "1:2", 5);
    const archive = new ConversationArchive(conversations, messages, contacts, () => clock);
    await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }], unreadCount: 4, pinned: true }, "2");

    expect((await archive.applyBlockState("1:2", "blocked_by_me"))?.type).toBe("SystemBlockedBySelf");
    expect(await conversations.get("1:2")).toMatchObject({ archived: true, archivedReason: "ws_delete", blockState: "blocked_by_me", entry: { unreadCount: 0, pinned: false } });
    expect((await contacts.statusesOf(["2"])).get("2")?.unreadCount).toBe(0);

    await conversations.setBlockState("1:2", null);
    clock += 1000;
    expect(await archive.applyBlockState("1:2", "blocked_by_me")).toBeNull();

    clock += 5000;
    await archive.applyBlockState("1:2", "blocked_by_me");
    expect((await archive.applyBlockState("1:2", null))?.type).toBe("SystemUnblockedBySelf");
    expect(await conversations.get("1:2")).toMatchObject({ archived: false, archivedReason: null, blockState: null });
    expect((await messages.allOf("1:2")).map((m) => [m.type, m.senderId])).toEqual([
      ["SystemBlockedBySelf", "0"], ["SystemBlockedBySelf", "0"], ["SystemUnblockedBySelf", "0"],
    ]);
  });
});

describe("nicknames", () => {
  it("trims and cuts nicknames, sends only the user's edits, and keeps the name seen before", async () => {
    const sent: [string, string | null][] = [];
    const meta = new LocalProfileMeta(dbs, () => clock, async (id, nickname) => void sent.push([id, nickname]));
    await meta.setNickname(" 5 ", `  ${"n".repeat(120)} `);
    await meta.setNickname("6", "Six", { updatedAt: 42 });
    expect([...(await meta.nicknames()).entries()]).toEqual([
      ["5", { nickname: "n".repeat(100), updatedAt: clock }], ["6", { nickname: "Six", updatedAt: 42 }],
    ]);
    expect(sent).toEqual([["5", "n".repeat(100)]]);
    await meta.setSeenName("6", "Sam", { onlyIfUnset: true });
    await meta.setSeenName("6", "Samuel", { onlyIfUnset: true });
    await meta.setSeenName("6", "Sammy");
    await meta.setSeenName("7", "Nobody");
    expect([...(await meta.seenNames(["6", "7"])).entries()]).toEqual([["6", { name: "Sammy", previousName: "Sam" }]]);
    await meta.setNickname("5", "   ");
    expect(sent.at(-1)).toEqual(["5", null]);
    expect((await meta.nicknames(["5", "6"])).has("5")).toBe(false);
  });
});

describe("outbox", () => {
  it("keeps only the newest queued action per kind and profile", async () => {
    const sent: unknown[] = [];
    const { messages, chatLog } = stores();
    const outbox = new Outbox({
      messages, chatLog, sendMessage: async () => msg("x"), setFavorite: async () => {},
      sendTap: async (profileId, tapType) => sent.push([profileId, tapType]),
    }, dbs, () => clock);
    await outbox.queueAction({ kind: "tap", profileId: "5", tapType: 1 });
    clock++;
    await outbox.queueAction({ kind: "tap", profileId: "5", tapType: 2 });
    await outbox.replayActions();
    expect(sent).toEqual([["5", 2]]);
  });

  it("keeps a queued action the service failed to take and drops one it refused", async () => {
    const { messages, chatLog } = stores();
    let answer: () => Promise<unknown> = async () => { throw { kind: "Api", message: { status: 503, code: "unavailable", message: "down" } }; };
    const taps: string[] = [];
    const outbox = new Outbox({
      messages, chatLog, sendMessage: async () => msg("x"), setFavorite: async () => {},
      sendTap: (profileId) => { taps.push(profileId); return answer(); },
    }, dbs, () => clock);
    await outbox.queueAction({ kind: "tap", profileId: "5", tapType: 1 });
    await outbox.replayActions();
    answer = async () => { throw { kind: "Api", message: { status: 409, code: "conflict", message: "no" } }; };
    await outbox.replayActions();
    await outbox.replayActions();
    expect(taps).toEqual(["5", "5"]);
  });

  it("flushes oldest first: drops unreadable payloads, keeps the queue when the connection goes or the service fails, drops refusals", async () => {
    // A kept queue sets up its next try; the clock of that try is the test's.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { messages, chatLog } = stores();
    const sent: string[] = [];
    const answers: (() => Promise<ChatMessage>)[] = [];
    const outbox = new Outbox({
      messages, chatLog, setFavorite: async () => {}, sendTap: async () => {},
      sendMessage: (payload) => { sent.push(String(payload.body?.text)); return answers.shift()!(); },
    }, dbs, () => clock);
    // Queued in this order; the ids sort the other way, so only the queue time orders the flush.
    for (const id of ["local:9", "local:8", "local:7", "local:6"]) {
      clock++;
      await outbox.queueMessage(msg(id, { senderId: "1" }), { to: { profileId: "2" }, type: "Text", body: { text: id }, replyTo: null });
    }
    // The second entry became unreadable.
    const db = new Database(join(dir, "chat-1.sqlite3"));
    db.prepare("UPDATE outbox_messages SET payload_json = 'garbage' WHERE message_id = 'local:8'").run();
    db.close();

    logger.clear();
    answers.push(async () => msg("s1", { senderId: "1" }), async () => Promise.reject({ kind: "Connect", message: "down" }));
    await outbox.flush();
    expect(sent).toEqual(["local:9", "local:7"]);
    expect(await messages.exists("s1")).toBe(true);
    expect(await messages.exists("local:9")).toBe(false);
    expect(await messages.exists("local:8")).toBe(false);
    expect(await messages.exists("local:7")).toBe(true);
    expect(logger.entries().map((e) => e.args[0])).toEqual([
      "[outbox] sending queued messages", "[outbox] connection lost while sending, keeping the queue",
    ]);
    expect(logger.entries()[0].args[1]).toEqual({ count: 4 });

    // A failing service is no refusal: the queue stays for the next try.
    logger.clear();
    answers.push(async () => Promise.reject({ kind: "Api", message: { status: 503, code: "unavailable", message: "down" } }));
    await outbox.flush();
    expect(await messages.exists("local:7")).toBe(true);
    expect(logger.entries().map((e) => e.args[0])).toEqual([
      "[outbox] sending queued messages", "[outbox] connection lost while sending, keeping the queue",
    ]);

    // A refusal drops the entry, and the next one is sent.
    logger.clear();
    answers.push(async () => Promise.reject({ kind: "Api", message: { status: 403, code: "blocked", message: "no" } }), async () => msg("s4"));
    await outbox.flush();
    expect(await messages.exists("local:7")).toBe(false);
    expect(await messages.exists("s4")).toBe(true);
    expect(logger.entries().map((e) => e.args.slice(0, 2))).toEqual([
      ["[outbox] sending queued messages", { count: 2 }], ["[outbox] queued message refused", "local:7"],
    ]);
    expect(events.filter((e) => e.type === "qv:outbox-failed").map((e) => (e.detail as { localMessageId: string }).localMessageId)).toEqual(["local:7"]);
    expect(events.filter((e) => e.type === "qv:outbox-sent").map((e) => (e.detail as { localMessageId: string }).localMessageId)).toEqual(["local:9", "local:6"]);

    // An empty queue sends nothing and says nothing.
    logger.clear();
    const changes = events.length;
    await outbox.flush();
    expect(logger.entries()).toEqual([]);
    expect(events.length).toBe(changes);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a fault while sending one message drops that message instead of blocking the queue", async () => {
    const { messages, chatLog } = stores();
    const answers: (() => Promise<ChatMessage>)[] = [
      async () => { throw new TypeError("Cannot read properties of undefined (reading 'id')"); },
      async () => msg("s2", { senderId: "1" }),
    ];
    const outbox = new Outbox({
      messages, chatLog, sendMessage: () => answers.shift()!(), setFavorite: async () => {}, sendTap: async () => {},
    }, dbs, () => clock);
    for (const id of ["local:1", "local:2"]) {
      clock++;
      await outbox.queueMessage(msg(id, { senderId: "1" }), { to: { profileId: "2" }, type: "Text", body: { text: id }, replyTo: null });
    }
    await outbox.flush();
    expect(await messages.exists("local:1")).toBe(false);
    expect(await messages.exists("s2")).toBe(true);
  });

  it("a text written offline has a \"local:\" id of its time and a random fraction, and a client id from it", () => {
    const id = offlineMessageId(1734000000000, () => 0.123);
    expect(id).toBe("local:1734000000000:0.123");
    expect(offlineMessageId()).toMatch(/^local:\d{13}:0\.\d+$/);
    expect(clientIdFor(id)).toBe("local-1734000000000-0-123");
  });

  it.each([
    ["local:1734000000000:0.123", "local-1734000000000-0-123"],
    ["x".repeat(70), "x".repeat(64)],
    ["a:b", "uuid"],
  ])("client id of %s", (local, expected) => {
    expect(clientIdFor(local, () => "uuid")).toBe(expected);
  });
});

describe("sending a message", () => {
  const OFFLINE = { kind: "Connect", message: "You're offline." };

  function sender(offline: boolean) {
    const { messages, conversations, chatLog } = stores();
    const sent: OutgoingMessage[] = [];
    const service = (payload: OutgoingMessage) => {
      if (offline) return Promise.reject(OFFLINE);
      sent.push(payload);
      return Promise.resolve(msg(`s${sent.length}`, { senderId: "1", body: payload.body }));
    };
    const outbox = new Outbox({ messages, chatLog, conversations, sendMessage: service, setFavorite: async () => {}, sendTap: async () => {} }, dbs, () => clock);
    const send = new MessageSender({ isOffline: () => offline, outbox, conversations, chatLog, messages, send: service });
    return { send, outbox, messages, conversations, sent, goOnline: () => void (offline = false) };
  }
  const text = (id: string, words: string): [ChatMessage, OutgoingMessage] =>
    [msg(id, { senderId: "1", sentAt: clock, body: { text: words } }), { to: { profileId: "2" }, type: "Text", body: { text: words }, replyTo: null }];
  const queuedRows = async () => {
    const db = await dbs.profileDb();
    return (await db.select("SELECT message_id, payload_json FROM outbox_messages")).map((r) => [r.message_id, JSON.parse(String(r.payload_json)).clientId]);
  };

  it("online, a text goes straight to the service and only its answer is stored", async () => {
    const { send, messages, sent } = sender(false);
    await stores().conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }] }, "2");
    const id = offlineMessageId(clock);
    const outcome = await send.send(...text(id, "hello"));
    expect(outcome).toMatchObject({ kind: "sent", message: { id: "s1" } });
    // Its client id is the local id's, so a repeat of this send is known to the service as the same one.
    expect(sent).toEqual([{ to: { profileId: "2" }, type: "Text", body: { text: "hello" }, replyTo: null, clientId: clientIdFor(id) }]);
    expect(await queuedRows()).toEqual([]);
    expect(await messages.exists(id)).toBe(false);
    expect((await messages.allOf("1:2")).map((m) => m.id)).toEqual(["s1"]);
    expect(events.some((e) => e.type === "qv:outbox-changed")).toBe(false);
  });

  it("offline, a text in a kept conversation waits in the outbox, shown under its local id, and goes at the next flush", async () => {
    const { send, outbox, messages, conversations, sent, goOnline } = sender(true);
    await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }] }, "2");
    const id = offlineMessageId(clock, () => 0.5);
    expect(await send.send(...text(id, "see you"))).toEqual({ kind: "queued" });
    expect(await queuedRows()).toEqual([[id, `local-${clock}-0-5`]]);
    expect((await messages.allOf("1:2")).map((m) => [m.id, m.body])).toEqual([[id, { text: "see you" }]]);
    expect((await conversations.get("1:2"))?.entry.lastMessage).toMatchObject({ messageId: id, text: "see you" });
    expect(events.map((e) => e.type)).toEqual(["qv:outbox-changed"]);

    goOnline();
    await outbox.flush();
    expect(sent).toEqual([{ to: { profileId: "2" }, type: "Text", body: { text: "see you" }, replyTo: null, clientId: `local-${clock}-0-5` }]);
    expect((await messages.allOf("1:2")).map((m) => m.id)).toEqual(["s1"]);
    expect(await queuedRows()).toEqual([]);
  });

  it.each([
    { name: "a text in a conversation the page does not keep", conversation: false, message: text("local:1:0.1", "hi") },
    { name: "a GIF", conversation: true, message: [msg("local:1:0.2", { senderId: "1", type: "Giphy", body: { id: "g" } }), { to: { profileId: "2" }, type: "Giphy", body: { id: "g" }, replyTo: null }] as [ChatMessage, OutgoingMessage] },
  ])("offline, $name is not queued: the regular send fails and nothing is stored", async ({ conversation, message }) => {
    const { send, messages, conversations } = sender(true);
    if (conversation) await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }] }, "2");
    expect(await send.send(...message)).toEqual({ kind: "failed", error: OFFLINE });
    expect(await queuedRows()).toEqual([]);
    expect(await messages.exists(message[0].id)).toBe(false);
  });

  it("a refused message sent again by hand leaves no queued copy behind", async () => {
    const { send, outbox, messages, conversations, goOnline } = sender(true);
    await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }] }, "2");
    const [message, payload] = text("local:5:0.7", "again");
    await send.send(message, payload);
    goOnline();
    expect(await send.send(message, payload)).toMatchObject({ kind: "sent" });
    expect(await queuedRows()).toEqual([]);
    expect(await messages.exists("local:5:0.7")).toBe(false);
    // Nothing is left for a flush to send twice.
    await outbox.flush();
    expect((await messages.allOf("1:2")).map((m) => m.id)).toEqual(["s1"]);
  });

  describe("when the send fails on the way", () => {
    beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
    afterEach(() => vi.useRealTimers());

    const unavailable = () => new ApiProblem(503, { code: "unavailable" }, "Failed to send");
    const invalid = () => new ApiProblem(400, { code: "invalid" }, "Failed to send");

    /** The service online, answering each send with the next scripted failure, then with the stored message. */
    async function flaky(failures: (() => unknown)[]) {
      const { messages, conversations, chatLog } = stores();
      await conversations.upsert({ id: "1:2", participants: [{ profileId: "2" }] }, "2");
      const tries: OutgoingMessage[] = [];
      const service = async (payload: OutgoingMessage) => {
        tries.push(payload);
        const failure = failures.shift();
        if (failure) throw failure();
        return msg(`s${tries.length}`, { senderId: "1", body: payload.body });
      };
      const outbox = new Outbox({
        messages, chatLog, conversations, sendMessage: service, setFavorite: async () => {}, sendTap: async () => {}, isOffline: () => false,
      }, dbs, () => clock);
      const send = new MessageSender({ isOffline: () => false, outbox, conversations, chatLog, messages, send: service });
      return { send, outbox, messages, tries };
    }
    /** Resolves when a flush has ended (its last "qv:outbox-changed"). */
    const flushEnded = () => new Promise<void>((resolve) =>
      (globalThis as unknown as { window: EventTarget }).window.addEventListener("qv:outbox-changed", () => resolve(), { once: true }));
    /** The scheduled try is due after exactly `ms`: not a moment before. */
    const tryAfter = async (ms: number, tries: unknown[]) => {
      const before = tries.length;
      const ended = flushEnded();
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(tries.length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      await ended;
      expect(tries.length).toBe(before + 1);
    };

    it.each([
      { name: "a text answered 503", type: "Text", failure: unavailable, outcome: "queued" },
      { name: "a text whose connection failed", type: "Text", failure: () => OFFLINE, outcome: "queued" },
      { name: "a text whose request timed out", type: "Text", failure: () => ({ kind: "Http", message: "timed out: no response arrived" }), outcome: "queued" },
      { name: "a text answered 400", type: "Text", failure: invalid, outcome: "failed" },
      { name: "a GIF answered 503", type: "Giphy", failure: unavailable, outcome: "failed" },
    ])("online, $name is $outcome", async ({ type, failure, outcome }) => {
      const { send, messages } = await flaky([failure]);
      const id = offlineMessageId(clock, () => 0.25);
      const [message, payload] = text(id, "hello");
      expect(await send.send({ ...message, type }, { ...payload, type })).toMatchObject({ kind: outcome });
      if (outcome === "queued") {
        // Shown pending under its local id, with the client id of the first try.
        expect(await queuedRows()).toEqual([[id, clientIdFor(id)]]);
        expect((await messages.allOf("1:2")).map((m) => [m.id, m.body])).toEqual([[id, { text: "hello" }]]);
        expect(vi.getTimerCount()).toBe(1);
      } else {
        expect(await queuedRows()).toEqual([]);
        expect(await messages.exists(id)).toBe(false);
        expect(vi.getTimerCount()).toBe(0);
      }
    });

    it("a text answered 503 is sent by the scheduled try once the service answers, with the same client id", async () => {
      const { send, messages, tries } = await flaky([unavailable, unavailable]);
      const id = offlineMessageId(clock);
      await send.send(...text(id, "still there?"));
      logger.clear();
      // The first scheduled try meets the failing service and keeps the queue.
      await tryAfter(5_000, tries);
      expect(await queuedRows()).toEqual([[id, clientIdFor(id)]]);
      expect(logger.entries().map((e) => e.args[0])).toEqual(["[outbox] sending queued messages", "[outbox] connection lost while sending, keeping the queue"]);
      // The next one, after twice as long, finds it answering.
      await tryAfter(10_000, tries);
      expect(tries.map((p) => p.clientId)).toEqual([clientIdFor(id), clientIdFor(id), clientIdFor(id)]);
      expect((await messages.allOf("1:2")).map((m) => [m.id, m.body])).toEqual([["s3", { text: "still there?" }]]);
      expect(await queuedRows()).toEqual([]);
      expect(events.filter((e) => e.type === "qv:outbox-sent").map((e) => (e.detail as { localMessageId: string }).localMessageId)).toEqual([id]);
      expect(vi.getTimerCount()).toBe(0);
    });

    it("a scheduled try the service refuses (4xx) drops the message and tries no more", async () => {
      const { send, messages, tries } = await flaky([unavailable, invalid]);
      const id = offlineMessageId(clock);
      await send.send(...text(id, "nope"));
      logger.clear();
      await tryAfter(5_000, tries);
      expect(logger.entries().map((e) => e.args.slice(0, 2))).toEqual([["[outbox] sending queued messages", { count: 1 }], ["[outbox] queued message refused", id]]);
      expect(events.filter((e) => e.type === "qv:outbox-failed").map((e) => (e.detail as { localMessageId: string }).localMessageId)).toEqual([id]);
      expect(await queuedRows()).toEqual([]);
      expect(await messages.exists(id)).toBe(false);
      expect(vi.getTimerCount()).toBe(0);
    });

    it("the tries wait 5 s, then twice as long each time up to a minute, and stop once a flush empties the queue", async () => {
      const { send, outbox, tries } = await flaky(Array.from({ length: 7 }, () => unavailable));
      await send.send(...text(offlineMessageId(clock), "patience"));
      for (const ms of [5_000, 10_000, 20_000, 40_000, 60_000, 60_000]) await tryAfter(ms, tries);
      expect(tries).toHaveLength(7);
      // The service is back and a flush (as the reconnect controller runs one) sends the queue: no try is left.
      await outbox.flush();
      expect(tries).toHaveLength(8);
      expect(await queuedRows()).toEqual([]);
      expect(vi.getTimerCount()).toBe(0);
      // A later failure starts again from 5 s.
      const again = await flaky([unavailable]);
      await again.send.send(...text(offlineMessageId(clock), "later"));
      await tryAfter(5_000, again.tries);
    });
  });
});
