// The member's settings in the real program against the fake service: a
// privacy switch saved at the service, a device behaviour, and the
// sexual-health records, all still there after a restart; the answer about
// personalised ads; then the e-mail change and the account deletion with
// the bodies the service expects.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { member } from "../fake-service/routes/member.ts";
import { self } from "../fake-service/routes/self.ts";
import {
  MAIN_NAV, artifactsDir, button, endLane, field, link, needsProgram, restartProgram, signedInSession, startLane, waitFor, xpathText, type Lane, type Session,
} from "./harness.js";

const MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };
const toggle = (label: string) => `//input[@role='switch'][@aria-label=${xpathText(label)}]`;

describe("settings in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  const data = () => self(lane.service.control.state.data);
  const bodyOf = (entry: { body: Buffer }) => JSON.parse(entry.body.toString("utf8"));

  async function openSection(s: Session, name: string): Promise<void> {
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(link(name));
    await s.waitFor(`//h1[normalize-space(.)=${xpathText(name)}]`);
  }

  const checked = (s: Session, xpath: string) =>
    s.execute<boolean>("const e = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue; return e ? e.checked : null", [xpath]);

  async function restart(): Promise<Session> {
    session = await restartProgram(lane, session);
    return session;
  }

  before(async () => {
    lane = await startLane("settings");
    lane.service.control.seed({ profiles: { own: {}, cards: { [MEMBER.profileId]: { displayName: "Pat" } } } });
    session = await signedInSession(lane, MEMBER);
  });

  after(() => endLane(lane, session, "settings"));

  test("a privacy switch, a behaviour and the sexual-health records survive a restart", async () => {
    let s = session!;
    const mark = lane.service.journal.mark();
    await openSection(s, "Privacy");
    await s.click(toggle("Hide me from Explore"));
    const patch = await waitFor("the settings change", async () =>
      lane.service.journal.entries({ sinceSeq: mark, method: "PATCH", path: "/api/v1/me/settings" }).find((e) => bodyOf(e).privacy?.hideFromExplore !== undefined));
    assert.deepEqual(bodyOf(patch), { privacy: { hideFromExplore: true } });

    await openSection(s, "Behavior");
    await s.click(toggle("Ask before blocking someone"));

    await openSection(s, "Sexual Health");
    await s.click(button("Start tracking"));
    await s.click(button("Log today's dose"));
    await s.waitFor("//*[@data-protection='building']");
    await s.waitFor(button("Already logged"));
    await s.click("//button[@role='tab'][normalize-space(.)='Appointments']");
    await s.type("//input[@aria-label='Title']", "Clinic check-up");
    await s.click(button("Add an appointment"));
    await s.waitFor("//ul[@aria-label='Appointments']//strong[normalize-space(.)='Clinic check-up']");
    await s.click("//button[@role='tab'][normalize-space(.)='Tests']");
    await s.click(button("Add a test"));
    await s.waitFor("//ul[@aria-label='Tests']//strong[normalize-space(.)='Full panel']");
    assert.equal(data().doses[MEMBER.profileId]?.length, 1);

    s = await restart();
    await openSection(s, "Privacy");
    await waitFor("the saved privacy switch", async () => ((await checked(s, toggle("Hide me from Explore"))) === true ? true : undefined));
    await openSection(s, "Behavior");
    assert.equal(await checked(s, toggle("Ask before blocking someone")), false);
    await openSection(s, "Sexual Health");
    await s.waitFor("//*[@data-protection='building']");
    await s.waitFor("//li[@data-dose-role='daily']");
    await s.click("//button[@role='tab'][normalize-space(.)='Appointments']");
    await s.waitFor("//ul[@aria-label='Appointments']//strong[normalize-space(.)='Clinic check-up']");
    await s.click("//button[@role='tab'][normalize-space(.)='Tests']");
    await s.waitFor("//ul[@aria-label='Tests']//strong[normalize-space(.)='Full panel']");
    await s.screenshot(path.join(artifactsDir, "settings-health.png"));
  });

  test("the \"Personalised ads\" switch sends the answer to the service and shows it on reopening and after a restart", async () => {
    let s = session!;
    const ADS = toggle("Personalised ads");
    const adsPatches = (since: number) => lane.service.journal.entries({ sinceSeq: since, method: "PATCH", path: "/api/v1/me/settings" })
      .filter((e) => bodyOf(e).ads !== undefined).map(bodyOf);
    let mark = lane.service.journal.mark();
    await openSection(s, "Privacy");
    await waitFor("the switch to read the service's answer", async () => ((await s.find(`${ADS}[not(@disabled)]`)) ? true : undefined));
    assert.equal(await checked(s, ADS), false);
    await s.click(ADS);
    await waitFor("the answer at the service", async () => (adsPatches(mark).length ? true : undefined));
    assert.deepEqual(adsPatches(mark), [{ ads: { personalized: true } }]);
    assert.deepEqual(member(lane.service.control.state.data).settings[MEMBER.profileId]?.ads, { personalized: true });

    await openSection(s, "Behavior");
    await openSection(s, "Privacy");
    assert.equal(await checked(s, ADS), true);
    await s.screenshot(path.join(artifactsDir, "settings-ads.png"));

    s = await restart();
    mark = lane.service.journal.mark();
    await openSection(s, "Privacy");
    await waitFor("the stored answer", async () => ((await checked(s, ADS)) === true ? true : undefined));
    await s.click(ADS);
    await waitFor("the answer taken back", async () => (adsPatches(mark).length ? true : undefined));
    assert.deepEqual(adsPatches(mark), [{ ads: { personalized: false } }]);
    await openSection(s, "Behavior");
    await openSection(s, "Privacy");
    assert.equal(await checked(s, ADS), false);
  });

  test("the developer screen shows the map's introduction again, and answering it there saves nothing", async () => {
    const s = session!;
    const setDeveloperMode = (on: boolean) => s.execute(
      "const prefs = JSON.parse(localStorage.getItem('app_preferences') || '{}'); localStorage.setItem('app_preferences', JSON.stringify({ ...prefs, developerMode: arguments[0] }))", [on]);
    await setDeveloperMode(true);
    await s.refresh();
    try {
      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.click(link("Developer"));
      const mark = lane.service.journal.mark();
      await s.click(button("Map Onboarding"));
      const intro = "//section[@role='dialog'][@aria-label='The map']";
      await s.waitFor(intro);
      await s.screenshot(path.join(artifactsDir, "settings-developer-map-intro.png"));
      await s.click(`${intro}${button("Not now")}`);
      await waitFor("the introduction to close", async () => ((await s.find(intro)) ? undefined : true));
      assert.deepEqual(lane.service.journal.entries({ sinceSeq: mark, method: "PATCH", path: "/api/v1/me/settings" }), []);
    } finally {
      await setDeveloperMode(false);
      await s.refresh();
      await s.waitFor(MAIN_NAV);
    }
  });

  test("the e-mail change sends the new address with the password, then the mailed code", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await openSection(s, "Account");
    await s.waitForText(MEMBER.email);
    await s.click(button("Change e-mail address"));
    await s.type(field("New e-mail address"), "pat@example.test");
    await s.type(field("Current password"), MEMBER.password);
    await s.click(button("Send code"));
    const change = await waitFor("the change request", async () =>
      lane.service.journal.entries({ sinceSeq: mark, method: "POST", path: "/api/v1/me/email/change" })[0]);
    assert.deepEqual(bodyOf(change), { email: "pat@example.test", password: MEMBER.password });
    const { code } = await waitFor("the mailed code", async () => data().emailChanges[MEMBER.profileId]);
    await s.type(field("Code"), code);
    await s.click(button("Confirm"));
    await s.waitForText("Your e-mail address is now pat@example.test.");
    const confirm = lane.service.journal.entries({ sinceSeq: mark, method: "PUT", path: "/api/v1/me/email" })[0];
    assert.deepEqual(bodyOf(confirm), { code });
  });

  test("deleting the account with the mailed code signs the member out", async () => {
    const s = session!;
    const mark = lane.service.journal.mark();
    await openSection(s, "Account");
    await s.click(button("Delete my account"));
    await s.click(button("Send the code"));
    const code = await waitFor("the deletion code", async () => data().deletionCodes[MEMBER.profileId]);
    await s.type(field("Deletion code"), code);
    await s.click(button("Delete for good"));
    await s.waitFor(button("Sign In"));
    const removal = lane.service.journal.entries({ sinceSeq: mark, method: "DELETE", path: "/api/v1/me" })[0];
    assert.equal(removal.query, `code=${code}`);
    assert.deepEqual(data().deleted, [MEMBER.profileId]);
  });
});
