import { renderToStaticMarkup } from "react-dom/server";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../../data/chatRecords";
import { textMessage } from "../../testing/chatMessages";
import { eventText, isEventMessage, ServiceMessage, type ThreadContext } from "./ServiceMessage";

// Messages the service writes into a thread, as the conversation shows them.

vi.mock("../../state/pictures", () => ({
  pictureUrl: (hash: string | null, size: string) => (hash ? `qvmedia://localhost/picture/${size}/${hash}` : null),
}));

const english = (_key: string, text: string, values?: Record<string, unknown>) =>
  text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));
const names: Record<string, string> = { "102": "Robin", "103": "Kai", "104": "Lee" };
const ctx: ThreadContext = { t: english, language: "en-US", nameOf: (id) => names[id] ?? null, isOwn: (id) => id === "101" };
const message = (type: string, body: Record<string, unknown> | null, fields: Partial<ChatMessage> = {}) =>
  textMessage("m1", { type, body, senderId: "102", ...fields });
const render = (m: ChatMessage) => renderToStaticMarkup(<MemoryRouter><ServiceMessage message={m} ctx={ctx} /></MemoryRouter>);

describe("group events", () => {
  it.each([
    [{ event: "created", actorId: "102", name: "Hikers" }, "Robin created the group “Hikers”"],
    [{ event: "created", actorId: 101 }, "You created the group"],
    [{ event: "invited", actorId: "102", profileIds: ["103", 104] }, "Robin invited Kai and Lee"],
    [{ event: "joined", actorId: "103" }, "Kai joined the group"],
    [{ event: "joined", actorId: "102", profileIds: ["101", "103"] }, "You and Kai joined the group"],
    [{ event: "left", actorId: "104", profileIds: ["104"] }, "Lee left the group"],
    [{ event: "removed", actorId: "101", profileIds: ["103"] }, "You removed Kai"],
    [{ event: "renamed", actorId: "103", name: "Night hikers" }, "Kai renamed the group to “Night hikers”"],
    [{ event: "role", actorId: "102", profileIds: ["101"], role: "ADMIN" }, "Robin made you Admin"],
    [{ event: "slow_mode", actorId: "102", seconds: 300 }, "Robin turned on slow mode: one message every 5:00"],
    [{ event: "slow_mode", actorId: "102", seconds: 0 }, "Robin turned off slow mode"],
    // Someone the conversation has no name for, and an event the page does not know.
    [{ event: "invited", actorId: "999", profileIds: ["998"] }, "Someone invited Someone"],
    [{ event: "archived", actorId: "102" }, "The group was changed"],
  ])("%o", (body, text) => {
    const m = message("GroupEvent", body);
    expect(eventText(m, ctx)).toBe(text);
    expect(render(m)).toContain(`role="note"`);
  });
});

describe("Now session and profile network events", () => {
  it.each([
    ["RightNowEvent", { event: "removed" }, "Removed from the Now session"],
    ["RightNowEvent", { event: "started" }, "The Now session started"],
    ["RightNowEvent", { event: "cancelled" }, "The Now session was cancelled"],
    ["RightNowEvent", { event: "ended" }, "Robin left the Now session"],
    ["RightNowEvent", null, "Robin left the Now session"],
    ["ProfileLinkEvent", { text: "Robin and you are now friends" }, "Robin and you are now friends"],
    ["ProfileLinkEvent", {}, "Your friendship was updated"],
    ["ProfilePartnerEvent", null, "Your partnership was updated"],
    ["ProfileLinkRequest", {}, "Friendship request"],
    ["ProfilePartnerRequest", { text: "  " }, "Partner request"],
  ])("%s %o", (type, body, text) => {
    expect(eventText(message(type, body), ctx)).toBe(text);
  });

  it("an unsent event or a member's message is no event line", () => {
    expect(isEventMessage(message("GroupEvent", null, { unsent: true }))).toBe(false);
    expect(eventText(textMessage("m2"), ctx)).toBeNull();
    expect(render(message("RightNowEvent", null, { unsent: true }))).toBe("");
  });
});

describe("cards", () => {
  it("an answer to an issue report shows its title, kind, number, status and answer, with the way to the reports", () => {
    const html = render(message("IssueResponse", {
      issueId: 42, kind: "FEATURE", title: "Dark map", status: "IN_PROGRESS", response: "We are on it.",
    }, { senderId: "1" }));
    expect(html).toContain("Answer to your report");
    expect(html).toContain("Dark map");
    expect(html).toContain("Feature request · #42 · In progress");
    expect(html).toContain("We are on it.");
    expect(html).toContain(`href="/settings/issues"`);
    // A bug report with a status the page does not know leaves the status out.
    expect(render(message("IssueResponse", { issueId: "7", kind: "BUG", title: "Crash", status: "TRIAGED" }))).toContain("Bug · #7<");
  });

  it.each([
    [{ title: "New in Tovix", content: "Group chats are here." }, ["New in Tovix", "Group chats are here."]],
    [{ content: "Maintenance tonight." }, ["Announcement", "Maintenance tonight."]],
  ])("an announcement %o", (body, texts) => {
    const html = render(message("Announcement", body, { senderId: "1" }));
    for (const text of texts) expect(html).toContain(text);
  });

  it("a shared profile shows its picture, first name and note, and opens the profile", () => {
    const html = render(message("ProfileLink", { profileId: 104, imageHash: "abc", firstName: "Lee", text: "You two should meet" }));
    expect(html).toContain(`src="qvmedia://localhost/picture/75x75/abc"`);
    expect(html).toContain("<strong dir=\"auto\">Lee</strong>");
    expect(html).toContain("You two should meet");
    expect(html).toContain(`href="/profile/104"`);
    // As sent, with only the profile id: no picture, the type as its name.
    const bare = render(message("ProfileLink", { profileId: "104" }));
    expect(bare).not.toContain("<img");
    expect(bare).toContain("Profile");
  });
});
