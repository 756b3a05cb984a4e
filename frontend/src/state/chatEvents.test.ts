import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ContactStatusStore } from "../data/contactStatus";
import { ConversationArchive } from "../data/conversationArchive";
import { ConversationHide } from "../data/conversationHide";
import { ConversationsStore } from "../data/conversationsStore";
import { toChatMessage, type ChatMessage } from "../data/chatRecords";
import { ChatLog, MessagesStore } from "../data/messagesStore";
import { PageDatabases } from "../data/profileDb";
import { readSetting, writeSetting } from "../data/settingsTable";
import type { NoticeSettings } from "../lib/notices";
import { createFakeSql, type FakeSql } from "../testing/fakeSql";
import { ChatEventProcessor, REFRESH_CHUNK } from "./chatEvents";
import { GroupStore } from "./groups";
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
  /** The service's answer to a refetch of these ids. */
  refetch?: (ids: string[]) => Promise<ChatMessage[]>;
}

async function processor(world: World = {}) {
  const messages = new MessagesStore(dbs, () => clock);
  const conversations = new ConversationsStore(dbs, () => clock);
  const contacts = new ContactStatusStore(dbs, () => clock);
  contacts.setAccount(ME);
  const chatLog = new ChatLog(messages, (id, t) => conversations.setLastRead(id, t), async () => {});
  await conversations.upsert({ id: CONVERSATION, name: "Alex", participants: [{ profileId: ALEX, displayName: "Alex" }], lastActivityAt: 1 }, ALEX);
  const seen = {
    acks: [] as string[], banners: [] as Banner[], desktop: [] as string[][], dispatched: [] as string[], cleared: [] as string[],
    details: [] as [string, unknown][], invalidated: [] as unknown[][], refetched: [] as string[][], dismissed: [] as string[], withdrawn: [] as string[], vibrations: 0,
  };
  const groups = new GroupStore({ read: (key) => readSetting(key, dbs), write: (key, value) => writeSetting(key, value, dbs) });
  const settings: NoticeSettings = { chat: true, taps: true, foreground: true, kindsOff: new Set(), ...world.settings };
  const events = new ChatEventProcessor({
    ownId: () => ME,
    ack: async (id) => seen.acks.push(id),
    chatLog, messages, conversations, contacts,
    archive: new ConversationArchive(conversations, messages, contacts),
    hide: new ConversationHide(conversations),
    groups,
    refreshMessages: async (_id, ids) => {
      seen.refetched.push(ids);
      return world.refetch ? world.refetch(ids) : [];
    },
    openConversation: () => world.open ?? null,
    inFront: () => world.inFront ?? false,
    visible: () => true,
    path: () => world.path ?? "/",
    settings: () => settings,
    banner: (b) => seen.banners.push(b),
    vibrate: () => seen.vibrations++,
    dismissBanner: (id) => seen.dismissed.push(id),
    desktop: (title, body, group) => seen.desktop.push([title, body, group]),
    withdrawDesktop: (id) => seen.withdrawn.push(id),
    clearNotices: (id) => seen.cleared.push(id),
    dispatch: (name, detail) => {
      seen.dispatched.push(name);
      seen.details.push([name, detail]);
    },
    invalidate: (key) => seen.invalidated.push([...key]),
    unknownConversation: () => {},
    t: (_k, fallback, vars) => fallback.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(vars?.[name] ?? "")),
    now: () => clock,
  });
  return { events, seen, messages, contacts, conversations, groups };
}

let nextId = 7000000000000000001n;
function messageFrame(body: Record<string, unknown>, type = "Text", senderId = ALEX, extra: Record<string, unknown> = {}) {
  const id = String(nextId++);
  return {
    type: "message", id: `evt-${id}`, seq: 1,
    data: { id, conversationId: CONVERSATION, senderId, type, body, sentAt: clock, reactions: [] as unknown[], ...extra },
  };
}

const asMessage = (frame: ReturnType<typeof messageFrame>): ChatMessage => toChatMessage(frame.data)!;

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

  it("a new message counts as unread unless its conversation is open in front; own and repeated ones do not", async () => {
    const unread = async (world: World, frames: (ReturnType<typeof messageFrame>)[]) => {
      const { events, conversations } = await processor(world);
      for (const frame of frames) await events.process(frame, false);
      return (await conversations.get(CONVERSATION))?.entry.unreadCount;
    };
    const first = messageFrame({ text: "Hi" });
    expect(await unread({}, [first, { ...first, id: "evt-again" }, messageFrame({ text: "Still there?" }), messageFrame({ text: "mine" }, "Text", ME)])).toBe(2);
    expect(await unread({ inFront: true, open: CONVERSATION }, [messageFrame({ text: "Seen at once" })])).toBe(0);
    expect(await unread({ inFront: false, open: CONVERSATION }, [messageFrame({ text: "Window behind" })])).toBe(1);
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

describe("conversation refresh", () => {
  async function storeAll(messages: MessagesStore, frames: ReturnType<typeof messageFrame>[]) {
    await messages.upsert(CONVERSATION, frames.map(asMessage));
    clock += 1_000;
  }

  it("fetches the changeable messages again, stores the new copies and tells the screens", async () => {
    const album = messageFrame({ albumId: 1, items: 1 }, "Album");
    const request = messageFrame({ state: "PENDING" }, "RightNowRequestIncoming");
    const text = messageFrame({ text: "Hi" }, "Text", ALEX, { dynamic: true });
    const unsentAlbum = messageFrame({}, "ExpiringAlbum", ALEX, { unsent: true });
    const answered = { ...asMessage(request), body: { state: "ACCEPTED" } };
    const { events, seen, messages } = await processor({ refetch: async () => [answered] });
    await storeAll(messages, [album, request, text, unsentAlbum]);

    await events.process({ type: "conversation.refresh", data: { conversationId: CONVERSATION } }, false);

    // The store does not keep the service's `dynamic` flag, so a text is never fetched again.
    expect(seen.refetched.map((ids) => [...ids].sort())).toEqual([[album.data.id, request.data.id].sort()]);
    expect((await messages.get(request.data.id))?.body).toEqual({ state: "ACCEPTED" });
    expect(seen.details.filter(([name]) => name === "qv:chat-dynamic-refresh")).toEqual([["qv:chat-dynamic-refresh", [answered]]]);
  });

  it("asks in chunks of 100 ids and only logs a failure", async () => {
    const frames = Array.from({ length: 2 * REFRESH_CHUNK + 5 }, () => messageFrame({ albumId: 1 }, "Album"));
    const ok = await processor();
    await storeAll(ok.messages, frames);
    await ok.events.process({ type: "conversation.refresh", data: { conversationId: CONVERSATION } }, false);
    expect(ok.seen.refetched.map((ids) => ids.length)).toEqual([100, 100, 5]);

    const failing = await processor({ refetch: async () => Promise.reject(new Error("offline")) });
    await failing.events.process({ type: "conversation.refresh", data: { conversationId: CONVERSATION } }, false);
    expect(failing.seen.dispatched).not.toContain("qv:chat-dynamic-refresh");
    expect(failing.seen.dispatched).toContain("qv:chat-realtime-event");
  });
});

describe("messages that change other screens or withdraw a notice", () => {
  const NOW_KEYS = [["rightnow", "requests", "sent"], ["rightnow", "feed"], ["cruising-spots"], ["cruising-spot"]];

  it("a Now request from someone else drops the Now and spot caches; one of the member's own does not", async () => {
    const { events, seen } = await processor();
    await events.process(messageFrame({ postId: 1 }, "RightNowRequest", ME), false);
    expect(seen.invalidated).toEqual([]);
    await events.process(messageFrame({ postId: 1 }, "RightNowRequest"), true);
    expect(seen.invalidated).toEqual(expect.arrayContaining(NOW_KEYS));
  });

  it.each([
    { name: "in front: its banner goes", world: { inFront: true }, dismissed: [`chat:${CONVERSATION}`] },
    { name: "in the background: its desktop notification goes", world: { inFront: false }, dismissed: [] },
  ])("an unsent message from someone else withdraws its notice, $name", async ({ world, dismissed }) => {
    const { events, seen } = await processor(world);
    const frame = messageFrame({ text: "oops" });
    await events.process(frame, false);
    expect(seen.banners.length + seen.desktop.length).toBe(1);
    await events.process({ ...frame, id: "evt-unsent", data: { ...frame.data, body: null, unsent: true } }, false);
    expect(seen.dismissed).toEqual(dismissed);
    expect(seen.withdrawn).toEqual([frame.data.id]);
  });

  it("an unsend of another message leaves the banner that shows a newer one", async () => {
    const { events, seen } = await processor({ inFront: true });
    const older = messageFrame({ text: "one" });
    const newer = messageFrame({ text: "two" });
    await events.process(older, false);
    await events.process(newer, false);
    await events.process({ ...older, id: "evt-unsent", data: { ...older.data, body: null, unsent: true } }, false);
    expect(seen.dismissed).toEqual([]);
    expect(seen.withdrawn).toEqual([older.data.id]);
  });
});

describe("group events", () => {
  const GROUP = "55";
  const record = (myStatus: string, name = "Hikers") => ({
    id: GROUP, name, myStatus,
    members: [{ profileId: ME, status: myStatus, invitedBy: ALEX }, { profileId: ALEX, displayName: "Alex", status: "ACTIVE", role: "OWNER" }],
  });

  it("keeps the group records of invites and updates, and notifies an invite once", async () => {
    const { events, seen, groups } = await processor({ inFront: false });
    await events.process({ type: "group.invited", id: "g1", data: { group: record("INVITED") } }, false);
    await events.process({ type: "group.invited", id: "g2", data: { group: record("INVITED") } }, false);
    expect(groups.get(GROUP)?.myStatus).toBe("INVITED");
    expect(groups.isInvite(GROUP)).toBe(true);
    expect(seen.desktop).toEqual([["Hikers", "Alex invited you", `group:${GROUP}`]]);

    await events.process({ type: "group.updated", data: { group: record("ACTIVE", "Hikers 2") } }, false);
    expect(groups.get(GROUP)?.name).toBe("Hikers 2");
    expect(groups.isInvite(GROUP)).toBe(false);
    expect(seen.cleared).toEqual([`group:${GROUP}`]);
    // The active member's copy outlives the memory, for a group that can no longer be read.
    const reader = new GroupStore({ read: (key) => readSetting(key, dbs), write: async () => {} });
    await vi.waitFor(async () => expect(await reader.snapshot(GROUP)).toMatchObject({ name: "Hikers 2" }));

    await events.process({ type: "group.removed", data: { groupId: GROUP, reason: "left" } }, false);
    expect(groups.get(GROUP)).toBeNull();
  });

  it("ignores a group record without an id", async () => {
    const { events, seen, groups } = await processor();
    await events.process({ type: "group.invited", data: { group: { name: "No id" } } }, false);
    expect(seen.dispatched).not.toContain("qv:group-invites-changed");
    expect(groups.groups.get().size).toBe(0);
  });
});

describe("reaction banner", () => {
  const GROUP_CONVERSATION = "group:77";
  const SAM = "303";
  const LEE = "404";

  it.each([
    { name: "a member the conversation knows", reactor: SAM, title: "Sam" },
    { name: "a member only the group record knows", reactor: LEE, title: "Lee" },
    { name: "a member nobody knows", reactor: "505", title: "Hikers" },
  ])("is titled with the reacting member's name: $name", async ({ reactor, title }) => {
    const { events, seen, conversations, groups } = await processor({ inFront: true });
    await conversations.upsert({ id: GROUP_CONVERSATION, name: "Hikers", participants: [{ profileId: SAM, displayName: "Sam" }], lastActivityAt: 1 }, null);
    groups.put({ id: "77", name: "Hikers", members: [{ profileId: LEE, displayName: "Lee" }] });
    const mine = messageFrame({ text: "Up at 6?" }, "Text", ME, { conversationId: GROUP_CONVERSATION });
    await events.process(mine, false);
    await events.process({ ...mine, id: "evt-reacted", data: { ...mine.data, reactions: [{ profileId: reactor, type: 1 }] } }, false);
    expect(seen.banners.map((b) => [b.title, b.body])).toEqual([[title, "Reacted to your message"]]);
  });
});

describe("banner pictures, vibration and block banners", () => {
  it("a message banner shows the sender's picture and vibrates", async () => {
    const { events, seen, conversations } = await processor({ inFront: true });
    await conversations.upsert({
      id: CONVERSATION, name: "Alex", participants: [{ profileId: ALEX, displayName: "Alex", primaryMediaHash: "hash-alex" }], lastActivityAt: 1,
    }, ALEX);
    await events.process(messageFrame({ text: "Hi" }), false);
    expect(seen.banners.map((b) => [b.id, b.picture, b.path])).toEqual([[`chat:${CONVERSATION}`, "hash-alex", `/chat/${encodeURIComponent(CONVERSATION)}`]]);
    expect(seen.vibrations).toBe(1);
  });

  const blockedByThem = { type: "block.changed", id: "b1", data: { profileId: ALEX, blockedByMe: false, blockedByThem: true } };
  const liftedByThem = { type: "block.changed", id: "b2", data: { profileId: ALEX, blockedByMe: false, blockedByThem: false } };
  it.each([
    { name: "in front", world: { inFront: true }, banners: [["Alex", "Blocked you"], ["Alex", "Unblocked you"]] },
    { name: "in the background", world: { inFront: false }, banners: [] },
    { name: "with the blocked kind off", world: { inFront: true, settings: { kindsOff: new Set(["blocked"]) } }, banners: [] },
    { name: "with banners off", world: { inFront: true, settings: { foreground: false } }, banners: [] },
  ])("someone else's block and its end $name", async ({ world, banners }) => {
    const { events, seen } = await processor(world);
    const markers: Promise<void>[] = [];
    window.addEventListener("qv:chat-system-message", (e) => markers.push(events.systemMessages((e as CustomEvent).detail)));
    await events.process(blockedByThem, false);
    clock += 10_000;
    await events.process(liftedByThem, false);
    await Promise.all(markers);
    expect(markers).toHaveLength(2);
    expect(seen.banners.map((b) => [b.title, b.body])).toEqual(banners);
  });

  it("the member's own block gives no banner", async () => {
    const { events, seen } = await processor({ inFront: true });
    const markers: Promise<void>[] = [];
    window.addEventListener("qv:chat-system-message", (e) => markers.push(events.systemMessages((e as CustomEvent).detail)));
    await events.process({ type: "block.changed", id: "b3", data: { profileId: ALEX, blockedByMe: true, blockedByThem: false } }, false);
    await Promise.all(markers);
    expect(markers).toHaveLength(1);
    expect(seen.banners).toEqual([]);
  });

  it("a group the member left and joins again clears its notices; a later update does not", async () => {
    const { events, seen, conversations } = await processor();
    await conversations.upsert({ id: "group:77", name: "Hikers", participants: [], lastActivityAt: 1 }, null);
    const group = { group: { id: "77", name: "Hikers", myStatus: "ACTIVE", members: [{ profileId: ME, status: "ACTIVE" }] } };
    await events.process({ type: "group.removed", data: { groupId: "77", reason: "left" } }, false);
    seen.cleared.length = 0;
    await events.process({ type: "group.updated", data: group }, false);
    await vi.waitFor(() => expect(seen.cleared).toEqual(["group:77"]));
    await events.process({ type: "group.updated", data: group }, false);
    expect(await conversations.get("group:77")).toMatchObject({ archived: false });
    expect(seen.cleared).toEqual(["group:77"]);
  });

  it("an ended call reports its duration under `duration`", async () => {
    const { events, seen } = await processor();
    await events.process({ type: "call.ended", data: { channelId: "c1", senderId: ALEX, recipientId: ME, durationSeconds: 42 } }, false);
    await events.process({ type: "call.ended", data: { channelId: "c2" } }, false);
    expect(seen.details.filter(([name]) => name === "qv:video-call-ended").map(([, detail]) => detail)).toEqual([
      { channelId: "c1", senderId: ALEX, recipientId: ME, result: "UNKNOWN", duration: 42 },
      { channelId: "c2", senderId: null, recipientId: null, result: "UNKNOWN", duration: 0 },
    ]);
  });
});
