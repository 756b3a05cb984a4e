import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Display, Home, Program, SessionBus, artifactsDir, needsProgram, waitFor } from "./harness.js";

describe("the program's window", needsProgram, () => {
  let display: Display;
  let bus: SessionBus;
  const homes: Home[] = [];

  before(async () => {
    display = await Display.start();
    bus = await SessionBus.start();
  });
  after(async () => {
    await bus?.stop();
    await display?.stop();
    for (const home of homes) await home.remove();
  });

  test("opens its window with the embedded page", async () => {
    const home = new Home();
    homes.push(home);
    // What an earlier run left staged is gone once the window is up.
    const staged = path.join(home.root, "cache", "com.tovix", "staged-media");
    mkdirSync(staged, { recursive: true });
    writeFileSync(path.join(staged, "leftover.bin"), "x");
    const program = Program.start({ ...home.env(display), DBUS_SESSION_BUS_ADDRESS: bus.address });
    try {
      const [id] = await waitFor("the Tovix window", async () => {
        assert.ok(!program.exited, `the program exited early:\n${program.log}`);
        const ids = await display.windowsNamed("Tovix");
        return ids.length ? ids : undefined;
      });
      assert.ok(!existsSync(staged), "the staged-media folder is still there");
      assert.doesNotMatch(program.log, /could not clear staged media/);
      const info = await display.windowInfo(id);
      assert.match(info, /Map State: IsViewable/);
      assert.match(info, /Width: 1000\b/);
      assert.match(info, /Height: 800\b/);
      // Give the page a moment to paint before the picture is taken.
      await new Promise((resolve) => setTimeout(resolve, 1_500));
      await display.screenshot(path.join(artifactsDir, "window.png"));
      assert.ok(!program.exited, `the program exited:\n${program.log}`);
    } finally {
      await program.stop();
    }
  });
});
