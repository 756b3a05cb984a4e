import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeService, type FakeService } from "../../../tests/fake-service/index.ts";
import { call } from "../../../tests/fake-service/test-client.ts";
import { createApi, type FetchRest } from "./api";
import { createChatApi } from "./chatApi";

// The conversation and message calls against the fake service over real
// HTTPS, signed in as one profile: what each sends, and what the service
// keeps of it.

let service: FakeService;
beforeAll(async () => { service = await startFakeService(); });
afterAll(async () => { await service.close(); });
beforeEach(() => {
  service.reset();
  service.control.seed({ profiles: { own: {}, cards: { [ME]: { displayName: "Me" }, [ROBIN]: { displayName: "Robin" }, [KAI]: { displayName: "Kai" } } } });
});

const ME = "101";
const ROBIN = "102";
const KAI = "103";

function signedIn(profileId: string): FetchRest {
  return async (path, options = {}) => {
    const { accessToken } = service.session(profileId);
    const body = options.body === undefined ? undefined : JSON.stringify(options.body);
    const outcome = await call(`${service.origin}${path}`, {
      caFile: service.caFile, method: options.method ?? "GET", body,
      headers: { authorization: `Bearer ${accessToken}`, ...(body === undefined ? {} : { "content-type": "application/json" }) },
    });
    const bytes = new Uint8Array(outcome.body ?? []);
    const text = new TextDecoder().decode(bytes);
    return { status: outcome.status ?? 0, bytes: () => bytes, text: () => text, json: () => JSON.parse(text) };
  };
}

const chatAs = (profileId: string) => createChatApi({ api: createApi(signedIn(profileId)), sendOverChannel: async () => { throw new Error("no channel in this test"); } });
const patches = () => service.journal.entries().filter((e) => e.method === "PATCH").map((e) => e.path);

describe("conversation switches", () => {
  it("pin, unpin, mute and unmute each send their own flag, and the inbox shows the result", async () => {
    const me = chatAs(ME);
    const { conversationId } = await me.sendText(ROBIN, "hi");
    const flags = async () => {
      const row = (await me.listConversations()).conversations.find((c) => c.id === conversationId);
      return { pinned: row?.pinned, muted: row?.muted };
    };
    await me.pinConversation(conversationId);
    await me.muteConversation(conversationId);
    expect(await flags()).toEqual({ pinned: true, muted: true });
    await me.unpinConversation(conversationId);
    expect(await flags()).toEqual({ pinned: false, muted: true });
    await me.unmuteConversation(conversationId);
    expect(await flags()).toEqual({ pinned: false, muted: false });
    expect(patches()).toEqual(Array(4).fill(`/api/v1/conversations/${encodeURIComponent(conversationId)}`));
  });

  it.each([
    ["pinConversation", "Failed to update pin state"],
    ["unpinConversation", "Failed to update pin state"],
    ["muteConversation", "Failed to update mute state"],
    ["unmuteConversation", "Failed to update mute state"],
  ] as const)("%s of a conversation the member is not in fails with its text", async (method, failure) => {
    await expect(chatAs(ME)[method](`${ROBIN}:${KAI}`)).rejects.toThrow(new RegExp(`^${failure}$`));
  });
});

describe("message history and translation", () => {
  it("a group's history says who has read it, and when", async () => {
    const me = chatAs(ME);
    const group = await me.createGroup("Hikers", [ROBIN, KAI]);
    const groupId = String(group?.id);
    await chatAs(ROBIN).acceptGroupInvite(groupId);
    const sent = await me.sendMessage({ to: { groupId }, type: "Text", body: { text: "hello all" }, replyTo: null });
    await chatAs(ROBIN).markRead(sent.conversationId, sent.id, true);
    const page = await me.listMessages(sent.conversationId);
    expect(page.readBy).toEqual([{ profileId: ROBIN, readAt: expect.any(Number) }]);
    expect(page.readBy[0].readAt).toBeGreaterThanOrEqual(sent.sentAt);
    // Nobody's read time for a direct chat nobody has read yet.
    const direct = await me.sendText(ROBIN, "hi");
    expect((await me.listMessages(direct.conversationId)).readBy).toEqual([]);
  });

  it("translates a message of someone else by id into the asked language", async () => {
    const theirs = await chatAs(ROBIN).sendText(ME, "Hallo, wie geht es dir?");
    const text = await chatAs(ME).translateChatMessage(theirs.id, "en");
    expect(text).not.toBe("");
    expect(text).toBe(text.trim());
    const asked = service.journal.entries().filter((e) => e.path.endsWith("/translation"));
    expect(asked.map((e) => [e.method, e.path])).toEqual([["POST", `/api/v1/messages/${theirs.id}/translation`]]);
    // A message the member cannot see fails with the call's own text.
    await expect(chatAs(KAI).translateChatMessage(theirs.id, "en")).rejects.toThrow(/^Translation failed\.$/);
  });
});
