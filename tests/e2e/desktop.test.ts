// What the page asks of the desktop, in the real program on a lane whose bus
// has no notification service: the program's permission policy answers the
// own page's location request, and notifications that the desktop cannot
// show cost one console line and never the crash overlay.
//
// Capture requests (microphone, camera, screen) are not asserted here: in a
// WebDriver session the engine answers them itself and never asks the
// program's handler, so a result here would prove nothing about the program.
// The native view tests drive a view outside automation and prove those
// decisions, and the policy's table test covers pages that are not the
// program's own (the main view no longer navigates to them).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { needsProgram, startLane, startPastSetUp, endLane, waitFor, type Lane, type Session } from "./harness.js";

// The error code of one position request: 1 is a refusal, 2 an allowed
// request without a location service (the lane's bus has none).
const POSITION_PROBE = `
  navigator.geolocation.getCurrentPosition(() => done(0), (error) => done(error.code), { timeout: 10000 });
`;

const SIGN_IN_TEXT = "Use your Tovix email and password.";

describe("the page's requests to the desktop", needsProgram, () => {
  let lane: Lane;
  let session: Session;
  const decisions = () => lane.driver.output.split("\n").filter((line) => line.startsWith("[permission] "));

  before(async () => {
    lane = await startLane("desktop");
    session = await startPastSetUp(lane);
  });

  after(() => endLane(lane, session, "desktop"));

  test("a notification the desktop cannot show is logged and covers nothing; a real fault still does", async () => {
    const s = session;
    await s.execute(`
      window.seenWarnings = [];
      const warn = console.warn.bind(console);
      console.warn = (...parts) => { window.seenWarnings.push(parts.map(String).join(' ')); warn(...parts); };
      new Notification('Hi', { body: 'x' });
    `);
    // The line comes from the handler of the call's own promise: the
    // rejection is handled, so it can no longer reach the overlay.
    const [line] = await waitFor("the console line", async () => {
      const seen = await s.execute<string[]>("return window.seenWarnings.filter((w) => w.startsWith('[notification]'))");
      return seen.length ? seen : undefined;
    });
    assert.match(line, /^\[notification\] could not show a desktop notification: failed to show notification: /);
    assert.equal(await s.execute("return document.getElementById('crash-overlay')"), null);

    await s.execute("Promise.reject(new Error('a real fault'))");
    const overlay = await waitFor("the crash overlay", async () => (await s.execute<string | null>("return document.getElementById('crash-overlay')?.innerText ?? null")) ?? undefined);
    assert.match(overlay, /Unhandled rejection: a real fault/);
    assert.doesNotMatch(overlay, /notification/);
    await s.refresh();
    // The new page, not the one being left: no overlay, and the sign-in screen drawn.
    await waitFor("the reloaded page", async () => ((await s.execute("return document.getElementById('crash-overlay')")) === null ? true : undefined));
    await s.waitForText(SIGN_IN_TEXT);
  });

  test("the program's policy, not the engine, gives the own page its location", async () => {
    const s = session;
    // The probe's callback dies with the page: ask only once the page has settled.
    await s.waitForText(SIGN_IN_TEXT);
    assert.notEqual(await s.executeAsync<number>(POSITION_PROBE), 1, "the own page was refused its location");
    // The line reaches the driver's log through a pipe, a moment after the page's answer.
    await waitFor("the program's decision in its log", async () =>
      decisions().some((line) => /^\[permission\] geolocation for tovix:\/\/localhost\/\S*: allowed$/.test(line)) ? true : undefined);
  });
});
