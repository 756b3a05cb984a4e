import { describe, expect, it } from "vitest";
import { ApiProblem } from "../lib/errors";
import { createApi } from "./api";
import { activityRange, createChatApi, waitText } from "./chatApi";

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
