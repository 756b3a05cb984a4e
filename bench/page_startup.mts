// Side by side in one run: the time until the first screen shows, and the
// memory of the whole process tree (program and WebKit's web and network
// processes), for the real program and for WebKitGTK's MiniBrowser loading
// the same built page from disk. Both are launched through WebKitWebDriver
// under one Xvfb, alternately, and the medians are compared.
//
//   cd tests && npx tsx ../bench/page_startup.mts [--runs N]
//
// Also a signed-in start to a Browse grid of 60 cards with their pictures,
// against MiniBrowser showing the same 60 pictures from disk.
//
// Prints a table and the ratios; writes build/artifacts/bench/page-startup.json.
// A benchmark, not a test: it reports, it does not judge.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import { browseCards, type Member } from "../tests/fake-service/directory.ts";
import { picturePng } from "../tests/fake-service/routes/pictures.ts";
import {
  Display, Home, SessionBus, WebDriver, button, drivenEnv, field, repoRoot, startService, waitFor, type Session,
} from "../tests/e2e/harness.ts";

const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const dist = process.env.TOVIX_FRONTEND_DIST ?? path.join(repoRoot, "build/test/frontend/dist");
const outDir = path.join(repoRoot, "build/artifacts/bench");

const { values } = parseArgs({ options: { runs: { type: "string", default: "5" } } });
const runs = Math.max(1, Number(values.runs));

// The built page as a folder on disk; its root-relative references are made
// relative so that they resolve under file://.
function pageOnDisk(): string {
  const folder = mkdtempSync(path.join(tmpdir(), "tovix-page-"));
  cpSync(dist, folder, { recursive: true });
  const index = path.join(folder, "index.html");
  writeFileSync(index, readFileSync(index, "utf8").replace(/(src|href)="\//g, '$1="./'));
  return index;
}

// Resident memory of a process and all its descendants, in KiB.
function treeRss(root: number): number {
  const children = new Map<number, number[]>();
  const rss = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = readFileSync(`/proc/${entry}/status`, "utf8");
      const ppid = Number(/^PPid:\s+(\d+)/m.exec(status)?.[1] ?? 0);
      rss.set(Number(entry), Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0));
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch {
      // Gone meanwhile.
    }
  }
  let total = 0;
  const stack = [...(children.get(root) ?? [])];
  while (stack.length) {
    const pid = stack.pop()!;
    total += rss.get(pid) ?? 0;
    stack.push(...(children.get(pid) ?? []));
  }
  return total;
}

const firstScreen = "const app = document.getElementById('app'); return !!app && app.innerText.trim().length > 0";

interface Sample {
  ms: number;
  rssKiB: number;
}

// 60 pictures in the page, and those in view decoded (both pages load the
// others lazily, as they scroll into view).
const gridShown = "const images = [...document.querySelectorAll('img')]; " +
  "const inView = images.filter((i) => { const r = i.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight && r.width > 0; }); " +
  "return images.length >= 60 && inView.length > 0 && inView.every((i) => i.complete && i.naturalWidth > 0)";
const GRID_CARDS = 60;

async function measure(driver: WebDriver, browser: { binary: string; args: string[] }, url?: string, ready = firstScreen): Promise<Sample> {
  const started = performance.now();
  const session: Session = await driver.newSession(browser);
  try {
    if (url) await session.navigate(url);
    await waitFor("the first screen", async () => ((await session.execute<boolean>(ready)) ? true : undefined), 60_000);
    const ms = performance.now() - started;
    // Let the tree settle (lazy processes, first garbage) before reading memory.
    await new Promise((resolve) => setTimeout(resolve, 1_500));
    return { ms, rssKiB: treeRss(driver.pid) };
  } finally {
    await session.close().catch(() => undefined);
    await waitFor("the browser to exit", async () => (treeRss(driver.pid) === 0 ? true : undefined), 15_000).catch(() => undefined);
  }
}

// The same pictures the grid shows, as files beside a page that shows them all.
function picturesOnDisk(members: Member[]): string {
  const folder = mkdtempSync(path.join(tmpdir(), "tovix-pictures-"));
  const cells = members.map((m) => {
    writeFileSync(path.join(folder, `${m.id}.png`), picturePng(`pic-${m.name.toLowerCase()}`));
    return `<figure><img src="./${m.id}.png" alt="" width="150" height="150" loading="lazy"><figcaption>${m.name}</figcaption></figure>`;
  });
  const index = path.join(folder, "index.html");
  writeFileSync(index, `<!doctype html><meta charset="utf-8"><div id="app" style="display:grid;grid-template-columns:repeat(5,1fr)">${cells.join("")}</div>`);
  return index;
}

const gridMembers: Member[] = Array.from({ length: GRID_CARDS }, (_, i) => ({
  id: String(9007199254740993000n + BigInt(i)), name: `Member${i}`, age: 20 + (i % 50), metres: 100 * (i + 1), onlineMinutes: i % 3, about: "",
}));

// A member signed in once: later starts of the program come up signed in.
async function signIn(driver: WebDriver): Promise<void> {
  const s = await driver.newSession({ binary: path.join(repoRoot, "build/test/tovix"), args: [] });
  try {
    await waitFor("the program's page", async () => ((await s.url()).startsWith("tovix://localhost/") ? true : undefined));
    await s.waitForText("Let's get you set up");
    await s.execute("localStorage.setItem('qv-onboarding-complete', 'true')");
    await s.refresh();
    await s.type(field("Email"), "user@example.test");
    await s.type(field("Password"), "secret");
    await s.click(button("Sign In"));
    await waitFor("the grid", async () => ((await s.execute<boolean>(gridShown)) ? true : undefined), 60_000);
  } finally {
    await s.close().catch(() => undefined);
    await waitFor("the program to exit", async () => (treeRss(driver.pid) === 0 ? true : undefined), 15_000).catch(() => undefined);
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const display = await Display.start();
const bus = await SessionBus.start();
const service = await startService();
const index = pageOnDisk();
const samples = { tovix: [] as Sample[], minibrowser: [] as Sample[], tovixGrid: [] as Sample[], minibrowserGrid: [] as Sample[] };
const pictures = picturesOnDisk(gridMembers);
try {
  for (let i = 0; i < runs; i++) {
    // A fresh home each time: both start as on a first run.
    for (const kind of ["tovix", "minibrowser"] as const) {
      const home = new Home();
      const driver = await WebDriver.start(drivenEnv(home, display, bus, service));
      try {
        samples[kind].push(kind === "tovix"
          ? await measure(driver, { binary: path.join(repoRoot, "build/test/tovix"), args: [] })
          : await measure(driver, {
            binary: miniBrowser,
            args: ["--automation", "--allow-file-access-from-file-urls=true", "--allow-universal-access-from-file-urls=true"],
          }, `file://${index}`));
      } finally {
        await driver.stop();
        home.remove();
      }
    }
  }
  service.control.seed({
    profiles: {
      own: { 101: { displayName: "Pat", setupDone: true } }, cards: { 101: { displayName: "Pat" }, ...browseCards(Date.now(), gridMembers) },
      views: {}, pageSize: GRID_CARDS, bannedTerms: [],
    },
  });
  const home = new Home();
  const driver = await WebDriver.start(drivenEnv(home, display, bus, service));
  try {
    await signIn(driver);
    for (let i = 0; i < runs; i++) {
      samples.tovixGrid.push(await measure(driver, { binary: path.join(repoRoot, "build/test/tovix"), args: [] }, undefined, gridShown));
      const other = new Home();
      const browserDriver = await WebDriver.start(drivenEnv(other, display, bus, service));
      try {
        samples.minibrowserGrid.push(await measure(browserDriver, {
          binary: miniBrowser, args: ["--automation", "--allow-file-access-from-file-urls=true"],
        }, `file://${pictures}`, gridShown));
      } finally {
        await browserDriver.stop();
        other.remove();
      }
    }
  } finally {
    await driver.stop();
    home.remove();
  }
} finally {
  rmSync(path.dirname(pictures), { recursive: true, force: true });
  await service.close();
  await bus.stop();
  await display.stop();
  rmSync(path.dirname(index), { recursive: true, force: true });
}

const result = {
  runs,
  tovix: { firstScreenMs: median(samples.tovix.map((s) => s.ms)), rssMiB: median(samples.tovix.map((s) => s.rssKiB)) / 1024 },
  minibrowser: { firstScreenMs: median(samples.minibrowser.map((s) => s.ms)), rssMiB: median(samples.minibrowser.map((s) => s.rssKiB)) / 1024 },
  tovixGrid: { firstScreenMs: median(samples.tovixGrid.map((s) => s.ms)), rssMiB: median(samples.tovixGrid.map((s) => s.rssKiB)) / 1024 },
  minibrowserGrid: { firstScreenMs: median(samples.minibrowserGrid.map((s) => s.ms)), rssMiB: median(samples.minibrowserGrid.map((s) => s.rssKiB)) / 1024 },
  samples,
};
const timeRatio = result.tovix.firstScreenMs / result.minibrowser.firstScreenMs;
const memoryRatio = result.tovix.rssMiB / result.minibrowser.rssMiB;
const gridTimeRatio = result.tovixGrid.firstScreenMs / result.minibrowserGrid.firstScreenMs;
const gridMemoryRatio = result.tovixGrid.rssMiB / result.minibrowserGrid.rssMiB;
mkdirSync(outDir, { recursive: true });
writeFileSync(path.join(outDir, "page-startup.json"), JSON.stringify({ ...result, timeRatio, memoryRatio, gridTimeRatio, gridMemoryRatio }, null, 2) + "\n");
const row = (name: string, r: { firstScreenMs: number; rssMiB: number }) =>
  `${name.padEnd(12)} ${r.firstScreenMs.toFixed(0).padStart(8)} ms ${r.rssMiB.toFixed(1).padStart(8)} MiB`;
console.log(`first screen and process-tree memory, median of ${runs} runs`);
console.log(row("tovix", result.tovix));
console.log(row("MiniBrowser", result.minibrowser));
console.log(`ratio tovix/MiniBrowser: time ${timeRatio.toFixed(2)}x (goal <= 1.3x), memory ${memoryRatio.toFixed(2)}x`);
console.log(`signed-in start to a grid of ${GRID_CARDS} cards with pictures, median of ${runs} runs`);
console.log(row("tovix", result.tovixGrid));
console.log(row("MiniBrowser", result.minibrowserGrid));
console.log(`ratio tovix/MiniBrowser: time ${gridTimeRatio.toFixed(2)}x, memory ${gridMemoryRatio.toFixed(2)}x`);
