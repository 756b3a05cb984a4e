// Updated terms in the real program against the fake service: a member whose
// accepted terms are behind the service's current version is asked to accept
// them, and a second saved account is asked about its own record, not the
// first member's.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { initialAccountsData } from "../fake-service/routes/accounts.js";
import { initialData } from "../fake-service/state.js";
import { MAIN_NAV, artifactsDir, button, field, needsProgram, startLane, startPastSetUp, stopLane, waitFor, type Lane, type Session } from "./harness.js";

const FIRST = { email: "user@example.test", password: "secret", profileId: "101" };
const SECOND = { email: "second@example.test", password: "Second-Pass-7", profileId: "102" };

const LEGAL_SHEET = "//*[@role='dialog'][.//h1[normalize-space(.)='Updated Terms']]";
const row = (title: string) => `//button[.//strong[normalize-space(.)=${JSON.stringify(title)}]]`;

describe("updated terms in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;

  const acceptedBodies = () =>
    lane.service.journal
      .entries()
      .filter((e) => e.method === "PUT" && e.path === "/api/v1/me/legal")
      .map((e) => JSON.parse(e.body.toString("utf8")));

  async function signIn(s: Session, who: { email: string; password: string }): Promise<void> {
    await s.type(field("Email"), who.email);
    await s.type(field("Password"), who.password);
    await s.click(button("Sign In"));
  }

  async function acceptTerms(s: Session, accepted: string): Promise<void> {
    await s.waitFor(LEGAL_SHEET);
    const text = await s.text();
    assert.match(text, /Terms of Service/);
    assert.match(text, new RegExp(`Accepted: ${accepted}`));
    assert.doesNotMatch(text, /Privacy Policy/);
    await s.click(`${LEGAL_SHEET}//button[normalize-space(.)='Accept']`);
    await waitFor("the terms sheet to close", async () => ((await s.find(LEGAL_SHEET)) === undefined ? true : undefined));
    await s.waitFor(MAIN_NAV);
  }

  before(async () => {
    lane = await startLane("legal");
    const accounts = initialAccountsData();
    accounts.users[SECOND.email] = { password: SECOND.password, profileId: SECOND.profileId, confirmed: true };
    lane.service.control.seed({
      publicConfig: { ...initialData().publicConfig, legal: { termsVersion: "7", privacyVersion: "3" } },
      accounts,
      legal: {
        accepted: {
          [FIRST.profileId]: { termsVersion: "6", privacyVersion: "3", consents: [] },
          [SECOND.profileId]: { termsVersion: "5", privacyVersion: "3", consents: [] },
        },
      },
    });
    session = await startPastSetUp(lane);
  });

  after(async () => {
    await session?.screenshot(path.join(artifactsDir, "legal-last.png")).catch(() => undefined);
    await stopLane(lane, session);
  });

  test("a member behind on the terms accepts them and goes on", async () => {
    const s = session!;
    await s.waitForText("Use your Tovix email and password.");
    await signIn(s, FIRST);
    await acceptTerms(s, "6");
    await s.screenshot(path.join(artifactsDir, "legal-accepted.png"));
    assert.deepEqual(acceptedBodies(), [{ termsVersion: "7" }]);
  });

  test("a second saved account is asked about its own record, and the first is not asked again", async () => {
    const s = session!;
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(row("Add account"));
    await s.waitForText("Sign in with the account you want to add.");
    await signIn(s, SECOND);
    await acceptTerms(s, "5");
    assert.deepEqual(acceptedBodies(), [{ termsVersion: "7" }, { termsVersion: "7" }]);

    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.click(row(`Profile ${FIRST.profileId}`));
    await s.waitFor(`//div[@data-current='true']//strong[normalize-space(.)='Profile ${FIRST.profileId}']`);
    // The guard shows the sheet instead of the screens: Browse means no sheet.
    await s.click(`${MAIN_NAV}//*[@aria-label='Browse']`);
    await s.waitFor("//h1[normalize-space(.)='Browse']");
    assert.equal(await s.find(LEGAL_SHEET), undefined);
    assert.equal(acceptedBodies().length, 2);
  });
});
