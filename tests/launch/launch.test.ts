// The README's run commands, as scripts/test runs them: the demo (the test
// build's program) against the fake service in demo mode, started as
// scripts/run --demo starts it, and the release build opening its window.
// Screenshots go among the artifacts.
//
//   TOVIX_DEMO_BINARY, TOVIX_RELEASE_BINARY   the programs (build/test, build/release)
//   TOVIX_SERVICE_ORIGIN, SSL_CERT_FILE       the running demo service and its CA
//   TOVIX_DEMO_STATE                          its state file, with the sign-in scripts/run prints
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";

import {
  MAIN_NAV, Display, Home, Program, SessionBus, WebDriver, artifactsDir, button, drivenEnv, field, repoRoot, waitFor, type Session,
} from "../e2e/harness.ts";
import { DEMO_NEIGHBOURS } from "../fake-service/demo.ts";

const run = promisify(execFile);
const demoBinary = process.env.TOVIX_DEMO_BINARY ?? path.join(repoRoot, "build/test/tovix");
const releaseBinary = process.env.TOVIX_RELEASE_BINARY ?? path.join(repoRoot, "build/release/tovix");
const FIRST_SCREEN = "Let's get you set up";

// A picture of one colour everywhere is a window that painted nothing.
async function assertNotBlank(file: string): Promise<void> {
  const { stdout } = await run("identify", ["-format", "%[fx:standard_deviation]", file]);
  assert.ok(Number(stdout) > 0.001, `${path.basename(file)} is blank (standard deviation ${stdout})`);
}


// A screenshot of the page once the screen has caught up with it: the
// engine paints a moment after the text is in the page, so shots are taken
// until two in a row are the same and show more than one colour.
async function paintedShot(session: Session, name: string): Promise<void> {
  const shot = path.join(artifactsDir, name);
  let previous: Buffer | undefined;
  await waitFor(`${name} to show the page`, async () => {
    const current = await session.screenshot(shot);
    const settled = previous?.equals(current);
    previous = current;
    if (!settled) return undefined;
    await assertNotBlank(shot);
    return true;
  });
}

const needs = (binary: string) => ({ skip: !existsSync(binary) && `no program at ${binary}` });

describe("the demo", needs(demoBinary), () => {
  test("shows the page's first screen, and the sign-in scripts/run prints gets the member in", async () => {
    const origin = process.env.TOVIX_SERVICE_ORIGIN;
    const caFile = process.env.SSL_CERT_FILE;
    const stateFile = process.env.TOVIX_DEMO_STATE;
    assert.ok(origin && caFile && stateFile,
      "TOVIX_SERVICE_ORIGIN, SSL_CERT_FILE and TOVIX_DEMO_STATE name the running demo service (scripts/test starts it)");
    const { demoMember } = JSON.parse(readFileSync(stateFile, "utf8")) as { demoMember: { email: string; password: string } };
    const display = await Display.start();
    const bus = await SessionBus.start();
    const home = new Home();
    let driver: WebDriver | undefined;
    let session: Session | undefined;
    try {
      driver = await WebDriver.start(drivenEnv(home, display, bus, { origin, caFile }), path.join(artifactsDir, "demo-driver.log"));
      session = await driver.newSession({ binary: demoBinary, args: [] });
      await waitFor("the program's page", async () => ((await session!.url()).startsWith("tovix://localhost/") ? true : undefined));
      await session.waitForText(FIRST_SCREEN, 90_000);
      await paintedShot(session, "demo-first-screen.png");

      // Past the set-up, as a newcomer who walked through it.
      await session.execute("localStorage.setItem('qv-onboarding-complete', 'true')");
      await session.refresh();
      await session.waitFor(field("Email"));
      await paintedShot(session, "demo-sign-in.png");
      await session.type(field("Email"), demoMember.email);
      await session.type(field("Password"), demoMember.password);
      await session.click(button("Sign In"));
      await session.waitFor(MAIN_NAV);
      // The demo is populated: the nearest of the members around shows in Browse.
      await session.waitForText(DEMO_NEIGHBOURS[0].name);
      await paintedShot(session, "demo-signed-in.png");
    } finally {
      await session?.close().catch(() => undefined);
      await driver?.stop();
      await bus.stop();
      await display.stop();
      await home.remove();
    }
  });
});

describe("the release build", needs(releaseBinary), () => {
  test("opens its window with the embedded page", async () => {
    const display = await Display.start();
    // A bus of its own: without one the program starts a session bus that outlives it.
    const bus = await SessionBus.start();
    const home = new Home();
    const program = Program.start({ ...home.env(display), DBUS_SESSION_BUS_ADDRESS: bus.address }, releaseBinary);
    try {
      const [id] = await waitFor("the Tovix window", async () => {
        assert.ok(!program.exited, `the program exited early:\n${program.log}`);
        const ids = await display.windowsNamed("Tovix");
        return ids.length ? ids : undefined;
      }, 90_000);
      assert.match(await display.windowInfo(id), /Map State: IsViewable/);
      // The page paints a moment after the window maps.
      const shot = path.join(artifactsDir, "release-window.png");
      await waitFor("the page to paint", async () => {
        await display.screenshot(shot, id);
        await assertNotBlank(shot);
        return true;
      });
      assert.ok(!program.exited, `the program exited:\n${program.log}`);
    } finally {
      await program.stop();
      await bus.stop();
      await display.stop();
      await home.remove();
    }
  });
});
