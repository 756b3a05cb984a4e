// Group management in the real program against the fake service: a group
// made from a chat contact, another member invited, slow mode set, and the
// composer telling the member about it; then the saved phrases kept at the
// service and put into the composer.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chat } from "../fake-service/routes/chat-data.ts";
import { chatControl } from "../fake-service/routes/chat.ts";
import {
  MAIN_NAV, artifactsDir, button, endLane, field, needsProgram, signedInSession, startLane, startPastSetUp, waitFor, xpathText, type Lane, type Session,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const ALEX = "9007199254740993101";
const ROBIN = "9007199254740993102";
const COMPOSER = "//textarea[@aria-label='Message']";

describe("groups in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let groupId = "";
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
    groupId = Object.keys(chat(lane.service.control.state.data).groups)[0];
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
});
