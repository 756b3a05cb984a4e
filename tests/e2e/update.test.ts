// Front-end updates in the real engine: the page's update client finds a
// bundle on the fake update host, installs it and is served from it; the
// bundle survives restarts once the page has reported it ready; a bundle
// whose bytes do not match its signature changes nothing; a program older
// than its latest release is told so; and settings find and install a
// bundle on request.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { headerValue } from "../fake-service/index.ts";
import { SEEDED_HISTORY } from "../fake-service/routes/codehost.ts";
import { artifactsDir, button, field, needsProgram, repoRoot, startPastSetUp, startLane, stopLane, waitFor, startProgram, type Lane, type Session } from "./harness.js";

const dist = process.env.TOVIX_FRONTEND_DIST ?? path.join(repoRoot, "build/test/frontend/dist");
const builtAt = Math.floor(Date.UTC(2026, 0, 1) / 1000);

// The program's own front end with a visible marker, packed as the update host publishes it.
function markedBundle(marker: string): Buffer {
  const dir = mkdtempSync(path.join(tmpdir(), "tovix-bundle-"));
  try {
    cpSync(dist, path.join(dir, "page"), { recursive: true });
    const index = path.join(dir, "page", "index.html");
    const html = readFileSync(index, "utf8");
    assert.ok(html.includes("<body>"), "the built page has no <body>");
    writeFileSync(index, html.replace("<body>", `<body><p id="bundle-marker">${marker}</p>`));
    execFileSync("tar", ["-czf", path.join(dir, "bundle.tar.gz"), "-C", path.join(dir, "page"), "."]);
    return readFileSync(path.join(dir, "bundle.tar.gz"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("front-end updates in the real engine", { ...needsProgram, skip: needsProgram.skip || (!existsSync(dist) && `no built page at ${dist}`) }, () => {
  let lane: Lane;
  let session: Session | undefined;
  const bundles: Record<string, string> = {};
  const store = () => path.join(lane.home.root, "data", "com.tovix", "hotswap");
  const storeEntries = () => (existsSync(store()) ? readdirSync(store()).sort() : []);
  const meta = (sequence: number) => JSON.parse(readFileSync(path.join(store(), `seq-${sequence}`, "hotswap-meta.json"), "utf8"));
  const version = (sequence: number) => `1.0.6-ota.${sequence}.${builtAt}`;

  // Publishes bundle `sequence` on the main channel, signed by the fake's test key.
  function publish(sequence: number, bundle: Buffer, releases?: unknown): void {
    const name = `bundle-${sequence}.tar.gz`;
    bundles[name] = bundle.toString("base64");
    lane.service.control.seed({
      ota: {
        manifests: { main: { version: version(sequence), sequence, bundle: name, min_binary_version: "1.0.0", notes: null } },
        bundles,
        ...(releases ? { releases } : {}),
      },
    });
  }

  async function restart(): Promise<Session> {
    await session?.close();
    session = undefined;
    await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
    session = await startProgram(lane);
    return session;
  }

  const marker = (s: Session) => s.execute<string | null>("const m = document.getElementById('bundle-marker'); return m ? m.textContent : null");

  before(async () => {
    lane = await startLane("update");
  });

  after(async () => {
    await stopLane(lane, session);
  });

  test("the page's update client checks, downloads and applies a bundle, and the page is served from it", async () => {
    session = await startPastSetUp(lane);
    assert.equal(await marker(session), null);
    publish(7, markedBundle("Bundle seven"));
    await session.refresh();
    await session.waitForText("A new version of the app interface is ready to download.");
    await session.click(button("Update now"));
    // The page reloads itself into the new bundle and says so.
    await waitFor("the new bundle's marker", async () => ((await marker(session!)) === "Bundle seven" ? true : undefined));
    await session.waitForText("Updated to version 1.0.6");
    const toast = await session.execute<string | null>("const t = document.querySelector('[data-toast-id=\"hotswap-updated\"]'); return t ? t.textContent : null");
    assert.match(toast ?? "", /^Updated to version 1\.0\.6/);
    assert.deepEqual(storeEntries(), ["current", "seq-7"]);
    assert.equal(readFileSync(path.join(store(), "current"), "utf8").trim(), "seq-7");
    // The reloaded page reported the bundle ready.
    await waitFor("the bundle to be confirmed", async () => (meta(7).confirmed === true ? true : undefined));
    assert.equal(meta(7).version, version(7));
    assert.equal(lane.service.journal.entries({ path: "/ota/bundles/bundle-7.tar.gz" }).length, 1);
  });

  test("after a restart the page configures the updater and reports ready, and the start after that still serves the bundle", async () => {
    const mark = lane.service.journal.mark();
    const s = await restart();
    await waitFor("the bundle's marker", async () => ((await marker(s)) === "Bundle seven" ? true : undefined));
    // The start-up check carries the channel the page configured before it.
    const check = await waitFor("the start-up check", async () => lane.service.journal.entries({ path: "/ota/main/latest.json", sinceSeq: mark }).at(-1));
    assert.equal(check.query, "binary_version=1.0.6&platform=linux&arch=x86_64&channel=main");
    const current = await s.invoke<{ version: string; sequence: number }>("plugin:hotswap|hotswap_current_version");
    assert.equal(current.value?.version, version(7));
    assert.equal(current.value?.sequence, 7);
    assert.equal(meta(7).confirmed, true);
    // An unconfirmed bundle is rolled back at the next start: this one stays.
    const again = await restart();
    await waitFor("the bundle's marker", async () => ((await marker(again)) === "Bundle seven" ? true : undefined));
    assert.equal(meta(7).confirmed, true);
  });

  test("a bundle whose bytes do not match its signature leaves the served front end and nothing new on disk", async () => {
    const s = session!;
    const good = markedBundle("Bundle eight");
    publish(8, good);
    const tampered = Buffer.from(good);
    tampered[tampered.length - 9] ^= 0xff;
    lane.service.control.script("GET /ota/bundles/bundle-8.tar.gz", { status: 200, bodyBase64: tampered.toString("base64") });
    const before = storeEntries();
    await s.refresh();
    await s.waitForText("A new version of the app interface is ready to download.");
    await s.click(button("Update now"));
    await s.waitForText("The update couldn't be downloaded. Check your connection and try again.");
    assert.deepEqual(storeEntries(), before);
    assert.equal(await marker(s), "Bundle seven");
    await s.click(button("Later"));
    await s.refresh();
    await waitFor("the page", async () => ((await marker(s)) === "Bundle seven" ? true : undefined));
    assert.deepEqual(storeEntries(), before);
  });

  test("a program older than the latest release meets the outdated-program screen", async () => {
    const s = session!;
    lane.service.control.seed({ ota: { manifests: {}, bundles, releases: [{ name: "Tovix v1.0.9 (abcdef0)", draft: false, prerelease: false, published_at: "2026-02-01T00:00:00Z" }] } });
    await s.refresh();
    await s.waitForText("This version no longer receives over-the-air updates. Install the latest one to keep getting new features and fixes.");
    await s.waitFor(button("Get 1.0.9"));
    // The commits between the running program's build and the release's, from the code host.
    const { value: commit } = await s.invoke<string>("app_commit_hash");
    assert.match(commit ?? "", /^[0-9a-f]{7}$/);
    lane.service.control.seed({ codeHost: { commits: [{ ...SEEDED_HISTORY[0], sha: commit!.padEnd(40, "0") }, ...SEEDED_HISTORY.slice(1)] } });
    await s.click(button("See what's changed"));
    await s.waitFor(`//ul[@aria-label='Changes']//button[@data-sha='${SEEDED_HISTORY[3].sha}']`);
    const compared = lane.service.journal.entries().filter((e) => e.path.startsWith("/_outside/code-host/repos/")).at(-1);
    assert.ok(compared?.path.endsWith(`/compare/${commit}...abcdef0`), compared?.path);
    assert.equal(compared?.query, "per_page=250");
    assert.equal(compared && headerValue(compared, "accept"), "application/vnd.github+json");
    await s.screenshot(path.join(artifactsDir, "update-changes.png"));
    await s.click(button("Later"));
    await waitFor("the dismissal", async () => ((await s.execute("return localStorage.getItem('outdated-version-dismissed-1.0.6')")) === "5" ? true : undefined));
    const asked = lane.service.journal.entries({ path: "/releases/releases.json" }).at(-1);
    assert.equal(asked && headerValue(asked, "accept"), "application/vnd.github+json");
  });

  test("the updates section in settings checks, downloads and applies a bundle", async () => {
    const s = session!;
    lane.service.control.seed({ ota: { manifests: {}, bundles } });
    await s.refresh();
    await s.type(field("Email"), "user@example.test");
    await s.type(field("Password"), "secret");
    await s.click(button("Sign In"));
    await s.navigate("tovix://localhost/settings");
    await s.waitFor(button("Check for Updates"));
    publish(9, markedBundle("Bundle nine"));
    await s.click(button("Check for Updates"));
    await s.waitForText("A new version of the app interface is ready to download.");
    await s.click(button("Update now"));
    await waitFor("the new bundle's marker", async () => ((await marker(s)) === "Bundle nine" ? true : undefined));
    assert.equal(readFileSync(path.join(store(), "current"), "utf8").trim(), "seq-9");
  });
});
