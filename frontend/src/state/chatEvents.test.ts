import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ContactStatusStore } from "../data/contactStatus";
import { ConversationArchive } from "../data/conversationArchive";
import { ConversationHide } from "../data/conversationHide";
import { ConversationsStore } from "../data/conversationsStore";
import { ChatLog, MessagesStore } from "../data/messagesStore";
import { PageDatabases } from "../data/profileDb";
import type { NoticeSettings } from "../lib/notices";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { ChatEventProcessor } from "./chatEvents";
import type { Banner } from "./notices";

const ME = "101";
const ALEX = "9007199254740993101";
const CONVERSATION = `${ME}:${ALEX}`;

let dir: string;
let sql: FakeSql;
let dbs: PageDatabases;
let clock: number;

beforeEach(async () => {
  dir = mkdtempSync(join(tmpdir(), "tovix-chat-events-"));
  clock = 1_000_000;
  sql = createFakeSql(dir, async () => null);
  dbs = new PageDatabases({ invoke: sql.invoke as never, now: () => clock });
  (globalThis as { window?: unknown }).window = new EventTarget();
  await dbs.switchTo(ME);
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  sql.closeAll();
  rmSync(dir, { recursive: true, force: true });
});

interface World {
  inFront?: boolean;
  open?: string | null;
  settings?: Partial<NoticeSettings>;
  path?: string;
}

async function processor(world: World = {}) {
  const messages = new MessagesStore(dbs, () => clock);
  const conversations = new ConversationsStore(dbs, () => clock);
  const contacts = new ContactStatusStore(dbs, () => clock);
  contacts.setAccount(ME);
  const chatLog = new ChatLog(messages, (id, t) => conversations.setLastRead(id, t), async () => {});
  await conversations.upsert({ id: CONVERSATION, name: "Alex", participants: [{ profileId: ALEX, displayName: "Alex" }], lastActivityAt: 1 }, ALEX);
  const seen = { acks: [] as string[], banners: [] as Banner[], desktop: [] as string[][], dispatched: [] as string[], cleared: [] as string[] };
  const settings: NoticeSettings = { chat: true, taps: true, foreground: true, kindsOff: new Set(), ...world.settings };
  const events = new ChatEventProcessor({
    ownId: () => ME,
    ack: async (id) => seen.acks.push(id),
    chatLog, messages, conversations, contacts,
    archive: new ConversationArchive(conversations, messages, contacts),
    hide: new ConversationHide(conversations),
    openConversation: () => world.open ?? null,
    inFront: () => world.inFront ?? false,
    visible: () => true,
    path: () => world.path ?? "/",
    settings: () => settings,
    banner: (b) => seen.banners.push(b),
    desktop: (title, body, group) => seen.desktop.push([title, body, group]),
    clearNotices: (id) => seen.cleared.push(id),
    dispatch: (name) => seen.dispatched.push(name),
    invalidate: () => {},
    unknownConversation: () => {},
    t: (_k, fallback) => fallback,
    now: () => clock,
  });
  return { events, seen, messages, contacts };
}

let nextId = 7000000000000000001n;
function messageFrame(body: Record<string, unknown>, type = "Text", senderId = ALEX) {
  const id = String(nextId++);
  return { type: "message", id: `evt-${id}`, seq: 1, data: { id, conversationId: CONVERSATION, senderId, type, body, sentAt: clock, reactions: [] } };
}

describe("ChatEventProcessor", () => {
  it("stores a live message, acknowledges it and notifies; a replayed one is stored only", async () => {
    const { events, seen, messages } = await processor();
    const live = messageFrame({ text: "Hi" });
    const replayed = messageFrame({ text: "Earlier" });
    await events.process(live, false);
    await events.process(replayed, true);
    expect(await messages.get(live.data.id)).not.toBeNull();
    expect(await messages.get(replayed.data.id)).not.toBeNull();
    expect(seen.acks).toEqual([live.id]);
    expect(seen.desktop).toEqual([["Alex", "Hi", CONVERSATION]]);
    expect(seen.dispatched.filter((d) => d === "qv:chat-realtime-event")).toHaveLength(1);
  });

  it.each([
    { name: "open conversation in front", world: { inFront: true, open: CONVERSATION }, type: "Text", body: { text: "Hi" }, banner: [], desktop: [] },
    { name: "background", world: { inFront: false, open: CONVERSATION }, type: "Text", body: { text: "Hi" }, banner: [], desktop: [["Alex", "Hi"]] },
    { name: "in front, another chat open", world: { inFront: true, open: "1:2" }, type: "Text", body: { text: "Hi" }, banner: [["Alex", "Hi"]], desktop: [] },
    { name: "preview off, text", world: { settings: { kindsOff: new Set(["messagePreview"]) } }, type: "Text", body: { text: "Hi" }, banner: [], desktop: [["Alex", "Sent you a message"]] },
    { name: "preview off, photo", world: { settings: { kindsOff: new Set(["messagePreview"]) } }, type: "Image", body: { url: "x" }, banner: [], desktop: [["Alex", "Photo"]] },
    { name: "message notices off", world: { settings: { chat: false } }, type: "Text", body: { text: "Hi" }, banner: [], desktop: [] },
    { name: "a video call record", world: {}, type: "VideoCall", body: { result: "MISSED" }, banner: [], desktop: [] },
  ])("$name", async ({ world, type, body, banner, desktop }) => {
    const { events, seen } = await processor(world);
    await events.process(messageFrame(body, type), false);
    expect(seen.banners.map((b) => [b.title, b.body])).toEqual(banner);
    expect(seen.desktop.map(([t, b]) => [t, b])).toEqual(desktop);
  });

  it("an own message and a message already stored make no notice", async () => {
    const { events, seen } = await processor();
    const frame = messageFrame({ text: "Hi" });
    await events.process(frame, false);
    await events.process({ ...frame, id: "evt-again" }, false);
    await events.process(messageFrame({ text: "mine" }, "Text", ME), false);
    expect(seen.desktop).toHaveLength(1);
  });

  it("taps from one profile 5 s apart count once, 11 s apart twice; none on the interest page", async () => {
    const { events, seen } = await processor({ inFront: true });
    const tap = { type: "tap", id: "t", data: { senderId: ALEX, senderDisplayName: " Alex ", type: 1 } };
    await events.process(tap, false);
    clock += 5_000;
    await events.process(tap, false);
    clock += 6_000;
    await events.process(tap, false);
    expect(seen.dispatched.filter((d) => d === "qv:tap-received")).toHaveLength(2);
    expect(seen.banners.map((b) => [b.title, b.body, b.icon, b.path])).toEqual([
      ["Alex", "Tapped you", "🔥", `/profile/${ALEX}`], ["Alex", "Tapped you", "🔥", `/profile/${ALEX}`],
    ]);
    const onInterest = await processor({ inFront: true, path: "/interest" });
    await onInterest.events.process(tap, false);
    expect(onInterest.seen.banners).toEqual([]);
  });

  it("a deleted message does not come back with a late page", async () => {
    const { events, messages } = await processor();
    const frame = messageFrame({ text: "gone" });
    await events.process({ type: "message.deleted", data: { messageId: frame.data.id } }, false);
    await events.process(frame, true);
    expect(await messages.get(frame.data.id)).toBeNull();
  });
});
