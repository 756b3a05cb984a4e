// Group management in the real program against the fake service: a group
// made from a chat contact, another member invited, slow mode set, and the
// composer telling the member about it; then the saved phrases kept at the
// service and put into the composer; a group's history with the service's
// own messages (group events, an announcement, a shared profile) and who
// has seen the member's last message.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { addGroup, chat, sendMessage } from "../fake-service/routes/chat-data.ts";
import { chatControl } from "../fake-service/routes/chat.ts";
import {
  MAIN_NAV, artifactsDir, button, endLane, field, needsProgram, signedInSession, startLane, startPastSetUp, waitFor, withoutSwitches, xpathText, type Lane, type Session,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const ROBIN = "9007199254740993102";
const JO = "9007199254740993103";
const COMPOSER = "//textarea[@aria-label='Message']";

describe("groups in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let groupId = "";
  let bookClub = "";
  const bodyOf = (entry: { body: Buffer }) => JSON.parse(entry.body.toString("utf8"));
  const control = (action: string, body: Record<string, unknown> = {}) => chatControl(lane.service.control.state, lane.service.ws, action, body);

  before(async () => {
    lane = await startLane("groups");
    lane.service.control.seed({
      profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" }, [ALEX]: { displayName: "Alex" }, [ROBIN]: { displayName: "Robin" } } },
    });
    for (const other of [ALEX, ROBIN]) {
      control("POST chat/conversation", { members: [MEMBER.profileId, other], messages: [{ from: other, text: "Hey", sentAt: Date.now() - 60_000 }] });
    }
    // A group whose history holds what the service writes itself, and the member's last message.
    const store = chat(lane.service.control.state.data);
    const minutesAgo = (n: number) => Date.now() - n * 60_000;
    const group = addGroup(store, "Book club", [
      { profileId: ALEX, role: "OWNER" }, { profileId: MEMBER.profileId, role: "MEMBER" }, { profileId: ROBIN, role: "MEMBER" },
    ], minutesAgo(60));
    bookClub = group.id;
    const say = (from: string, type: string, body: Record<string, unknown>, at: number) => sendMessage(store, from, { to: { groupId: bookClub }, type, body }, at);
    say(ALEX, "GroupEvent", { event: "created", actorId: ALEX, name: "Book club" }, minutesAgo(60));
    say(ALEX, "GroupEvent", { event: "invited", actorId: ALEX, profileIds: [MEMBER.profileId, ROBIN] }, minutesAgo(59));
    say(ALEX, "Announcement", { title: "Meeting moved", content: "We meet on Thursday this week." }, minutesAgo(50));
    say(ROBIN, "ProfileLink", { profileId: JO, firstName: "Jo", text: "Jo wants to join us", imageHash: null }, minutesAgo(40));
    say(ALEX, "GroupEvent", { event: "role", actorId: ALEX, profileIds: [ROBIN], role: "ADMIN" }, minutesAgo(30));
    say(MEMBER.profileId, "Text", { text: "Chapter three done!" }, minutesAgo(20));
    // Alex read past the member's message, Robin stopped before it.
    const conversation = store.conversations[`group:${bookClub}`];
    conversation.readAt[ALEX] = minutesAgo(10);
    conversation.readAt[ROBIN] = minutesAgo(25);

    session = await signedInSession(lane, MEMBER);
    const s = session;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.waitFor(`//a[@data-conversation=${xpathText(`${MEMBER.profileId}:${ROBIN}`)}]`);
  });

  after(() => endLane(lane, session, "groups"));

  test("a group is created with a contact, another is invited, and slow mode shows in the composer", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(button("New group"));
    await s.type(field("Group name"), "Friday crew");
    await s.click("//fieldset[@aria-label='Members']//label[normalize-space(.)='Alex']/input");
    await s.click(button("Create group"));
    const created = await waitFor("the new group", async () => lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/groups" })[0]);
    assert.deepEqual(bodyOf(created), { name: "Friday crew", profileIds: [ALEX] });
    groupId = Object.values(chat(lane.service.control.state.data).groups).find((g) => g.name === "Friday crew")!.id;
    await waitFor("the group's conversation", async () => ((await s.url()).endsWith(`/chat/group%3A${groupId}`) ? true : undefined));

    await s.click(button("Group info"));
    await s.click("//fieldset[@aria-label='Invite']//label[normalize-space(.)='Robin']/input");
    await s.click(button("Send invites"));
    const invite = await waitFor("the invite", async () =>
      lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: `/api/v1/groups/${groupId}/members` })[0]);
    assert.deepEqual(bodyOf(invite), { profileIds: [ROBIN] });
    await s.waitFor(`//li[@data-member=${xpathText(ROBIN)}][@data-status='INVITED']`);

    await s.click("//select[@aria-label='Slow mode']/option[@value='30']");
    const slow = await waitFor("the slow mode", async () =>
      lane.service.journal.entries({ sinceSeq: mark, method: "PATCH", path: `/api/v1/groups/${groupId}` })[0]);
    assert.deepEqual(bodyOf(slow), { slowModeSeconds: 30 });
    await s.waitForText("Slow mode is on: one message every 0:30.");
    await s.screenshot(path.join(artifactsDir, "groups-slow-mode.png"));
  });

  test("saved phrases are kept at the service and go into the composer", async () => {
    const s = session!;
    await s.click(button("Saved phrases"));
    await s.click(button("Edit saved phrases"));
    await s.type("//textarea[@aria-label='Edit saved phrases']", "On my way\uE007  On my way \uE007\uE007Running late");
    await s.click("//div[@aria-label='Edit saved phrases']//button[normalize-space(.)='Save']");
    await s.click(button("Running late"));
    const texts = (chat(lane.service.control.state.data).phrases[MEMBER.profileId] ?? []).map((p) => p.text);
    assert.deepEqual(texts, ["On my way", "Running late"]);
    assert.equal(await s.execute("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.value", [COMPOSER]), "Running late");
  });

  test("a group's history shows the service's messages as event lines and cards, and who has seen the member's last message", async () => {
    const s = session!;
    const thread = "//ol[@aria-label='Messages']";
    const eventLine = (text: string) => `${thread}/li[contains(@class,'event')]//span[@class='message-event'][normalize-space(.)=${xpathText(text)}]`;
    const card = (kind: string) => `${thread}/li//div[@class='message-card'][@data-kind=${xpathText(kind)}]`;
    const lastOwn = `${thread}/li[contains(@class,'own')][.//span[@class='message-text'][normalize-space(.)='Chapter three done!']]`;
    await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
    await s.click(`//a[@data-conversation=${xpathText(`group:${bookClub}`)}]`);
    await s.waitFor("//h1[normalize-space(.)='Book club']");

    await s.waitFor(eventLine("Alex created the group “Book club”"));
    await s.waitFor(eventLine("Alex invited you and Robin"));
    await s.waitFor(eventLine("Alex made Robin Admin"));
    await s.waitFor(`${card("announcement")}[strong[normalize-space(.)='Meeting moved']][span[normalize-space(.)='We meet on Thursday this week.']]`);
    await s.waitFor(`${card("profile-link")}[strong[normalize-space(.)='Jo']][span[normalize-space(.)='Jo wants to join us']]//a[@href=${xpathText(`/profile/${JO}`)}][normalize-space(.)='View profile']`);
    // Nothing the service wrote falls back to the bare message type.
    const bare = await s.execute<number>(
      "return document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength",
      [`${thread}/li//*[normalize-space(.)='Message']`]);
    assert.equal(bare, 0);

    // Alex read past the member's message; Robin did not get that far.
    const meta = `${lastOwn}//span[@class='message-meta']`;
    await s.waitFor(`${meta}[contains(., 'Seen by Alex')]`);
    const seen = await s.execute<string>("return document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.textContent", [meta]);
    assert.doesNotMatch(seen, /Robin/);
    await s.screenshot(path.join(artifactsDir, "groups-service-messages.png"));
  });

  test("without the group-chats switch the inbox offers no new group", async () => {
    const s = session!;
    await withoutSwitches(lane, s, async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Inbox']`);
      await s.waitFor(`//a[@data-conversation=${xpathText(`group:${bookClub}`)}]`);
      // The switches saved at the last start show first; the service's answer then takes the button away.
      await waitFor("the inbox without New group", async () => ((await s.find(button("New group"))) ? undefined : true));
      assert.ok(await s.find("//a[normalize-space(.)='Shared Albums']"));
    });
  });
});
