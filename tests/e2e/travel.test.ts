// Travel plans in the real program against the fake service: a trip is
// refused without a place or with its end before its start, then added with
// a place found by search, changed, and deleted, each as the service keeps
// it and as the member sees it.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { profiles } from "../fake-service/routes/profiles.ts";
import { MAIN_NAV, artifactsDir, button, endLane, link, needsProgram, signedInSession, startLane, xpathText, type Lane, type Session } from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };

describe("travel plans in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const plans = () => (profiles(lane.service.control.state.data).own[MEMBER.profileId]?.travelPlans ?? []) as Record<string, unknown>[];
  const bodyOf = (entry: { body: Buffer }) => JSON.parse(entry.body.toString("utf8"));

  // Date fields take their value as the browser's date picker would set it.
  const setDate = (s: Session, label: string, value: string) => s.execute(`
    const input = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[1]);
    input.dispatchEvent(new Event('input', { bubbles: true }));`, [`//label[normalize-space(.)=${xpathText(label)}]/following-sibling::input`, value]);

  before(async () => {
    lane = await startLane("travel");
    lane.service.control.seed({ profiles: { own: { [MEMBER.profileId]: { displayName: "Pat" } }, cards: { [MEMBER.profileId]: { displayName: "Pat" } } } });
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "travel"));

  test("a trip is checked, added with a searched place, changed and deleted", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(link("Travel Plans"), { until: "//h1[normalize-space(.)='Travel Plans']" });
    await s.waitForText("No travel plans yet.");
    await s.click(button("Add a travel plan"));
    const form = (title: string) => `//form[@aria-label=${xpathText(title)}]`;
    await s.waitFor(form("New travel plan"));

    await s.click(`${form("New travel plan")}//button[normalize-space(.)='Save']`);
    await s.waitForText("Choose a place for the trip.");
    await s.type(`${form("New travel plan")}//input[@aria-label='Search for a place']`, "Berlin");
    await s.click(button("Berlin, Germany"));
    await s.waitFor(`${form("New travel plan")}//p[@data-place][normalize-space(.)='Berlin, Mitte']`);
    await setDate(s, "From", "2031-05-10");
    await setDate(s, "Until", "2031-05-08");
    await s.click(`${form("New travel plan")}//button[normalize-space(.)='Save']`);
    await s.waitForText("The trip can't end before it starts.");
    assert.equal(lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/me/travel-plans" }).length, 0, "a refused trip was sent");

    await setDate(s, "Until", "2031-05-14");
    await s.type(`${form("New travel plan")}//textarea`, "Trade fair ");
    await s.click(`${form("New travel plan")}//button[normalize-space(.)='Save']`);
    const row = "//li[@data-plan='1']";
    await s.waitFor(`${row}[contains(., 'Berlin, Mitte')][contains(., 'On your profile')][contains(., 'Trade fair')]`);
    const created = bodyOf(lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/me/travel-plans" })[0]);
    assert.match(created.geohash, /^u33[0-9b-hjkmnp-z]{9}$/);
    assert.deepEqual({ ...created, geohash: undefined }, { geohash: undefined, startsAt: "2031-05-10", endsAt: "2031-05-14", showOnProfile: true, notes: "Trade fair" });
    assert.deepEqual(plans(), [{ id: "1", ...created }]);

    await s.click(`${row}//button[normalize-space(.)='Edit']`, { until: form("Edit travel plan") });
    await s.type(`${form("Edit travel plan")}//textarea`, "Trade fair, then the lakes");
    await s.click(`${form("Edit travel plan")}//label[normalize-space(.)='Show on my profile']/input`);
    await s.click(`${form("Edit travel plan")}//button[normalize-space(.)='Save']`);
    await s.waitFor(`${row}[contains(., 'Not on your profile')][contains(., 'then the lakes')]`);
    const changed = lane.service.journal.entries({ sinceSeq: mark, method: "PUT", path: "/api/v1/me/travel-plans/1" })[0];
    assert.deepEqual(bodyOf(changed), { ...created, showOnProfile: false, notes: "Trade fair, then the lakes" });
    assert.deepEqual(plans().map((p) => [p.id, p.showOnProfile, p.notes, p.startsAt]), [["1", false, "Trade fair, then the lakes", "2031-05-10"]]);
    await s.screenshot(path.join(artifactsDir, "travel-plans.png"));

    await s.click(`${row}//button[normalize-space(.)='Delete']`);
    await s.click(`${row}//*[@role='alertdialog']//button[normalize-space(.)='Delete']`);
    await s.waitForText("No travel plans yet.");
    assert.equal(lane.service.journal.entries({ sinceSeq: mark, method: "DELETE", path: "/api/v1/me/travel-plans/1" }).length, 1);
    assert.deepEqual(plans(), []);
  });
});
