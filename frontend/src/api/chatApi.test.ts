import { describe, expect, it } from "vitest";
import { ApiProblem } from "../lib/errors";
import { createApi } from "./api";
import { activityRange, createChatApi, waitText } from "./chatApi";
import { createMediaApi } from "./mediaApi";
import { createChatService } from "../app/chatService";

type Chat = ReturnType<typeof createChatApi>;

const stored = { id: "7000000000000000001", conversationId: "101:102", senderId: "101", type: "Text", body: { text: "hi" }, sentAt: 1 };

// The route function over a recorded service: answers by "METHOD path".
function service(answers: Record<string, { status: number; body?: unknown }> = {}) {
  const calls: { method: string; path: string; body: unknown }[] = [];
  const api = createApi(async (path, options) => {
    const method = options?.method ?? "GET";
    calls.push({ method, path, body: options?.body });
    const answer = answers[`${method} ${path.split("?")[0]}`] ?? { status: 200, body: stored };
    const text = answer.body === undefined ? "" : JSON.stringify(answer.body);
    return { status: answer.status, headers: [], text: () => text, json: () => JSON.parse(text), bytes: () => new Uint8Array() } as never;
  });
  return { api, calls };
}

describe("sendMessage", () => {
  it("goes over REST with the same client id when the channel fails; a channel refusal is final", async () => {
    const { api, calls } = service();
    const sent: unknown[] = [];
    const chat = createChatApi({ api, sendOverChannel: async (_t, data) => { sent.push(data); throw new Error("WebSocket command timed out"); } });
    const message = await chat.sendText("102", "  hi  ", null, "local-123456");
    expect(message?.id).toBe(stored.id);
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["POST /api/v1/messages"]);
    expect((calls[0].body as { clientId: string }).clientId).toBe("local-123456");
    expect((sent[0] as { clientId: string }).clientId).toBe("local-123456");

    const refused = createChatApi({
      api, sendOverChannel: async () => { throw new ApiProblem(429, { code: "rate_limited", reason: "slow_mode", retryAfterSeconds: 75 }, "slow"); },
    });
    calls.length = 0;
    await expect(refused.sendMessage({ to: { groupId: "5" }, type: "Text", body: { text: "x" }, replyTo: null }))
      .rejects.toThrow("Slow mode is on. You can write again in 1:15.");
    expect(calls).toEqual([]);
    // The group stays locked locally: the next send fails before the channel.
    await expect(refused.sendMessage({ to: { groupId: "5" }, type: "Text", body: { text: "x" }, replyTo: null })).rejects.toThrow(/Slow mode is on/);
  });

  it.each([["", 400], [" ".repeat(5), 400], ["x".repeat(1001), 400]])("text %j is refused locally", async (text, status) => {
    const { api, calls } = service();
    const chat = createChatApi({ api, sendOverChannel: async () => stored });
    await expect(chat.sendText("102", text)).rejects.toMatchObject({ status, message: "Failed to send" });
    expect(calls).toEqual([]);
  });

  it("a photo requirement names its reason", async () => {
    const { api } = service();
    const chat = createChatApi({ api, sendOverChannel: async () => { throw new ApiProblem(403, { code: "profile_photo_required", reason: "face" }, "x"); } });
    await expect(chat.sendText("102", "hi")).rejects.toThrow(/only chats with profiles that show their face/);
  });
});

describe("chat endpoints", () => {
  it("refreshing no ids makes no call; reading an invite never calls the service", async () => {
    const { api, calls } = service();
    const chat = createChatApi({ api, sendOverChannel: async () => stored });
    expect(await chat.refreshMessages("101:102", [])).toEqual([]);
    await chat.markRead("invite:5", "1", true);
    expect(calls).toEqual([]);
  });

  it("an unsend refused by the daily limit says so", async () => {
    const { api } = service({ "DELETE /api/v1/messages/9": { status: 403, body: { code: "entitlement_limit" } } });
    const chat = createChatApi({ api, sendOverChannel: async () => stored });
    await expect(chat.unsendMessage("9")).rejects.toThrow("You've reached today's limit for unsending messages.");
  });
});

describe("the chat's album calls", () => {
  const broken = { status: 500, body: { code: "internal", title: "Broken" } };
  // Each call against a failing service: its request and the chat's own failure text.
  it.each([
    ["listAlbums", (c: Chat) => c.listAlbums(), "GET /api/v1/me/albums", undefined, "Failed to load albums"],
    ["createAlbum", (c: Chat) => c.createAlbum(" Beach "), "POST /api/v1/albums", { name: "Beach" }, "Failed to create album"],
    ["getAlbum", (c: Chat) => c.getAlbum(4), "GET /api/v1/albums/4", undefined, "Failed to load album details"],
    ["getAlbumContentPoster", (c: Chat) => c.getAlbumContentPoster(4, 41), "GET /api/v1/albums/4/items/41/poster", undefined, "Failed to load album details"],
    ["stopAlbumShare", (c: Chat) => c.stopAlbumShare(4, "102"), "DELETE /api/v1/albums/4/shares/102", undefined, "Failed to share album"],
    ["shareAlbumToGroup", (c: Chat) => c.shareAlbumToGroup("5", 4, "ONE_HOUR"), "PUT /api/v1/groups/5/albums/4", { expiration: "ONE_HOUR" }, "Failed to share album"],
    ["getMessage", (c: Chat) => c.getMessage("9"), "GET /api/v1/messages/9", undefined, "Failed to load message"],
  ])("%s", async (_name, call, route, body, failure) => {
    const [method, path] = route.split(" ");
    const { api, calls } = service({ [route]: broken });
    await expect(call(createChatApi({ api, sendOverChannel: async () => stored }))).rejects.toThrow(new RegExp(`^${failure}$`));
    expect(calls).toEqual([{ method, path, body }]);
  });

  it("shares the albums module's memory copy: a chat listing is cached, a chat-made album drops it", async () => {
    const { api, calls } = service({
      "GET /api/v1/me/albums": { status: 200, body: { items: [{ id: 1, name: "A" }] } },
      "POST /api/v1/albums": { status: 201, body: { id: 2 } },
      "GET /api/v1/albums/2": { status: 200, body: { name: "B", items: [] } },
    });
    const media = createMediaApi({ api });
    const chat = createChatApi({ api, sendOverChannel: async () => stored, albums: media.albumCache });
    let notified = 0;
    media.onAlbumsChanged(() => notified++);
    await media.getOwnAlbums();
    expect(await chat.listAlbums()).toEqual([{ id: 1, name: "A" }]);
    expect(await chat.createAlbum("B")).toEqual({ albumId: 2 });
    expect(notified).toBe(1);
    await chat.listAlbums();
    expect(await chat.getAlbum(2)).toEqual({ id: 2, name: "B", items: [] });
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(["GET /api/v1/me/albums", "POST /api/v1/albums", "GET /api/v1/me/albums", "GET /api/v1/albums/2"]);
  });

  it("a group album share waits for slow mode like a message, and an expiring one reloads the allowance", async () => {
    const slow = { status: 429, body: { code: "rate_limited", reason: "slow_mode", retryAfterSeconds: 30 } };
    const { api, calls } = service({ "PUT /api/v1/groups/5/albums/4": slow, "PUT /api/v1/groups/6/albums/4": { status: 204 } });
    let reloads = 0;
    const chat = createChatApi({
      api, sendOverChannel: async () => stored, expiringQuotaChanged: () => reloads++,
      groupRules: (id) => (id === "6" ? { slowModeSeconds: 60, myRole: "MEMBER" } : null),
    });
    await expect(chat.shareAlbumToGroup("5", 4, "ONCE")).rejects.toThrow("Slow mode is on. You can write again in 0:30.");
    await expect(chat.shareAlbumToGroup("5", 4)).rejects.toThrow(/Slow mode is on/);
    expect(calls).toHaveLength(1);
    expect(calls[0].body).toEqual({ expiration: "ONCE" });
    // A member's share in a slow group locks the group for its messages too.
    await chat.shareAlbumToGroup("6", 4);
    await expect(chat.sendText("102", "hi")).resolves.toBeTruthy();
    await expect(chat.sendMessage({ to: { groupId: "6" }, type: "Text", body: { text: "x" }, replyTo: null })).rejects.toThrow("Slow mode is on. You can write again in 1:00.");
    expect(reloads).toBe(1);
  });

  it("queued texts to a profile go through the length check; other messages go as they are", async () => {
    const { api, calls } = service();
    const sent: unknown[] = [];
    const chat = createChatApi({ api, sendOverChannel: async (_t, data) => { sent.push(data); return stored; } });
    const outbox = createChatService({} as never, chat, () => false);
    await outbox.sendMessage({ to: { profileId: "102" }, type: "Text", body: { text: " hi " }, replyTo: "7", clientId: "local-abcdefgh" });
    await expect(outbox.sendMessage({ to: { profileId: "102" }, type: "Text", body: { text: "x".repeat(1001) }, replyTo: null }))
      .rejects.toMatchObject({ status: 400, message: "Failed to send" });
    await outbox.sendMessage({ to: { groupId: "5" }, type: "Text", body: { text: " group " }, replyTo: null });
    expect(sent).toEqual([
      { to: { profileId: "102" }, type: "Text", body: { text: "hi" }, replyTo: "7", clientId: "local-abcdefgh" },
      expect.objectContaining({ to: { groupId: "5" }, body: { text: " group " } }),
    ]);
    expect(calls).toEqual([]);
  });
});

describe("texts and ranges", () => {
  it.each([[1, "0:01"], [59, "0:59"], [60, "1:00"], [75, "1:15"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"], [0.2, "0:01"]])(
    "wait %s s is %s", (seconds, text) => expect(waitText(seconds)).toBe(text));

  it.each([
    { from: "2026-03-02", to: "2026-03-04", range: [new Date(2026, 2, 2).getTime(), new Date(2026, 2, 5).getTime()] },
    { from: "2026-03-04", to: "2026-03-02", range: [new Date(2026, 2, 2).getTime(), new Date(2026, 2, 5).getTime()] },
    { from: "2026-02-30", to: "2026-03-02", range: [undefined, new Date(2026, 2, 3).getTime()] },
    { from: "2026-12-31", to: undefined, range: [new Date(2026, 11, 31).getTime(), undefined] },
  ])("activity $from .. $to", ({ from, to, range }) => {
    const { activeFrom, activeBefore } = activityRange(from, to);
    expect([activeFrom, activeBefore]).toEqual(range);
  });
});
