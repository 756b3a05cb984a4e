import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../data/chatRecords";
import { ConversationsStore } from "../data/conversationsStore";
import { ChatLog, MessagesStore } from "../data/messagesStore";
import { PageDatabases } from "../data/profileDb";
import { textMessage } from "../testing/chatMessages";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { loadOlderMessages, syncPhase, type InboxSyncDeps } from "./inboxSync";
import { logger } from "./logger";

// The history pass over the real stores on SQLite, on a clock the test drives.

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-history-"));
  sql = createFakeSql(dir, async () => null);
  dbs = new PageDatabases({ invoke: sql.invoke as never });
  (globalThis as { window?: unknown }).window = new EventTarget();
  await dbs.switchTo("1");
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete (globalThis as { window?: unknown }).window;
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

const page = (conversationId: string, ids: string[], hasMore: boolean) => ({
  items: ids.map((id, i): ChatMessage => textMessage(id, { conversationId, sentAt: 1000 + i })), readAt: null, seenAt: null, hasMore,
});

async function setup(userId: string, answer: (id: string, before: string | undefined) => ReturnType<typeof page>) {
  const conversations = new ConversationsStore(dbs);
  const messages = new MessagesStore(dbs);
  const chatLog = new ChatLog(messages, async () => {}, async () => {});
  const lastMessage = (id: string) => ({ messageId: `${id}-last`, type: "Text", text: "x" });
  await conversations.upsert({ id: "1:2", participants: [{ profileId: "1" }, { profileId: "2" }], lastActivityAt: 300, lastMessage: lastMessage("2") }, "2");
  await conversations.upsert({ id: "1:3", participants: [{ profileId: "1" }, { profileId: "3" }], lastActivityAt: 200, lastMessage: lastMessage("3") }, "3");
  await conversations.upsert({ id: "1:4", participants: [{ profileId: "1" }, { profileId: "4" }], lastActivityAt: 100, lastMessage: lastMessage("4") }, "4");
  await conversations.startHistory("1:2", "m50");
  await conversations.setHistoryState("1:4", true, "m1");
  const calls: { id: string; before: string | undefined; at: number }[] = [];
  const deps = {
    api: {
      listConversations: async () => { throw new Error("not in this pass"); },
      listMessages: async (id: string, options: { before?: string; limit?: number } = {}) => {
        calls.push({ id, before: options.before, at: Date.now() });
        expect(options.limit).toBe(100);
        return answer(id, options.before);
      },
    },
    conversations, chatLog, userId, isCurrent: () => true,
  } as unknown as InboxSyncDeps;
  return { deps, calls, conversations, messages };
}

describe("the history pass", () => {
  it("pages each unfinished chat back to its beginning, 700 ms between pages and 300 ms between chats, newest first", async () => {
    vi.useFakeTimers({ now: 0 });
    const { deps, calls, conversations, messages } = await setup("h1", (id, before) =>
      id === "1:2" && before === "m50" ? page(id, ["m40", "m45"], true) : page(id, [`${id}-first`], false));
    const phases: string[] = [];
    const unsubscribe = syncPhase.subscribe(() => phases.push(JSON.stringify(syncPhase.get())));
    syncPhase.set({ phase: "done", conversations: 3, changed: 0 });
    const pass = loadOlderMessages(deps);
    await vi.runAllTimersAsync();
    await pass;
    unsubscribe();

    expect(calls.map(({ id, before }) => [id, before])).toEqual([["1:2", "m50"], ["1:2", "m40"], ["1:3", undefined]]);
    expect(calls[1].at - calls[0].at).toBe(700);
    expect(calls[2].at - calls[1].at).toBe(300);
    expect(await conversations.historyState("1:2")).toEqual({ complete: true, cursor: "1:2-first" });
    expect(await conversations.historyState("1:3")).toEqual({ complete: true, cursor: "1:3-first" });
    expect((await messages.allOf("1:2")).map((m) => m.id).sort()).toEqual(["1:2-first", "m40", "m45"]);
    // One finished of three, then each chat, then the phase the pass found.
    expect(phases.slice(1)).toEqual([
      JSON.stringify({ phase: "syncing_history", completed: 1, total: 3 }),
      JSON.stringify({ phase: "syncing_history", completed: 2, total: 3 }),
      JSON.stringify({ phase: "syncing_history", completed: 3, total: 3 }),
      JSON.stringify({ phase: "done", conversations: 3, changed: 0 }),
    ]);
  });

  it("stops without a connection; a chat that fails otherwise is left out for the rest of the page run", async () => {
    vi.useFakeTimers({ now: 0 });
    const warnings: unknown[] = [];
    vi.spyOn(logger, "warn").mockImplementation((text: unknown) => void warnings.push(text));
    let offline = true;
    const { deps, calls, conversations } = await setup("h2", (id) => {
      if (id === "1:2" && offline) throw { kind: "Connect", message: "no route to host" };
      if (id === "1:2") throw new Error("Failed to load messages");
      return page(id, [`${id}-first`], false);
    });
    const first = loadOlderMessages(deps);
    await vi.runAllTimersAsync();
    await first;
    expect(warnings).toEqual(["[inbox-sync] history pass paused, no connection"]);
    expect(calls.map((c) => c.id)).toEqual(["1:2"]);
    expect(await conversations.historyState("1:3")).toEqual({ complete: false, cursor: null });

    offline = false;
    const second = loadOlderMessages(deps);
    await vi.runAllTimersAsync();
    await second;
    expect(warnings.slice(1)).toEqual(["[inbox-sync] could not load older messages"]);
    expect(await conversations.historyState("1:3")).toEqual({ complete: true, cursor: "1:3-first" });

    calls.length = 0;
    const third = loadOlderMessages(deps);
    await vi.runAllTimersAsync();
    await third;
    expect(calls).toEqual([]);
  });
});
