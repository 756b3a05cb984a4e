// A member's chat in the real program against the fake service: the seeded
// conversation and the Inbox count that follows the sync, new messages and
// reading; one chat pinned and another muted from the inbox; sending over the
// real-time channel and again over REST when
// the channel never answers, a message from the other member with its
// acknowledgement, an event that arrives after the one that follows it, the
// notification switches as the desktop sees them; the chat's "We just hooked
// up" logs an encounter with that person; a long chat opens at its newest
// message and follows new ones unless the member has scrolled up, with the
// composer and the GIF picker in the window; a text written while the
// connection is gone waits saved and is sent when it returns.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chatControl } from "../fake-service/routes/chat.ts";
import { albumsData, createAlbum } from "../fake-service/routes/albums-data.ts";
import { self } from "../fake-service/routes/self.ts";
import {
  MAIN_NAV, artifactsDir, button, field, NotificationDaemon, needsProgram, startLane, startPastSetUp, stopLane, waitFor, xpathText, type Lane, type Session, signedInSession,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
// Other profiles have 19-digit ids, past what a double holds exactly.
const ALEX = "9007199254740993101";
const CONVERSATION = `${MEMBER.profileId}:${ALEX}`;
// A long chat, more than a window of messages.
const SAM = "9007199254740993202";
const LONG_CHAT = `${MEMBER.profileId}:${SAM}`;
const LONG_HISTORY = 30;
// Two messages the member has not read yet.
const RILEY = "9007199254740993303";
const UNREAD_CHAT = `${MEMBER.profileId}:${RILEY}`;
// Shares an album in a conversation of its own, with a picture on the profile.
const JORDAN = "9007199254740993404";
const ALBUM_CHAT = `${MEMBER.profileId}:${JORDAN}`;
const JORDAN_PICTURE = "5e1f0c9a7b3d4e2f8a6c1b0d9e8f7a6b";
const ALBUM_COVER = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
const COMPOSER = "//textarea[@aria-label='Message']";
const row = (text: string, state = "sent") =>
  `//li[@data-state=${xpathText(state)}][.//span[@class='message-text'][normalize-space(.)=${xpathText(text)}]]`;

describe("chat in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let notices: NotificationDaemon | undefined;
  const control = (action: string, body: Record<string, unknown> = {}) =>
    chatControl(lane.service.control.state, lane.service.ws, action, body) as Record<string, unknown>;
  const sentFrames = () => lane.service.ws.connections()
    .filter((c) => c.profileId === MEMBER.profileId)
    .flatMap((c) => c.frames.map((f) => JSON.parse(f.data.toString("utf8")) as { type: string; data: { clientId?: string; body?: { text?: string } } }));
  const storedTexts = (text: string) => Object.values((control("GET chat/state") as { messages: Record<string, { body: { text?: string } | null }> }).messages)
    .filter((m) => m.body?.text === text).length;

  let lastCursor = 0;
  const logEnd = () => (control("GET chat/state") as { logs: Record<string, { seq: number }> }).logs[MEMBER.profileId]?.seq ?? 0;

  // The event number the page stored, read from its database through its own bridge.
  async function storedCursor(s: Session): Promise<number | undefined> {
    const { value, error } = await s.invoke<{ value: string }[]>("plugin:sql|select", {
      db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT value FROM settings WHERE key = $1", values: ["chatSyncStateV1"],
    });
    assert.equal(error, undefined, `reading the page's settings failed: ${JSON.stringify(error)}`);
    return value?.[0] ? (JSON.parse(value[0].value) as { cursor: number }).cursor : undefined;
  }

  async function send(s: Session, text: string): Promise<void> {
    await s.type(COMPOSER, text);
    await s.click(button("Send"));
  }

  before(async () => {
    lane = await startLane("chat");
    notices = await NotificationDaemon.start(lane.bus);
    lane.service.control.seed({
      profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex", primaryMediaHash: "alex" }, [SAM]: { displayName: "Sam" }, [RILEY]: { displayName: "Riley" },
        [JORDAN]: { displayName: "Jordan", primaryMediaHash: JORDAN_PICTURE } } },
    });
    control("POST chat/conversation", {
      members: [MEMBER.profileId, SAM],
      messages: Array.from({ length: LONG_HISTORY }, (_, i) => ({
        from: i % 2 ? MEMBER.profileId : SAM, text: `Long chat line ${i + 1}`, sentAt: Date.now() - 7_200_000 + i * 60_000,
      })),
    });
    control("POST chat/conversation", {
      members: [MEMBER.profileId, ALEX],
      messages: [
        { from: ALEX, text: "Hi! Are you coming tonight?", sentAt: Date.now() - 3_600_000 },
        { from: MEMBER.profileId, text: "Yes, see you at eight.", sentAt: Date.now() - 3_500_000 },
      ],
    });
    control("POST chat/conversation", {
      members: [MEMBER.profileId, RILEY],
      messages: [{ from: RILEY, text: "Hey there", sentAt: Date.now() - 600_000 }, { from: RILEY, text: "Free tonight?", sentAt: Date.now() - 590_000 }],
    });
    session = await signedInSession(lane, MEMBER);
  });

  after(async () => {
    await session?.screenshot(path.join(artifactsDir, "chat-last.png")).catch(() => undefined);
    await notices?.stop();
    await stopLane(lane, session);
  });

  // The Inbox tab's count, or 0 while it shows none.
  const inboxCount = (s: Session) => s.execute<number>(
    "const b = document.querySelector(\"nav[aria-label='Main'] .badge\"); return b ? Number(b.textContent) : 0");
  const countReaches = (s: Session, count: number, timeoutMs?: number) =>
    waitFor(`the Inbox count ${count}`, async () => ((await inboxCount(s)) === count ? true : undefined), timeoutMs);

  test("the Inbox count shows soon after sign-in, follows a new message and drops when the conversation is read", async () => {
    const s = session!;
    // Riley's two messages are unread: the count comes with the first inbox
    // sync, well before the minute's refresh.
    await countReaches(s, 2, 20_000);
    control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: "Are you still coming?" });
    await countReaches(s, 3, 20_000);
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(UNREAD_CHAT)}]`);
    await s.waitFor(row("Free tonight?"));
    await countReaches(s, 1, 20_000);
    await s.execute("history.back()");
    await s.waitFor(`//a[@data-conversation=${xpathText(UNREAD_CHAT)}]`);
    assert.equal(await inboxCount(s), 1);
    await s.screenshot(path.join(artifactsDir, "chat-inbox-count.png"));
  });

  test("the inbox shows the seeded conversation, which opens on its history", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitFor(row("Hi! Are you coming tonight?"));
    await s.waitFor(row("Yes, see you at eight."));
    await s.screenshot(path.join(artifactsDir, "chat-history.png"));
  });

  test("from the inbox a chat is pinned to the top and another muted, each marked, and both undone", async () => {
    const s = session!;
    const inboxRow = (id: string) => `//ul[@aria-label='Conversations']/li[a[@data-conversation=${xpathText(id)}]]`;
    const action = (id: string, name: string, label: string) => `${inboxRow(id)}//*[@role='group'][@aria-label=${xpathText(`Actions for ${name}`)}]${button(label)}`;
    const mark = (id: string, label: string) => `//a[@data-conversation=${xpathText(id)}]//span[@aria-label=${xpathText(label)}]`;
    const order = () => s.execute<string[]>(
      "return [...document.querySelectorAll(\"ul[aria-label='Conversations'] > li > a[data-conversation]\")].map((a) => a.dataset.conversation)");
    const firstRow = async (id: string) => waitFor(`${id} at the top of the inbox`, async () => ((await order())[0] === id ? true : undefined));
    const patches = (since: number, id: string) => lane.service.journal.entries({ sinceSeq: since, method: "PATCH" })
      .filter((e) => decodeURIComponent(e.path) === `/api/v1/conversations/${id}`).map((e) => JSON.parse(e.body.toString("utf8")));
    const conversationStates = () => (control("GET chat/state") as { conversations: Record<string, { pinned: string[]; muted: string[] }> }).conversations;
    const gone = async (xpath: string) => waitFor(`${xpath} to go`, async () => ((await s.find(xpath)) ? undefined : true));

    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    // Alex wrote last, so the longer, older chat with Sam starts below.
    await firstRow(CONVERSATION);
    assert.ok((await order()).includes(LONG_CHAT));

    const since = lane.service.journal.mark();
    await s.click(action(LONG_CHAT, "Sam", "Pin"));
    await s.waitFor(mark(LONG_CHAT, "Pinned"));
    await firstRow(LONG_CHAT);
    await s.waitFor(action(LONG_CHAT, "Sam", "Unpin"));
    await s.click(action(CONVERSATION, "Alex", "Mute"));
    await s.waitFor(mark(CONVERSATION, "Muted"));
    await s.waitFor(action(CONVERSATION, "Alex", "Unmute"));
    assert.deepEqual(patches(since, LONG_CHAT), [{ pinned: true }]);
    assert.deepEqual(patches(since, CONVERSATION), [{ muted: true }]);
    assert.equal(await s.find(mark(CONVERSATION, "Pinned")), undefined);
    assert.equal(await s.find(mark(LONG_CHAT, "Muted")), undefined);
    await s.screenshot(path.join(artifactsDir, "chat-inbox-pinned-muted.png"));

    const kept = conversationStates();
    assert.deepEqual([kept[LONG_CHAT].pinned, kept[CONVERSATION].muted], [[MEMBER.profileId], [MEMBER.profileId]]);

    const undo = lane.service.journal.mark();
    await s.click(action(LONG_CHAT, "Sam", "Unpin"));
    await gone(mark(LONG_CHAT, "Pinned"));
    await firstRow(CONVERSATION);
    await s.click(action(CONVERSATION, "Alex", "Unmute"));
    await gone(mark(CONVERSATION, "Muted"));
    await s.waitFor(action(CONVERSATION, "Alex", "Mute"));
    await s.waitFor(action(LONG_CHAT, "Sam", "Pin"));
    assert.deepEqual(patches(undo, LONG_CHAT), [{ pinned: false }]);
    assert.deepEqual(patches(undo, CONVERSATION), [{ muted: false }]);
    const undone = conversationStates();
    assert.deepEqual([undone[LONG_CHAT].pinned, undone[CONVERSATION].muted], [[], []]);
    await s.screenshot(path.join(artifactsDir, "chat-inbox-undone.png"));
    // The tests that follow write in Alex's chat.
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitFor(row("Yes, see you at eight."));
  });

  test("a sent text goes as a real-time frame and turns from pending to sent on the echo", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await send(s, "Hello from the desktop");
    await s.waitFor(row("Hello from the desktop", "sent"));
    const frame = sentFrames().find((f) => f.type === "message.send" && f.data.body?.text === "Hello from the desktop");
    assert.ok(frame, "no message.send frame reached the service");
    // Online, the text goes by the regular send and never waits in the outbox; its client id is its local id's,
    // so a repeat after a failed answer is known to the service as the same message.
    assert.match(frame.data.clientId ?? "", /^local-\d{13}-0-\d+$/);
    assert.equal(lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/messages" }).length, 0);
    assert.equal(storedTexts("Hello from the desktop"), 1);
  });

  test("with an edit window from the service, only messages younger than it offer Edit", async () => {
    const s = session!;
    const edit = (text: string) => `${row(text)}//button[normalize-space(.)='Edit']`;
    // Without a window both the hour-old answer and the new text can be edited.
    await s.waitFor(edit("Yes, see you at eight."));
    await s.waitFor(edit("Hello from the desktop"));
    const data = lane.service.control.state.data;
    const config = data.publicConfig;
    data.publicConfig = { ...config, flags: [...((config.flags as unknown[]) ?? []), { key: "chat-message-edit", value: "on", type: "FEATURE_FLAG", payload: { maxAgeMinutes: 15 } }] };
    try {
      await s.refresh();
      await s.waitFor(edit("Hello from the desktop"));
      await waitFor("the hour-old answer to lose its Edit", async () => ((await s.find(edit("Yes, see you at eight."))) ? undefined : true));
    } finally {
      data.publicConfig = config;
      await s.refresh();
      await s.waitFor(edit("Yes, see you at eight."));
    }
  });

  test("when the channel never answers, the send goes again over REST with the same client id after 10 s", async () => {
    const s = session!;
    control("POST chat/send-mode", { mode: "never" });
    try {
      const mark = lane.service.journal.mark();
      await send(s, "Are you still there?");
      await s.waitFor(row("Are you still there?", "pending"));
      const post = await waitFor("the send over REST", async () =>
        lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/messages" })[0], 20_000);
      const frame = sentFrames().find((f) => f.type === "message.send" && f.data.body?.text === "Are you still there?");
      assert.equal(JSON.parse(post.body.toString("utf8")).clientId, frame?.data.clientId);
      await s.waitFor(row("Are you still there?", "sent"));
      assert.equal(storedTexts("Are you still there?"), 1);
    } finally {
      control("POST chat/send-mode", { mode: "event" });
    }
  });

  test("a message from the other member shows in the open conversation and is acknowledged", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    const { seqs } = control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: "Yes! Running late." }) as { seqs: Record<string, number> };
    await s.waitFor(row("Yes! Running late."));
    const ackPath = `/api/v1/me/events/evt-${MEMBER.profileId}-${seqs[MEMBER.profileId]}/ack`;
    await waitFor("the acknowledgement", async () => lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: ackPath })[0]);
  });

  test("an event pushed before the one it follows is filled from the event log, and the cursor is stored", async () => {
    const s = session!;
    // Everything earlier applied and stored first, so the hole below is the only one.
    await waitFor("the page to catch up", async () => ((await storedCursor(s)) === logEnd() ? true : undefined));
    const mark = lane.service.journal.mark();
    const hidden = control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: "(only in the log)", live: false }) as { seqs: Record<string, number> };
    const shown = control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: "Pushed live" }) as { seqs: Record<string, number> };
    const missing = hidden.seqs[MEMBER.profileId];
    await s.waitFor(row("(only in the log)"));
    await s.waitFor(row("Pushed live"));
    const asked = lane.service.journal.entries({ sinceSeq: mark, method: "GET", path: "/api/v1/me/events" });
    assert.ok(asked.some((e) => e.query === `after=${missing - 1}`), `asked: ${asked.map((e) => e.query)}`);
    // Read receipts add events of their own: the cursor reaches the end of the log.
    let seen: (number | undefined)[] = [];
    const cursor = await waitFor("the stored cursor", async () => {
      const stored = await storedCursor(s);
      seen = [stored, logEnd()];
      return stored !== undefined && stored === logEnd() ? stored : undefined;
    }).catch((error) => assert.fail(`${error}: stored, log end ${seen}`));
    assert.ok(cursor >= shown.seqs[MEMBER.profileId]);
    lastCursor = cursor;
  });

  test("a message while the window is not in front becomes one desktop notification", async () => {
    const s = session!;
    const front = await lane.display.windowInFront();
    try {
      await waitFor("the program to lose the focus", async () => ((await s.execute<boolean>("return document.hasFocus()")) ? undefined : true));
      const before = notices!.calls.length;
      control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text: "Look outside!" });
      await s.waitFor(row("Look outside!"));
      const call = await waitFor("the notification", async () => notices!.calls[before]);
      assert.deepEqual([call.summary, call.body, call.app_icon], ["Alex", "Look outside!", "tovix"]);
      await new Promise((resolve) => setTimeout(resolve, 500));
      assert.equal(notices!.calls.length, before + 1);
    } finally {
      await front.close();
    }
  });

  test("\"We just hooked up\" opens the encounter history with the conversation's person chosen", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.click("//a[normalize-space(.)='We just hooked up']");
    await s.click(button("Start tracking"));
    const who = "//select[@aria-label='Who']";
    await waitFor("the person to be chosen", async () =>
      (await s.execute<string>("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue?.value ?? ''", [who])) === CONVERSATION ? true : undefined);
    await s.click("//form[@aria-label='Log an encounter']//label[normalize-space(.)='Condom']/input");
    await s.click(button("Log encounter"));
    const logged = await waitFor("the encounter", async () => self(lane.service.control.state.data).encounters[MEMBER.profileId]?.[0]);
    assert.deepEqual({ profileId: logged.profileId, displayName: logged.displayName, conversationId: logged.conversationId, tags: logged.tags },
      { profileId: ALEX, displayName: "Alex", conversationId: CONVERSATION, tags: ["condom"] });
    await s.waitFor("//li[@data-encounter][.//*[@data-tags='condom']]");
  });

  test("a long chat opens at its newest message, follows new ones unless scrolled up, and shows the GIF picker in the window", async () => {
    const s = session!;
    // Where an element is against the window and the message list's visible part.
    const placeOf = (xpath: string) => s.execute<{ top: number; bottom: number; boxTop: number; boxBottom: number; window: number } | null>(
      `const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;
       const box = document.querySelector(".conversation-scroll");
       if (!e || !box) return null;
       const r = e.getBoundingClientRect(), b = box.getBoundingClientRect();
       return { top: r.top, bottom: r.bottom, boxTop: b.top, boxBottom: b.bottom, window: innerHeight };`, [xpath]);
    const shown = (p: NonNullable<Awaited<ReturnType<typeof placeOf>>>, inList: boolean) =>
      p.top >= 0 && p.bottom <= p.window && (!inList || (p.top >= p.boxTop - 1 && p.bottom <= p.boxBottom + 1));
    const inView = async (what: string, xpath: string, inList = true) => {
      let last: unknown;
      await waitFor(`${what} in view`, async () => {
        const p = (last = await placeOf(xpath));
        return p && shown(p, inList) ? true : undefined;
      }).catch((error) => assert.fail(`${error}: ${JSON.stringify(last)}`));
    };
    const listTop = () => s.execute<number>("return document.querySelector('.conversation-scroll').scrollTop");

    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(LONG_CHAT)}]`);
    await s.waitFor(row(`Long chat line ${LONG_HISTORY}`));
    await inView("the newest message", row(`Long chat line ${LONG_HISTORY}`));
    // The list is longer than the window: its first page starts out of sight.
    const oldest = await placeOf(row(`Long chat line ${LONG_HISTORY - 19}`));
    assert.ok(oldest && !shown(oldest, true), `the chat does not overflow: ${JSON.stringify(oldest)}`);
    await inView("the composer", COMPOSER, false);

    await send(s, "Following along");
    await s.waitFor(row("Following along"));
    await inView("the message just sent", row("Following along"));
    control("POST chat/deliver", { from: SAM, to: MEMBER.profileId, text: "A reply from Sam" });
    await s.waitFor(row("A reply from Sam"));
    await inView("the reply over the real-time channel", row("A reply from Sam"));

    // Reading older messages: a new one does not move the view.
    await s.execute("const box = document.querySelector('.conversation-scroll'); box.scrollTop = 0; box.dispatchEvent(new Event('scroll'));");
    control("POST chat/deliver", { from: SAM, to: MEMBER.profileId, text: "While you read up" });
    await s.waitFor(row("While you read up"));
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await listTop(), 0);
    const unread = await placeOf(row("While you read up"));
    assert.ok(unread && !shown(unread, true), `the view followed while scrolled up: ${JSON.stringify(unread)}`);

    // Back at the end, the GIF picker opens above the composer, inside the window.
    await s.execute("const box = document.querySelector('.conversation-scroll'); box.scrollTop = box.scrollHeight;");
    await s.click(button("GIF"));
    await s.waitFor("//*[contains(@class, 'gif-picker')]");
    await inView("the GIF picker", "//*[contains(@class, 'gif-picker')]", false);
    await inView("the composer under the picker", COMPOSER, false);
    await inView("the newest message above the picker", row("While you read up"));
    await s.screenshot(path.join(artifactsDir, "chat-long-gif-picker.png"));
  });

  test("the notification switches: no preview says only that a message came, and messages off stay silent after a restart", async () => {
    const toggle = (label: string) => `//input[@role='switch'][@aria-label=${xpathText(label)}]`;
    const checked = (s: Session, xpath: string) =>
      s.execute<boolean>("const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue; return e ? e.checked : null", [xpath]);
    const bodyOf = (entry: { body: Buffer }) => JSON.parse(entry.body.toString("utf8"));
    async function switchOff(s: Session, label: string, kind: string): Promise<void> {
      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.click(`//a[normalize-space(.)='Notifications']`);
      await s.waitFor("//h1[normalize-space(.)='Notifications']");
      const mark = lane.service.journal.mark();
      await s.click(toggle(label));
      const patch = await waitFor(`the ${kind} change`, async () =>
        lane.service.journal.entries({ sinceSeq: mark, method: "PATCH", path: "/api/v1/me/settings" }).find((e) => bodyOf(e).push?.[kind] !== undefined));
      assert.deepEqual(bodyOf(patch), { push: { [kind]: false } });
    }
    // A message from Alex while the program is in the background; answers what the desktop was asked to show.
    async function deliverInBackground(s: Session, text: string): Promise<NotificationDaemon["calls"]> {
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
      const front = await lane.display.windowInFront();
      try {
        await waitFor("the program to lose the focus", async () => ((await s.execute<boolean>("return document.hasFocus()")) ? undefined : true));
        const before = notices!.calls.length;
        control("POST chat/deliver", { from: ALEX, to: MEMBER.profileId, text });
        await s.waitFor(row(text));
        await new Promise((resolve) => setTimeout(resolve, 1_000));
        return notices!.calls.slice(before);
      } finally {
        await front.close();
      }
    }

    let s = session!;
    await switchOff(s, "Show message previews", "messagePreview");
    const quiet = await deliverInBackground(s, "The code is 4417");
    assert.deepEqual(quiet.map((c) => [c.summary, c.body]), [["Alex", "Sent you a message"]]);

    await switchOff(s, "Message notifications", "messages");
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    session = s = await startPastSetUp(lane);
    await s.waitFor(MAIN_NAV);
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(`//a[normalize-space(.)='Notifications']`);
    await waitFor("the saved switch", async () => ((await checked(s, toggle("Message notifications"))) === false ? true : undefined));
    assert.equal(await checked(s, toggle("Show message previews")), false);
    assert.deepEqual(await deliverInBackground(s, "Anyone home?"), []);
  });

  test("a text written while the connection is gone waits, saved, and is sent once the connection is back", async () => {
    const s = session!;
    const text = "On my way, the train is late";
    const saved = "Saved. It'll be sent as soon as you're back online.";
    const queued = (): Promise<{ message_id: string; payload_json: string }[]> => s.invoke<{ message_id: string; payload_json: string }[]>("plugin:sql|select", {
      db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT message_id, payload_json FROM outbox_messages", values: [],
    }).then(({ value, error }) => {
      assert.equal(error, undefined, `reading the page's outbox failed: ${JSON.stringify(error)}`);
      return value ?? [];
    });
    // Opened once while the service is there, the conversation is kept on this machine.
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await s.waitFor(row("Yes, see you at eight."));
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.waitFor(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
    await lane.service.goAway();
    try {
      // Opening the conversation asks the service for its messages, and so the page finds it cannot connect.
      await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
      await s.waitFor(row("Yes, see you at eight."));
      await s.waitFor("//*[@data-testid='offline-pill']");
      await send(s, text);
      await s.waitFor(`${row(text, "pending")}[.//*[@role='status'][normalize-space(.)=${xpathText(saved)}]]`);
      const rows = await queued();
      assert.equal(rows.length, 1);
      const localId = rows[0].message_id;
      assert.match(localId, /^local:\d{13}:0\.\d+$/);
      assert.equal(JSON.parse(rows[0].payload_json).clientId, localId.replaceAll(/[^A-Za-z0-9_-]/g, "-"));
      await s.screenshot(path.join(artifactsDir, "chat-offline-pending.png"));
    } finally {
      await lane.service.comeBack();
    }
    const mark = lane.service.journal.mark();
    // The page probes the service every 15 s while it reads offline, then flushes what waited.
    await s.waitFor(row(text, "sent"), 60_000);
    assert.equal(storedTexts(text), 1);
    const posted = lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/messages" }).map((e) => JSON.parse(e.body.toString("utf8")) as { clientId?: string });
    const framed = sentFrames().filter((f) => f.type === "message.send" && f.data.body?.text === text).map((f) => f.data);
    assert.match([...posted, ...framed][0]?.clientId ?? "", /^local-\d{13}-0-\d+$/);
    // The service's echo may show before the flush has taken the local copy away.
    await waitFor("the saved copy to go", async () => ((await s.find(`//*[normalize-space(.)=${xpathText(saved)}]`)) ? undefined : true));
    assert.deepEqual(await queued(), []);
    await s.screenshot(path.join(artifactsDir, "chat-offline-sent.png"));
  });

  test("after a restart with the service down, the inbox and the conversation come from the local store", async () => {
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    lane.service.control.script("GET /api/v1/conversations", { status: 503, body: { code: "unavailable", title: "Down" } }, 1000);
    lane.service.ws.control("POST ws/behaviour", { closeAfterHandshake: true });
    try {
      session = await startPastSetUp(lane);
      const s = session;
      await s.waitFor(MAIN_NAV);
      // The page opens the member's database as it starts.
      const cursor = await waitFor("the page's database", () => storedCursor(s).catch(() => undefined));
      assert.ok(cursor !== undefined && cursor >= lastCursor && cursor <= logEnd(), `the cursor did not survive the restart: ${cursor}`);
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.waitFor(`//a[@data-conversation=${xpathText(CONVERSATION)}][.//*[normalize-space(.)='Alex']]`);
      await s.click(`//a[@data-conversation=${xpathText(CONVERSATION)}]`);
      await s.waitFor(row("Hello from the desktop"));
      const { value } = await s.invoke<{ message_id: string }[]>("plugin:sql|select", {
        db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, query: "SELECT message_id FROM messages WHERE body_json LIKE $1", values: ["%Hello from the desktop%"],
      });
      assert.equal(value?.length, 1);
      await s.screenshot(path.join(artifactsDir, "chat-offline.png"));
    } finally {
      lane.service.ws.control("POST ws/behaviour", {});
    }
  });
  test("a partner's picture and an album cover once seen show from their local copies while the media host is down", async () => {
    const s = session!;
    lane.service.control.clearScripts();
    const previewPath = `/images/thumb/320x320/${ALBUM_COVER}`;
    const picturePath = `/images/thumb/320x320/${JORDAN_PICTURE}`;
    const lake = createAlbum(albumsData(lane.service.control.state.data), JORDAN, "Lake");
    lake.shares[MEMBER.profileId] = { expiration: "ONE_DAY", sharedAt: Date.now() };
    control("POST chat/conversation", {
      members: [MEMBER.profileId, JORDAN],
      messages: [
        { from: JORDAN, text: "Pictures from the lake", sentAt: Date.now() - 120_000 },
        { from: JORDAN, type: "Album", body: { albumId: lake.id, name: "Lake", expirationType: "ONE_DAY", previewUrl: `${lane.service.origin}${previewPath}?sig=1` }, sentAt: Date.now() - 60_000 },
      ],
    });
    const cover = `//section[contains(@class,'conversation')]//div[@data-album-id='${lake.id}']//img[@class='message-album-cover']`;
    const avatar = "//header[contains(@class,'conversation-header')]//img[@class='conversation-avatar']";
    const openChat = () => waitFor("the album conversation", async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.click(`//a[@data-conversation=${xpathText(ALBUM_CHAT)}]`);
      return s.waitForText("Pictures from the lake", 5_000).catch(() => undefined);
    }, 60_000);
    // The picture an img shows once it decoded.
    const decoded = (xpath: string) => waitFor(`${xpath} from its local copy`, async () => {
      const image = await s.execute<{ src: string; width: number } | null>(
        `const img = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
         return img ? { src: img.src, width: img.complete ? img.naturalWidth : 0 } : null;`, [xpath]);
      return image && image.src.startsWith("qvmedia://localhost/l") && image.width > 0 ? image : undefined;
    }, 30_000);

    // First sight, with the service up: the copies are made.
    await s.refresh();
    await openChat();
    await decoded(cover);
    await decoded(avatar);
    await waitFor("the copies' rows", async () => {
      const { value } = await s.invoke<{ n: number }[]>("plugin:sql|select", {
        db: `sqlite:chat-${MEMBER.profileId}.sqlite3`, values: [JORDAN_PICTURE, String(lake.id)],
        query: "SELECT (SELECT count(*) FROM avatars WHERE media_hash = $1) + (SELECT count(*) FROM albums WHERE album_id = $2 AND preview_cover_file IS NOT NULL) AS n",
      });
      return value?.[0]?.n === 2 ? true : undefined;
    });

    // The media host stops answering; a new page run has nothing in memory.
    for (const hostPath of [previewPath, picturePath]) lane.service.control.script(`GET ${hostPath}`, { status: 503, body: "down" }, 100);
    const mark = lane.service.journal.mark();
    try {
      await s.refresh();
      await openChat();
      const shownCover = await decoded(cover);
      const shownAvatar = await decoded(avatar);
      assert.notEqual(shownCover.src, shownAvatar.src);
      await s.screenshot(path.join(artifactsDir, "chat-pictures-local.png"));
      // The list of shared albums shows the same cover, and the expiry the share came with.
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.click("//a[normalize-space(.)='Shared Albums']");
      const entry = `//a[@href='/chat/albums/${lake.id}']`;
      assert.equal((await decoded(`${entry}//img[@class='album-cover']`)).src, shownCover.src);
      await s.waitFor(`${entry}//span[@data-expiry='ONE_DAY'][normalize-space(.)='Expiry: 1 day']`);
      await s.screenshot(path.join(artifactsDir, "chat-shared-albums-local.png"));
      const served = [previewPath, picturePath].flatMap((hostPath) => lane.service.journal.entries({ sinceSeq: mark, path: hostPath }))
        .filter((e) => e.status === 200);
      assert.deepEqual(served, [], "nothing came from the media host");
    } finally {
      lane.service.control.clearScripts();
    }
  });
});
