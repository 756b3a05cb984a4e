import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushOutboxes } from "../state/reconnectService";
import { runMemberSteps } from "../state/memberPipeline";
import { textMessage as msg } from "../testing/chatMessages";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { ContactStatusStore, LocalProfileMeta } from "./contactStatus";
import { ConversationArchive } from "./conversationArchive";
import { ConversationHide } from "./conversationHide";
import { ConversationsStore } from "./conversationsStore";
import { MessagesStore } from "./messagesStore";
import { KNOWN_KEY, NicknameSync, type ServiceNickname } from "./nicknameSync";
import { Outbox } from "./outbox";
import { PageDatabases } from "./profileDb";
import { readSetting, writeSetting } from "./settingsTable";

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let events: { type: string; detail: unknown }[];
let clock: number;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-chat-sync-"));
  events = [];
  clock = 1_000_000;
  sql = createFakeSql(dir, async () => null);
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => clock });
  const target = new EventTarget();
  for (const type of ["qv:chat-archive-state", "qv:chat-system-message", "qv:chat-hide-state", "qv:outbox-changed"]) {
    target.addEventListener(type, (e) => events.push({ type, detail: (e as CustomEvent).detail }));
  }
  (globalThis as { window?: unknown }).window = target;
  await dbs.switchTo("1");
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

function setup(lists = { blockedByMe: [] as string[], blockingMe: [] as string[] }) {
  const conversations = new ConversationsStore(dbs, () => clock);
  const messages = new MessagesStore(dbs, () => clock);
  const contacts = new ContactStatusStore(dbs, () => clock);
  contacts.setAccount("1");
  let listCalls = 0;
  const archive = new ConversationArchive(conversations, messages, contacts, () => clock, async () => {
    listCalls++;
    return lists;
  });
  return { conversations, messages, contacts, archive, lists, calls: () => listCalls };
}

const direct = (other: string) => ({ id: `1:${other}`, participants: [{ profileId: "1" }, { profileId: other }] });

describe("block-state sync", () => {
  it("applies the service's block lists to every direct chat, archived ones included, and runs once at a time", async () => {
    const { conversations, messages, archive, lists, calls } = setup({ blockedByMe: ["2"], blockingMe: ["3", "2"] });
    for (const other of ["2", "3", "4", "5"]) await conversations.upsert(direct(other), other);
    await conversations.upsert({ id: "group:9", participants: [{ profileId: "4" }] }, "4");
    // A block lifted elsewhere: stored state none, still archived for the block.
    await conversations.setArchived("1:5", true, "ws_delete");

    await Promise.all([archive.syncBlockStates(), archive.syncBlockStates()]);
    expect(calls()).toBe(1);
    const byId = new Map((await conversations.list({ includeArchived: true, includePlaceholders: true })).map((c) => [c.conversationId, c]));
    expect(byId.get("1:2")).toMatchObject({ blockState: "blocked_by_me", archived: true, archivedReason: "ws_delete" });
    expect(byId.get("1:3")).toMatchObject({ blockState: "blocked_by_other", archived: true });
    expect(byId.get("1:4")).toMatchObject({ blockState: null, archived: false });
    expect(byId.get("1:5")).toMatchObject({ blockState: null, archived: false, archivedReason: null });
    expect(byId.get("group:9")).toMatchObject({ blockState: null, archived: false });
    expect((await messages.allOf("1:3")).map((m) => m.type)).toEqual(["SystemBlocked"]);

    // The user unblocks 2 elsewhere; 2 still blocks the user.
    lists.blockedByMe = [];
    clock += 10_000;
    await archive.syncBlockStates();
    expect(await conversations.get("1:2")).toMatchObject({ blockState: "blocked_by_other", archived: true });
  });

  it("a failing block list only logs", async () => {
    const { conversations, messages, contacts } = setup();
    const archive = new ConversationArchive(conversations, messages, contacts, () => clock, () => Promise.reject(new TypeError("offline")));
    await conversations.upsert(direct("2"), "2");
    await expect(archive.syncBlockStates()).resolves.toBeUndefined();
  });

  it("service deletions: a ban archives as not found, a block changes nothing, others re-read the blocks", async () => {
    const { conversations, archive, calls } = setup();
    await conversations.upsert(direct("2"), "2");
    await conversations.upsert(direct("3"), "3");
    await conversations.setArchived("1:3", true, "ws_delete");

    await archive.serviceDeleted(["1:2"], "block");
    expect((await conversations.get("1:2"))?.archived).toBe(false);
    expect(calls()).toBe(0);

    await archive.serviceDeleted(["1:2", "1:3", "1:404"], "ban");
    expect(await conversations.get("1:2")).toMatchObject({ archived: true, archivedReason: "not_found" });
    expect(await conversations.get("1:3")).toMatchObject({ archivedReason: "ws_delete" });

    await archive.serviceDeleted(["1:3"], "deleted");
    expect(calls()).toBe(1);
  });

  it("a chat the service still lists after a block comes back unless a block state remains", async () => {
    const { conversations, archive, calls } = setup({ blockedByMe: ["3"], blockingMe: [] });
    await conversations.upsert(direct("2"), "2");
    await conversations.upsert(direct("3"), "3");
    await conversations.setArchived("1:2", true, "ws_delete");
    await archive.applyBlockState("1:3", "blocked_by_me");

    await archive.stillOnService("1:2", "ws_delete");
    expect((await conversations.get("1:2"))?.archived).toBe(false);
    await archive.stillOnService("1:3", "ws_delete");
    expect(calls()).toBe(1);
    expect((await conversations.get("1:3"))?.archived).toBe(true);
    await archive.stillOnService("1:3", "not_found");
    expect(calls()).toBe(1);
  });
});

describe("groups", () => {
  it("leaving archives once with a marker that becomes the preview; rejoining brings it back", async () => {
    const { conversations, messages, archive } = setup();
    await conversations.upsert({ id: "group:7", participants: [{ profileId: "1" }], lastActivityAt: 500 }, null);
    clock = 2000;
    const marker = await archive.groupGone("group:7", "left");
    expect(marker?.id).toBe("local-system:SystemGroupLeft:group:7:2000");
    expect(await archive.groupGone("group:7", "removed")).toBeNull();
    const stored = await conversations.get("group:7");
    expect(stored).toMatchObject({ archived: true, archivedReason: "group_removed", entry: { lastActivityAt: 2000 } });
    expect(stored?.entry.lastMessage).toMatchObject({ messageId: marker?.id, senderId: "0", type: "SystemGroupLeft" });
    expect((await messages.allOf("group:7")).map((m) => m.type)).toEqual(["SystemGroupLeft"]);
    expect(events.filter((e) => e.type === "qv:chat-system-message")).toHaveLength(1);

    await archive.groupRejoined("group:7");
    expect((await conversations.get("group:7"))?.archived).toBe(false);
  });

  it("a refused load: 404 archives as not found, 403 on a group removes it, 403 on a direct chat re-reads the blocks", async () => {
    const { conversations, messages, archive, calls } = setup();
    await conversations.upsert(direct("2"), "2");
    await conversations.upsert({ id: "group:8", participants: [{ profileId: "1" }] }, null);
    await archive.loadRefused("1:2", 404);
    expect(await conversations.get("1:2")).toMatchObject({ archived: true, archivedReason: "not_found" });
    await archive.loadRefused("group:8", 403);
    expect((await messages.allOf("group:8")).map((m) => m.type)).toEqual(["SystemGroupRemoved"]);
    await archive.loadRefused("1:2", 403);
    expect(calls()).toBe(1);
  });
});

describe("hiding", () => {
  it("a message from the other side unhides, the user's own message does not", async () => {
    const { conversations } = setup();
    const hide = new ConversationHide(conversations);
    await conversations.upsert(direct("2"), "2");
    await hide.hide("1:2");
    await hide.messageArrived({ conversationId: "1:2", senderId: "1" }, "1");
    expect(await conversations.hiddenIds()).toEqual(["1:2"]);
    await hide.messageArrived({ conversationId: "1:2", senderId: "2" }, "1");
    await hide.messageArrived({ conversationId: "1:2", senderId: "2" }, "1");
    expect(await conversations.hiddenIds()).toEqual([]);
    expect(events.filter((e) => e.type === "qv:chat-hide-state").map((e) => e.detail)).toEqual([
      { conversationId: "1:2", hidden: true }, { conversationId: "1:2", hidden: false },
    ]);
  });
});

describe("messages: album reactions and translations", () => {
  it("lists the album items a profile reacted to, skipping unsent and malformed ones", async () => {
    const { messages } = setup();
    const big = "1234567890123456789";
    await messages.upsert("1:2", [
      msg("a", { type: "AlbumContentReaction", senderId: big, body: { albumId: 3, albumContentId: 4 } }),
      msg("b", { type: "AlbumContentReaction", senderId: big, body: { albumId: 3, albumContentId: 5 }, unsent: true }),
      msg("c", { type: "AlbumContentReaction", senderId: big, body: { albumId: "3", albumContentId: 6 } }),
      msg("d", { type: "AlbumContentReaction", senderId: "1234567890123456788", body: { albumId: 3, albumContentId: 7 } }),
      msg("e", { type: "Text", senderId: big, body: { albumId: 3, albumContentId: 8 } }),
    ]);
    expect(await messages.albumReactionsSentBy(big)).toEqual(["3:4"]);
  });

  it("stores translations per language, replacing on conflict, and drops them with the message", async () => {
    const { messages } = setup();
    await messages.upsert("1:2", [msg("m1"), msg("m2")]);
    await messages.storeTranslations("1:2", "de", [
      { messageId: "m1", sourceText: "hi", translatedText: "hallo", detectedSourceLang: "en" },
      { messageId: "m2", sourceText: "hallo", translatedText: null, detectedSourceLang: "de" },
    ]);
    await messages.storeTranslations("1:2", "de", [{ messageId: "m1", sourceText: "hi!", translatedText: "hallo!", detectedSourceLang: "en" }]);
    await messages.storeTranslations("1:2", "fr", [{ messageId: "m1", sourceText: "hi", translatedText: "salut", detectedSourceLang: "en" }]);
    expect(await messages.translationsOf("1:2", "de")).toEqual(expect.arrayContaining([
      { messageId: "m1", sourceText: "hi!", translatedText: "hallo!", detectedSourceLang: "en" },
      { messageId: "m2", sourceText: "hallo", translatedText: null, detectedSourceLang: "de" },
    ]));
    await messages.delete("m1");
    expect((await messages.translationsOf("1:2", "fr"))).toEqual([]);
  });
});

describe("nickname sync", () => {
  function service(remote: ServiceNickname[]) {
    const calls: string[] = [];
    return {
      calls,
      remote,
      list: async () => remote,
      set: async (id: string, nickname: string) => void calls.push(`set ${id} ${nickname}`),
      remove: async (id: string) => void calls.push(`remove ${id}`),
    };
  }

  it("reconciles both sides by time and by the ids known to be synced", async () => {
    const meta = new LocalProfileMeta(dbs, () => clock);
    const svc = service([
      { profileId: "10", nickname: "Remote only", updatedAt: 5 },
      { profileId: "11", nickname: "Deleted here", updatedAt: 5 },
      { profileId: "12", nickname: "Older remote", updatedAt: 5 },
      { profileId: "13", nickname: "Newer remote", updatedAt: 50 },
    ]);
    await meta.setNickname("12", "Newer local", { updatedAt: 20 });
    await meta.setNickname("13", "Older local", { updatedAt: 20 });
    await meta.setNickname("14", "Deleted elsewhere", { updatedAt: 20 });
    await meta.setNickname("15", "Never sent", { updatedAt: 20 });
    await writeSetting(KNOWN_KEY, ["11", "12", "13", "14"], dbs);

    await new NicknameSync(meta, svc, dbs, () => clock).sync(() => true);
    expect(svc.calls.sort()).toEqual(["remove 11", "set 12 Newer local", "set 15 Never sent"]);
    expect(Object.fromEntries([...(await meta.nicknames())].map(([id, n]) => [id, n.nickname]))).toEqual({
      10: "Remote only", 12: "Newer local", 13: "Newer remote", 15: "Never sent",
    });
    expect((await readSetting<string[]>(KNOWN_KEY, dbs))?.sort()).toEqual(["10", "12", "13", "15"]);
  });

  it("restores the service's nicknames instead of deleting them when the local store was wiped", async () => {
    const meta = new LocalProfileMeta(dbs, () => clock);
    const svc = service([{ profileId: "10", nickname: "A", updatedAt: 5 }, { profileId: "11", nickname: "B", updatedAt: 5 }]);
    await writeSetting(KNOWN_KEY, ["10", "11", "12"], dbs);
    await new NicknameSync(meta, svc, dbs, () => clock).sync(() => true);
    expect(svc.calls).toEqual([]);
    expect([...(await meta.nicknames()).keys()].sort()).toEqual(["10", "11"]);
  });

  it("stops before calling the service once the profile changed, and writes no known ids", async () => {
    const meta = new LocalProfileMeta(dbs, () => clock);
    const svc = service([]);
    await meta.setNickname("15", "Never sent", { updatedAt: 20 });
    await new NicknameSync(meta, svc, dbs, () => clock).sync(() => false);
    expect(svc.calls).toEqual([]);
    expect(await readSetting(KNOWN_KEY, dbs)).toBeNull();
  });

  it("sends a user's edit at once and tracks the id; a failed send leaves it for the next sync", async () => {
    const meta = new LocalProfileMeta(dbs, () => clock);
    const svc = service([]);
    const sync = new NicknameSync(meta, svc, dbs, () => clock);
    meta.sendEdit = (id, nickname) => sync.sendEdit(id, nickname);
    await meta.setNickname("20", "Pal");
    expect(await readSetting(KNOWN_KEY, dbs)).toEqual(["20"]);
    await meta.setNickname("20", "");
    expect(svc.calls).toEqual(["set 20 Pal", "remove 20"]);
    expect(await readSetting(KNOWN_KEY, dbs)).toEqual([]);
    svc.set = () => Promise.reject(new TypeError("offline"));
    await meta.setNickname("21", "Later");
    expect(await readSetting(KNOWN_KEY, dbs)).toEqual([]);
  });
});

describe("outbox wiring", () => {
  it("a queued message becomes the preview; the registered flusher sends messages then actions", async () => {
    const { conversations, messages } = setup();
    const { ChatLog, mediaRemover } = await import("./messagesStore");
    const chatLog = new ChatLog(messages, (id, t) => conversations.setLastRead(id, t), mediaRemover(dbs, sql.invoke as never));
    await conversations.upsert({ ...direct("2"), lastActivityAt: 10 }, "2");
    const order: string[] = [];
    const outbox = new Outbox({
      messages, chatLog, conversations,
      sendMessage: async (p) => (order.push(`send ${String(p.body?.text)}`), msg("s1", { senderId: "1", sentAt: 3000 })),
      setFavorite: async (id) => void order.push(`favorite ${id}`),
      sendTap: async () => {},
    }, dbs, () => clock);
    await outbox.queueMessage(msg("local:1", { senderId: "1", sentAt: 2000, body: { text: "later" } }),
      { to: { profileId: "2" }, type: "Text", body: { text: "later" }, replyTo: null });
    await outbox.queueAction({ kind: "favorite", profileId: "2", favorite: true });
    expect(await conversations.get("1:2")).toMatchObject({ entry: { lastActivityAt: 2000, lastMessage: { messageId: "local:1", text: "later" } } });

    const { registerOutboxFlusher } = await import("../state/reconnectService");
    const undo = registerOutboxFlusher(async () => {
      await outbox.flush();
      await outbox.replayActions();
    });
    await flushOutboxes();
    undo();
    expect(order).toEqual(["send later", "favorite 2"]);
    expect(await messages.exists("s1")).toBe(true);
  });
});

describe("member steps", () => {
  it("starts tasks only for a profile, times each load, and runs after-load steps only while current", async () => {
    const { registerMemberTask, registerMemberPreparation, registerMemberLoader, registerAfterLoads } = await import("../state/memberPipeline");
    const seen: string[] = [];
    let t = 0;
    const undo = [
      registerMemberTask("sync", (m) => void seen.push(`task ${m.profileId}`)),
      // The loads wait for the preparation: the offline cache is checked before answers are restored from it.
      registerMemberPreparation("buildCheck", async () => {
        await new Promise((resolve) => setTimeout(resolve, 5));
        t += 2;
      }),
      registerMemberLoader("privacy", async () => {
        t += 7;
        seen.push("privacy");
      }),
      registerMemberLoader("seen", () => Promise.reject(new Error("broken"))),
      registerAfterLoads("attach", (m) => void seen.push(`attach ${m.profileId}`)),
    ];
    const timings = await runMemberSteps({ profileId: "1", isCurrent: () => true }, () => t);
    expect(timings).toEqual({ buildCheck: 2, privacy: 7, seen: 0 });
    await runMemberSteps({ profileId: null, isCurrent: () => true }, () => t);
    await runMemberSteps({ profileId: "2", isCurrent: () => false }, () => t);
    for (const u of undo) u();
    expect(seen).toEqual(["task 1", "privacy", "attach 1", "privacy", "task 2", "privacy"]);
  });
});

describe("reading for the chat screens", () => {
  it("pages 20 at a time from the newest with a local cursor, and merges pages by id", async () => {
    const { messages } = setup();
    const { readLocalPage, mergeShown } = await import("./chatPaging");
    await messages.upsert("1:2", Array.from({ length: 45 }, (_, i) => msg(`m${i}`, { sentAt: 1000 + i })));
    const first = await readLocalPage(messages, "1:2");
    expect([first.messages[0].id, first.messages.at(-1)?.id, first.nextCursor]).toEqual(["m25", "m44", "local:1025"]);
    const second = await readLocalPage(messages, "1:2", first.nextCursor);
    const third = await readLocalPage(messages, "1:2", second.nextCursor);
    expect([second.messages.length, third.messages.length, third.nextCursor]).toEqual([20, 5, null]);
    const edited = { ...first.messages[0], body: { text: "edited" } };
    const shown = mergeShown(mergeShown(first.messages, [edited]), second.messages);
    expect(shown.map((m) => m.id)).toEqual(Array.from({ length: 40 }, (_, i) => `m${i + 5}`));
    expect(shown.find((m) => m.id === "m25")?.body).toEqual({ text: "edited" });
  });

  it("searches after a pause from two characters on, and drops answers to older queries", async () => {
    const { vi } = await import("vitest");
    const { MessageSearcher } = await import("./chatPaging");
    const queries: string[] = [];
    const answers: string[][] = [];
    const store = { search: async (text: string) => (queries.push(text), [{ messageId: text }]) } as unknown as MessagesStore;
    vi.useFakeTimers();
    try {
      const searcher = new MessageSearcher(store, (hits) => answers.push(hits.map((h) => h.messageId)));
      searcher.type("h");
      searcher.type("he");
      await vi.advanceTimersByTimeAsync(150);
      searcher.type("hey");
      await vi.advanceTimersByTimeAsync(199);
      expect(queries).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(queries).toEqual(["hey"]);
      expect(answers).toEqual([[], ["hey"]]);
    } finally {
      vi.useRealTimers();
    }
  });
});
