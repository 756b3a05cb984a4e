// A member's road through the account screens, in the real program against
// the fake service: sign up, sign out and in, a restart that keeps the
// session, a second saved account, sign-out, and a ban.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { headerValue } from "../fake-service/index.ts";
import {
  MAIN_NAV, artifactsDir, button, field, link, needsProgram, startLane, startProgram, stopLane, waitFor, withoutSwitches, type Lane, type Session,
} from "./harness.js";

const NEW_MEMBER = { email: "new.member@example.test", password: "Sunny-Day-42" };
// The fake service's own account.
const SECOND_MEMBER = { email: "user@example.test", password: "secret", profileId: "101" };

describe("the account screens in the real program", needsProgram, () => {
  let lane: Lane;
  let session: Session | undefined;
  let newMemberId = "";

  // A program started by the same driver: same home, same session keyring.
  async function startSession(): Promise<Session> {
    session = await startProgram(lane);
    return session;
  }

  // Ends the running program and starts it again; the first one is gone.
  async function restartProgram(): Promise<Session> {
    const before = await lane.driver.programs();
    assert.equal(before.length, 1, `programs running: ${before}`);
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    const next = await startSession();
    const after = await lane.driver.programs();
    assert.equal(after.length, 1);
    assert.notEqual(after[0], before[0]);
    return next;
  }

  async function signedInProfile(s: Session): Promise<string | null> {
    // The signed-in profile id (text), or null.
    const { value, error } = await s.invoke<string | null>("auth_state");
    assert.equal(error, undefined, `auth_state failed: ${JSON.stringify(error)}`);
    if (value === null || value === undefined) return null;
    // Text, so that ids beyond 2^53 keep every digit.
    assert.equal(typeof value, "string");
    return value;
  }

  // The account switcher's rows: a bold title and a muted hint.
  const row = (title: string) => `//button[.//strong[normalize-space(.)=${JSON.stringify(title)}]]`;

  async function openSettings(s: Session): Promise<void> {
    await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
    await s.waitFor(row("Add account"));
  }

  async function signIn(s: Session, email: string, password: string, { expectSignedIn = true } = {}): Promise<void> {
    await s.type(field("Email"), email);
    await s.type(field("Password"), password);
    await s.click(button("Sign In"));
    if (expectSignedIn) await s.waitFor(MAIN_NAV);
  }

  async function logOut(s: Session): Promise<void> {
    await openSettings(s);
    await s.click(button("Log Out"));
    await s.click(`//*[@role='alertdialog']/button[normalize-space(.)='Log Out']`);
    await s.waitForText("Use your Tovix email and password.");
  }

  before(async () => {
    lane = await startLane("accounts");
    const s = await startSession();
    // Set-up was walked through once; the account screens come next.
    await s.waitForText("Let's get you set up");
    await s.execute("localStorage.setItem('qv-onboarding-complete', 'true')");
    await s.refresh();
  });

  after(async () => {
    await session?.screenshot(path.join(artifactsDir, "accounts-last.png")).catch(() => undefined);
    await stopLane(lane, session);
  });

  test("a newcomer signs up from the keyboard and lands signed in", async () => {
    const s = session!;
    await s.waitForText("Use your Tovix email and password.");
    await s.click(link("Sign up"));
    const [window] = await waitFor("the Tovix window", async () => {
      const ids = await lane.display.windowsNamed("Tovix");
      return ids.length ? ids : undefined;
    });
    // Key presses as a keyboard gives them, not values set from script.
    await s.click(field("Email"));
    await lane.display.typeInto(window, [{ text: NEW_MEMBER.email }, { key: "Tab" }, { text: NEW_MEMBER.password }, { key: "Return" }]);
    await s.waitForText("Just a few more details and your account is ready.");
    await s.click(field("Month"));
    await lane.display.typeInto(window, [{ text: "06" }, { key: "Tab" }, { text: "15" }, { key: "Tab" }, { text: "1990" }]);
    // xdotool is done once the X server has the keys; the page takes them a moment later.
    const typedDate = () => s.execute<string[]>("return ['Month', 'Day', 'Year'].map((l) => document.querySelector(`input[aria-label=${l}]`).value)");
    await waitFor("the typed date in its fields", async () => ((await typedDate()).join("/") === "06/15/1990" ? true : undefined)).catch(() => undefined);
    assert.deepEqual(await typedDate(), ["06", "15", "1990"]);
    await s.screenshot(path.join(artifactsDir, "accounts-sign-up-details.png"));
    await s.click(button("Create account"));
    await s.waitFor(MAIN_NAV);

    const registered = lane.service.journal.last({ path: "/api/v1/auth/register" });
    assert.ok(registered, "the program never called the registration endpoint");
    const body = JSON.parse(registered.body.toString("utf8"));
    assert.equal(body.email, NEW_MEMBER.email);
    assert.equal(body.birthday, "1990-06-15");
    // The service learns which release of the program is talking to it.
    const { value: version } = await s.invoke<string>("plugin:app|version");
    assert.match(version ?? "", /^[0-9]+\.[0-9]+\.[0-9]+/);
    const release = version!.split("-")[0].split("+")[0];
    assert.match(headerValue(registered, "user-agent") ?? "", new RegExp(`^tovix1/${release.replaceAll(".", "\\.")};[0-9]+;`));
    newMemberId = (await signedInProfile(s)) ?? "";
    assert.match(newMemberId, /^[0-9]+$/);
    await s.screenshot(path.join(artifactsDir, "accounts-signed-up.png"));
  });

  test("signs out and back in with the new account", async () => {
    const s = session!;
    await logOut(s);
    assert.equal(await signedInProfile(s), null);
    await signIn(s, NEW_MEMBER.email, NEW_MEMBER.password);
    assert.equal(await signedInProfile(s), newMemberId);
  });

  test("is still signed in after the program starts again", async () => {
    const s = await restartProgram();
    await s.waitFor(MAIN_NAV);
    assert.equal(await signedInProfile(s), newMemberId);
    await openSettings(s);
    await s.waitForText(NEW_MEMBER.email);
  });

  test("adds a second account, switches back and forth between the saved accounts", async () => {
    const s = session!;
    await openSettings(s);
    await s.click(row("Add account"));
    await s.waitForText("Sign in with the account you want to add.");
    await signIn(s, SECOND_MEMBER.email, SECOND_MEMBER.password);
    assert.equal(await signedInProfile(s), SECOND_MEMBER.profileId);

    const saved = await s.invoke<{ profileId: string }[]>("list_saved_accounts");
    assert.deepEqual(saved.value?.map((a) => String(a.profileId)).sort(), [newMemberId, SECOND_MEMBER.profileId].sort());

    for (const target of [newMemberId, SECOND_MEMBER.profileId]) {
      await openSettings(s);
      await s.click(row(`Profile ${target}`));
      await waitFor(`profile ${target} to be signed in`, async () => ((await signedInProfile(s)) === target ? true : undefined));
      await s.waitFor(`//div[@data-current='true']//strong[normalize-space(.)='Profile ${target}']`);
    }
  });

  test("without the profile-switcher switch settings list no saved accounts to switch to and offer no new one, but still log out", async () => {
    const s = session!;
    await withoutSwitches(lane, s, async () => {
      await s.click(`${MAIN_NAV}//*[@aria-label='Settings']`);
      await s.waitFor(button("Log Out"));
      // The switches saved at the last start show first; the service's answer then takes the switcher away.
      await waitFor("settings without Add account", async () => ((await s.find(row("Add account"))) ? undefined : true));
      assert.equal(await s.find(row(`Profile ${newMemberId}`)), undefined);
      assert.equal(await s.find("//div[@data-current='true']"), undefined);
      await s.execute("document.evaluate(arguments[0], document, null, 9, null).singleNodeValue.scrollIntoView()", [button("Log Out")]);
      await s.screenshot(path.join(artifactsDir, "accounts-no-switcher.png"));
    });
    // Switched on again, the switcher comes back.
    await s.refresh();
    await openSettings(s);
  });

  test("signs out to the sign-in screen", async () => {
    const s = session!;
    await logOut(s);
    assert.equal(await signedInProfile(s), null);
    await s.waitFor(button("Sign In"));
  });

  test("a banned account gets the account status screen with the ban's explanation, also after a restart", async () => {
    lane.service.control.script("POST /api/v1/auth/login", {
      status: 403,
      headers: { "content-type": "application/problem+json" },
      body: {
        code: "account_banned",
        title: "This account is banned",
        ban: { reason: "profile", subReason: "hateSpeech", automated: true, profileId: SECOND_MEMBER.profileId },
      },
    });
    let s = session!;
    await signIn(s, SECOND_MEMBER.email, SECOND_MEMBER.password, { expectSignedIn: false });
    for (let round = 0; round < 2; round++) {
      await s.waitForText("Account Banned");
      const text = await s.text();
      assert.match(text, /Tovix has banned this account\. You can't sign in until the ban is lifted\./);
      assert.match(text, /Ban reason/);
      assert.match(text, /Hate speech/);
      assert.match(text, /We have used automated measures in making this decision\./);
      await s.waitFor(button("Appeal Ban"));
      await s.screenshot(path.join(artifactsDir, `accounts-banned-${round}.png`));
      // Closed on the ban screen and started again without a session.
      if (round === 0) s = await restartProgram();
    }
    assert.equal(await signedInProfile(s), null);
  });
});
