// The program in its real engine, driven through WebKitWebDriver: it starts
// on its own page, renders the first screen, answers the page's commands and
// passes its own engine check.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { headerValue } from "../fake-service/index.ts";
import { artifactsDir, needsProgram, startLane, stopLane, waitFor, startProgram, type Lane, type Session } from "./harness.js";

describe("the program under WebKitWebDriver", needsProgram, () => {
  let lane: Lane;
  let session: Session;

  before(async () => {
    lane = await startLane("engine");
    session = await startProgram(lane);
  });

  after(async () => {
    await stopLane(lane, session);
  });

  test("starts on its own page and renders the first screen", async () => {
    const url = await waitFor("the first page", async () => {
      const value = await session.url();
      return value.startsWith("tovix:") ? value : undefined;
    });
    assert.match(url, /^tovix:\/\/localhost\/(index\.html)?$/);
    const state = await session.execute<unknown[]>(
      "return [document.body !== null, navigator.userAgent, window.isSecureContext, window.__QV_MEDIA_PROXY__]",
    );
    assert.deepEqual(state, [true, "Tovix/1.0.0", true, true]);
    // A first run opens on the set-up wizard.
    await session.waitForText("Let's get you set up");
    assert.equal(await session.execute("return document.getElementById('crash-overlay')"), null);
    // The document's file name is the router's start route.
    assert.equal(await session.url(), "tovix://localhost/");
  });

  test("chooses its language on a first run, loads the catalogue from its own assets and tells the service", async () => {
    const language = await waitFor("the stored language", async () => {
      const value = await session.execute<[string, string, string | null]>(
        "return [document.documentElement.lang, document.documentElement.dir, localStorage.getItem('i18nextLng')]",
      );
      return value[2] ? value : undefined;
    });
    assert.deepEqual(language, ["en-US", "ltr", "en-US"]);
    const system = await session.invoke("plugin:os|locale");
    assert.ok(system.error === undefined && (system.value === null || typeof system.value === "string"), JSON.stringify(system));
    const catalogue = await session.executeAsync<{ name?: string; error?: string }>(
      "fetch('/locales/en-US/translation.json').then((r) => r.json()).then((c) => done({ name: c.language_name }), (e) => done({ error: String(e) }));",
    );
    assert.deepEqual(catalogue, { name: "English (United States)" });
    // The engine's Intl, which dates, relative times and plurals are made with.
    const intl = await session.execute<string[]>(
      `return [new Intl.RelativeTimeFormat("en-US", { numeric: "auto" }).format(-1, "day"), new Intl.PluralRules("ar-SA").select(2),
        new Intl.DisplayNames(["en-US"], { type: "region" }).of("EG")]`,
    );
    assert.deepEqual(intl, ["yesterday", "two", "Egypt"]);
    const mark = lane.service.journal.mark();
    await session.invoke("registration_mode");
    const request = lane.service.journal.entries({ path: "/api/v1/config", sinceSeq: mark }).at(-1);
    assert.ok(request, "no request reached the service");
    assert.equal(headerValue(request, "accept-language"), "en-US");
  });

  test("answers commands from the page's bridge", async () => {
    assert.deepEqual(await session.invoke("runtime_context"), { value: { mode: "child", instanceLabel: "default" } });
    const version = await session.invoke<string>("webview_version");
    assert.match(String(version.value), /^2\.\d+\.\d+$/);
    // The service the program was pointed at is the one it reports.
    const config = await session.invoke<{ apiBase: string; outside?: Record<string, string> }>("get_server_config");
    assert.ok(config.value?.apiBase.startsWith(lane.service.origin), JSON.stringify(config));
    // So are the outside services, which a test build sends to the fake too.
    assert.equal(config.value?.outside?.geocoding, `${lane.service.origin}/_outside/geocoding`);
    // A round trip to the service: the page's own request command, signed out.
    lane.service.control.seed({ publicConfig: { minimumClientVersion: "0.0.0", registration: { mode: "invite" } } });
    const mark = lane.service.journal.mark();
    assert.deepEqual(await session.invoke("registration_mode"), { value: "invite" });
    assert.ok(lane.service.journal.entries({ path: "/api/v1/config", sinceSeq: mark }).length > 0, "the command did not reach the service");
    // The shell's own page scripts call through the internals global.
    const viaInternals = await session.executeAsync<{ value?: unknown }>(
      "window.__TOVIX_INTERNALS__.invoke('runtime_context').then((value) => done({ value }), (error) => done({ error: String(error) }));",
    );
    assert.deepEqual(viaInternals, { value: { mode: "child", instanceLabel: "default" } });
    const unknown = await session.invoke("no_such_command");
    assert.match(JSON.stringify(unknown.error), /Command no_such_command not found/);
    // A chat text cut by UTF-16 length ends in half an emoji; the call is still answered.
    const cut = "see you \u{1F600}".slice(0, 9);
    assert.deepEqual(await session.invoke("ws_log_event", { message: cut }), { value: null });
  });

  test("the harness clicks an element once it holds still, and clicks again when a click led nowhere", async () => {
    // A button pushed down while content above it fills in, as an inbox row
    // under a sync notice; and one whose first click is lost, as a click
    // that landed beside a row that moved after all.
    await session.execute(`
      const box = document.createElement("div");
      box.id = "click-check";
      box.style.cssText = "position:fixed;top:0;left:0;z-index:2147483647;background:#fff";
      const filler = document.createElement("div");
      const moving = document.createElement("button");
      moving.id = "moving";
      moving.textContent = "Moving";
      const lost = document.createElement("button");
      lost.id = "lost";
      lost.textContent = "Lost";
      box.append(filler, moving, lost);
      document.body.append(box);
      let settledAt = Infinity;
      let grown = 0;
      const grow = setInterval(() => {
        filler.style.height = (grown += 7) + "px";
        if (grown >= 350) { clearInterval(grow); settledAt = performance.now(); }
      }, 30);
      moving.addEventListener("click", () => { moving.dataset.clicked = performance.now() >= settledAt ? "settled" : "moving"; });
      let clicks = 0;
      lost.addEventListener("click", () => { if (++clicks === 2) lost.dataset.done = "yes"; });
    `);
    try {
      await session.click("//button[@id='moving']");
      assert.equal(await session.execute("return document.getElementById('moving').dataset.clicked"), "settled");
      await session.click("//button[@id='lost']", { until: "//button[@id='lost'][@data-done='yes']" });
      assert.equal(await session.execute("return document.getElementById('lost').dataset.done"), "yes");
    } finally {
      await session.execute("document.getElementById('click-check')?.remove()");
    }
  });

  test("passes its engine check, and the engine notice names the engine when shown", async () => {
    const check = await session.execute<[boolean, string]>(
      "return [document.documentElement.classList.contains('webview-unsupported'), getComputedStyle(document.getElementById('webview-too-old')).display]",
    );
    assert.deepEqual(check, [false, "none"]);
    // Shown as on an engine that fails the check: the notice script runs again.
    await session.execute(
      `document.documentElement.classList.add('webview-unsupported');
       const script = document.createElement('script');
       script.src = '/webview-notice.js?again';
       document.body.appendChild(script);`,
    );
    const found = await waitFor("the engine's version in the notice", async () => {
      const text = await session.execute<string>("return document.getElementById('wv-found').textContent");
      return /^Found: WebKitGTK 2\.\d+\.\d+$/.test(text) ? text : undefined;
    });
    assert.match(found, /WebKitGTK/);
    const shown = await session.execute<string[]>(
      "return [...document.querySelectorAll('#webview-too-old [data-platform]')].filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.dataset.platform)",
    );
    assert.deepEqual(shown, ["linux"]);
    await session.screenshot(path.join(artifactsDir, "engine-notice.png"));
    await session.execute("document.getElementById('wv-continue').click()");
    assert.equal(await session.execute("return getComputedStyle(document.getElementById('webview-too-old')).display"), "none");
  });

  test("saves a picture of the first screen", async () => {
    await session.waitForText("Let's get you set up");
    const png = await session.screenshot(path.join(artifactsDir, "first-screen.png"));
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
    const width = png.readUInt32BE(16);
    const height = png.readUInt32BE(20);
    assert.ok(width >= 900 && height >= 600, `a ${width}x${height} picture`);
  });
});
