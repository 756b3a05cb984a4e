import { describe, expect, it } from "vitest";
import type { FakeRoute } from "../../src/testing/fakeNative";
import { baseRoutes, checkedPages, type PageUnderTest } from "./harness";

// The inbox and a conversation over the real chat stores (SQLite through the
// sql plugin): what a member does with a chat, replies, filters, invites and
// the per-chat read receipts.

const { open } = checkedPages();
const patient = { timeout: 15_000 };
// Each test starts the page and its databases, which takes a while beside the other suites.
const long = { timeout: 60_000 };

const person = (profileId: string, displayName: string) => ({ profileId, displayName });
const direct = (other: string, name: string, fields: Record<string, unknown> = {}) => ({
  id: `1001:${other}`, participants: [person("1001", "Me"), person(other, name)], lastActivityAt: 1_700_000_000_000,
  unreadCount: 0, lastMessage: { messageId: `m-${other}`, senderId: other, type: "Text", text: `Hello from ${name}` }, ...fields,
});
const inboxOf = (...items: unknown[]) => ({ status: 200, body: { items, total: items.length, nextCursor: null } });

function chatPage(routes: Record<string, FakeRoute | FakeRoute[]>, storage: Record<string, string> = {}) {
  return { sql: true, storage, fake: { authState: "1001", routes: { ...baseRoutes, ...routes } } };
}

const requests = async (t: PageUnderTest, method: string, path: string) =>
  (await t.calls()).filter((c) => c.cmd === "request" && (c.args as { method: string }).method === method
    && (c.args as { path: string }).path.split("?")[0] === `/api/v1${path}`);
const bodyOf = (call: { args: unknown }) =>
  JSON.parse(new TextDecoder().decode(new Uint8Array(((call.args as { body?: number[] }).body ?? []) as number[])));
/** How the service answers from now on, as it would after a change the page made. */
const serviceAnswers = (t: PageUnderTest, key: string, route: FakeRoute) => t.setRoutes({ [key]: route });
const serviceLists = (t: PageUnderTest, ...items: unknown[]) => serviceAnswers(t, "GET /conversations", inboxOf(...items));
const refused = { status: 400, body: { code: "bad_request", title: "Bad request" } };

describe("the inbox's row actions", () => {
  it("pins, mutes and deletes a chat once the service agreed, and shows each failure's text", long, async () => {
    const robin = direct("78", "Robin", { lastActivityAt: 1_700_000_100_000 });
    const t = await open("/chat", chatPage({
      "GET /conversations": inboxOf(direct("77", "Alex"), robin),
      "PATCH /conversations/1001%3A77": [refused, { status: 204 }, refused, { status: 204 }],
      "DELETE /conversations/1001%3A77": [refused, { status: 204 }],
    }));
    const { page } = t;
    const rows = page.getByRole("list", { name: "Conversations" }).locator(":scope > li");
    const actions = page.getByRole("group", { name: "Actions for Alex" });
    await expect.poll(() => rows.allTextContents(), patient).toEqual([expect.stringContaining("Robin"), expect.stringContaining("Alex")]);

    await actions.getByRole("button", { name: "Pin" }).click();
    await page.getByRole("status").getByText("Failed to update pin state").waitFor();
    expect(await page.getByLabel("Pinned").count()).toBe(0);
    await actions.getByRole("button", { name: "Pin" }).click();
    await actions.getByRole("button", { name: "Unpin" }).waitFor();
    await serviceLists(t, direct("77", "Alex", { pinned: true }), robin);
    // A pinned chat comes first.
    expect(await rows.first().getByLabel("Pinned").count()).toBe(1);
    expect(await rows.first().textContent()).toContain("Alex");

    await actions.getByRole("button", { name: "Mute" }).click();
    await page.getByRole("status").getByText("Failed to update mute state").waitFor();
    await actions.getByRole("button", { name: "Mute" }).click();
    await actions.getByRole("button", { name: "Unmute" }).waitFor();
    await serviceLists(t, direct("77", "Alex", { pinned: true, muted: true }), robin);
    expect((await requests(t, "PATCH", "/conversations/1001%3A77")).map(bodyOf))
      .toEqual([{ pinned: true }, { pinned: true }, { muted: true }, { muted: true }]);

    // Deleting asks first, unless the member chose not to be asked again.
    await actions.getByRole("button", { name: "Delete" }).click();
    const question = page.getByRole("alertdialog", { name: "Delete the chat with Alex?" });
    await question.getByRole("checkbox", { name: "Don't ask again" }).check();
    await question.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("status").getByText("Failed to delete conversation").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("chat_skip_delete_conversation_confirm"))).toBe("true");
    await actions.getByRole("button", { name: "Delete" }).click();
    await actions.waitFor({ state: "detached", ...patient });
    await serviceLists(t, robin);
    expect(await page.getByRole("alertdialog").count()).toBe(0);
    expect(await rows.allTextContents()).toEqual([expect.stringContaining("Robin")]);
    expect(await requests(t, "DELETE", "/conversations/1001%3A77")).toHaveLength(2);
  });
});

describe("the inbox's rows", () => {
  it("show no list marks and lay out the name over the preview, with the unread count at the row's end", long, async () => {
    const t = await open("/chat", chatPage({ "GET /conversations": inboxOf(direct("77", "Alex", { unreadCount: 3 })) }));
    const { page } = t;
    const row = page.locator("a.inbox-row");
    await row.waitFor(patient);
    expect(await page.getByRole("list", { name: "Conversations" }).locator(":scope > li").first().evaluate((li) => getComputedStyle(li).listStyleType)).toBe("none");
    const [link, name, preview, badge] = await Promise.all(
      [row, row.locator(".inbox-name"), row.locator(".inbox-preview"), row.getByLabel("3 unread")].map(async (l) => (await l.boundingBox())!),
    );
    expect(Math.abs(preview.x - name.x), "name and preview start together").toBeLessThanOrEqual(1);
    expect(preview.y, "the preview is below the name").toBeGreaterThanOrEqual(name.y + name.height - 1);
    expect(badge.x, "the count follows the text").toBeGreaterThan(Math.max(name.x + name.width, preview.x + preview.width));
    expect(link.x + link.width - (badge.x + badge.width), "the count sits at the row's end").toBeLessThanOrEqual(20);
  });
});

describe("replies", () => {
  const asked = { id: "7000000000000000011", conversationId: "1001:77", senderId: "77", sentAt: 1_700_000_000_000, type: "Text", body: { text: "Are you coming tonight?" } };
  const other = { ...asked, id: "7000000000000000012", sentAt: 1_700_000_001_000, body: { text: "Bring snacks" } };

  it("quotes the chosen message above the composer, sends its id and shows the quote in the sent message", long, async () => {
    const stored = { id: "7000000000000000013", conversationId: "1001:77", senderId: "1001", sentAt: 1_700_000_002_000, type: "Text", body: { text: "Yes!" }, replyTo: asked };
    const t = await open("/chat", chatPage({
      "GET /conversations": inboxOf(direct("77", "Alex")),
      "GET /conversations/1001%3A77/messages": { status: 200, body: { items: [asked, other], hasMore: false } },
      "POST /messages": { status: 200, body: stored },
    }));
    const { page } = t;
    await page.getByRole("link", { name: /Alex/ }).click();
    const messages = page.getByRole("list", { name: "Messages" });
    const message = (text: string) => messages.locator(":scope > li").filter({ hasText: text });
    await message("Bring snacks").getByRole("button", { name: "Reply" }).click();
    const replying = page.getByRole("group", { name: "Replying to Alex" });
    expect(await replying.textContent()).toContain("Bring snacks");
    // Cancelled: the next message is no reply.
    await replying.getByRole("button", { name: "Cancel reply" }).click();
    await replying.waitFor({ state: "detached" });

    await message("Are you coming tonight?").getByRole("button", { name: "Reply" }).click();
    expect(await replying.textContent()).toContain("Are you coming tonight?");
    await page.getByLabel("Message", { exact: true }).fill("Yes!");
    await page.getByRole("button", { name: "Send" }).click();
    await replying.waitFor({ state: "detached" });
    const sent = message("Yes!");
    await expect.poll(() => sent.getAttribute("data-state"), patient).toBe("sent");
    expect(await sent.getByRole("blockquote", { name: "Reply to Alex" }).textContent()).toContain("Are you coming tonight?");
    const posts = await requests(t, "POST", "/messages");
    expect(posts.map(bodyOf)).toEqual([expect.objectContaining({ type: "Text", body: { text: "Yes!" }, replyTo: asked.id })]);
  });
});

describe("inbox filters", () => {
  it("asks the service for the chosen chats, shows only its answer, and keeps the choice for the next start", long, async () => {
    const alex = direct("77", "Alex", { unreadCount: 2 });
    const t = await open("/chat", chatPage({
      "GET /conversations": inboxOf(alex, direct("78", "Robin")),
      "GET /conversations?unread=true&ageMin=21": inboxOf(alex),
    }));
    const { page } = t;
    const rows = page.getByRole("list", { name: "Conversations" }).locator(":scope > li");
    await expect.poll(() => rows.count(), patient).toBe(2);
    await page.getByRole("button", { name: "Filters" }).click();
    const sheet = page.getByRole("dialog", { name: "Chat filters" });
    await sheet.getByLabel("Unread").check();
    await sheet.getByLabel("Minimum age").fill("21");
    await sheet.getByRole("button", { name: "Apply" }).click();
    await expect.poll(() => rows.allTextContents(), patient).toEqual([expect.stringContaining("Alex")]);

    // After a restart the inbox asks for the stored choice (the sync's own walk takes the whole list).
    await page.reload();
    await expect.poll(async () => (await requests(t, "GET", "/conversations")).map((c) => (c.args as { path: string }).path), patient)
      .toContain("/api/v1/conversations?unread=true&ageMin=21");
    await expect.poll(() => rows.allTextContents(), patient).toEqual([expect.stringContaining("Alex")]);
    await page.getByRole("button", { name: /Filters/ }).click();
    expect(await sheet.getByLabel("Unread").isChecked()).toBe(true);
  });
});

describe("group invites", () => {
  const group = (id: string, name: string, myStatus: string) => ({
    id, conversationId: `group:${id}`, name, myStatus, myRole: "MEMBER", slowModeSeconds: 0,
    members: [{ profileId: "1001", displayName: "Me", status: myStatus, role: "MEMBER", invitedBy: "77" }, { profileId: "77", displayName: "Alex", status: "ACTIVE", role: "OWNER" }],
  });

  it("lists the invites in the inbox; joining opens the group, declining drops it, each failure with its text", long, async () => {
    const t = await open("/chat", chatPage({
      "GET /conversations": inboxOf(),
      "GET /me/group-invites": { status: 200, body: { items: [group("5", "Climbers", "INVITED"), group("6", "Runners", "INVITED")] } },
      "PUT /groups/5/membership": [refused, { status: 200, body: group("5", "Climbers", "ACTIVE") }],
      "GET /groups/5": { status: 200, body: group("5", "Climbers", "ACTIVE") },
      "DELETE /groups/6/members/1001": [refused, { status: 204 }],
    }));
    const { page } = t;
    const invites = page.getByRole("list", { name: "Group invites" });
    const climbers = page.getByRole("group", { name: "Invitation to Climbers" });
    await climbers.waitFor(patient);
    await climbers.getByRole("button", { name: "Join" }).click();
    await page.getByRole("status").getByText("Couldn't join the group.").waitFor();
    await climbers.getByRole("button", { name: "Join" }).click();
    await page.getByRole("heading", { name: "Climbers" }).waitFor(patient);
    await serviceAnswers(t, "GET /me/group-invites", { status: 200, body: { items: [group("6", "Runners", "INVITED")] } });
    expect(new URL(page.url()).pathname).toBe("/chat/group%3A5");
    await page.getByLabel("Message", { exact: true }).waitFor();

    await page.getByRole("link", { name: "Back to inbox" }).click();
    const runners = page.getByRole("group", { name: "Invitation to Runners" });
    await runners.getByRole("button", { name: "Decline" }).click();
    await page.getByRole("status").getByText("Couldn't update the group.").waitFor();
    await runners.getByRole("button", { name: "Decline" }).click();
    await serviceAnswers(t, "GET /me/group-invites", { status: 200, body: { items: [] } });
    await invites.waitFor({ state: "detached", ...patient });
    expect(await requests(t, "DELETE", "/groups/6/members/1001")).toHaveLength(2);
  });
});

describe("a chat's read receipts", () => {
  it("are switched on the conversation's screen, sent to the service, and followed when the chat is read again", long, async () => {
    const from77 = { id: "7000000000000000021", conversationId: "1001:77", senderId: "77", sentAt: 1_700_000_000_000, type: "Text", body: { text: "Seen this?" } };
    const t = await open("/chat", chatPage({
      "GET /conversations": inboxOf(direct("77", "Alex")),
      "GET /conversations/1001%3A77/messages": { status: 200, body: { items: [from77], hasMore: false } },
      "PUT /conversations/1001%3A77/read": { status: 204 },
      "PATCH /conversations/1001%3A77": { status: 204 },
    }));
    const { page } = t;
    const receipts = async () => (await requests(t, "PUT", "/conversations/1001%3A77/read")).map((c) => bodyOf(c).receipt);
    await page.getByRole("link", { name: /Alex/ }).click();
    await expect.poll(receipts, patient).toEqual([true]);
    await page.getByRole("button", { name: "Read receipts: On" }).click();
    await page.getByRole("button", { name: "Read receipts: Off" }).waitFor();
    await expect.poll(async () => (await requests(t, "PATCH", "/conversations/1001%3A77")).map(bodyOf), patient).toEqual([{ hideReadReceipts: true }]);

    await page.getByRole("link", { name: "Back to inbox" }).click();
    await page.getByRole("link", { name: /Alex/ }).click();
    await expect.poll(receipts, patient).toEqual([true, false]);
  });
});

/** A silent mono WAV of this many seconds, as a data URL the page may play. */
function silentWav(seconds: number): string {
  const rate = 8_000;
  const data = rate * seconds * 2;
  const wav = Buffer.alloc(44 + data);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + data, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(data, 40);
  return `data:audio/wav;base64,${wav.toString("base64")}`;
}

describe("voice messages", () => {
  const voice = (id: string, sentAt: number, body: Record<string, unknown>) =>
    ({ id, conversationId: "1001:77", senderId: "77", sentAt, type: "Audio", body: { mediaId: `a${id}`, contentType: "audio/wav", ...body } });

  it("show the recorded length where the file's own is far too short, else the file's, and play on from the start", long, async () => {
    const t = await open("/chat", chatPage({
      "GET /conversations": inboxOf(direct("77", "Alex")),
      "GET /conversations/1001%3A77/messages": { status: 200, body: { items: [
        // What a sliced recording looks like: its header names one second of eleven.
        voice("7000000000000000031", 1_700_000_000_000, { url: silentWav(1), length: 11_109 }),
        voice("7000000000000000032", 1_700_000_001_000, { url: silentWav(3) }),
      ], hasMore: false } },
    }));
    const { page } = t;
    await page.getByRole("link", { name: /Alex/ }).click();
    const players = page.getByRole("group", { name: "Voice message" });
    const time = (n: number) => players.nth(n).locator(".voice-time").textContent();
    await expect.poll(() => time(0), patient).toBe("0:00 / 0:11");
    await expect.poll(() => time(1), patient).toBe("0:00 / 0:03");
    await t.screenshot("chat-voice-messages");

    await players.nth(1).getByRole("button", { name: "Play" }).click();
    await expect.poll(() => time(1), patient).toBe("0:01 / 0:03");
    expect(Number(await players.nth(1).getByRole("slider", { name: "Playback position" }).inputValue())).toBeGreaterThan(0);
    await players.nth(1).getByRole("button", { name: "Pause" }).click();
    await players.nth(1).getByRole("button", { name: "Play" }).waitFor();
    // The short file plays to its end; the length stays the recorded one.
    await players.nth(0).getByRole("button", { name: "Play" }).click();
    await players.nth(0).getByRole("button", { name: "Pause" }).waitFor();
    await players.nth(0).getByRole("button", { name: "Play" }).waitFor(patient);
    expect(await time(0)).toBe("0:01 / 0:11");
  });
});
