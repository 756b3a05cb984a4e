// Side by side in one run: the time until the first screen shows, and the
// memory of the whole process tree (program and WebKit's web and network
// processes), for the real program and for WebKitGTK's MiniBrowser loading
// the same built page from disk. Both are launched through WebKitWebDriver
// under one Xvfb, alternately, and the medians are compared.
//
//   cd tests && npx tsx ../bench/page_startup.mts [--runs N]
//
// Prints a table and the ratios; writes build/artifacts/bench/page-startup.json.
// A benchmark, not a test: it reports, it does not judge.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  Display, Home, SessionBus, WebDriver, drivenEnv, repoRoot, startService, waitFor, type Session,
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

async function measure(driver: WebDriver, browser: { binary: string; args: string[] }, url?: string): Promise<Sample> {
  const started = performance.now();
  const session: Session = await driver.newSession(browser);
  try {
    if (url) await session.navigate(url);
    await waitFor("the first screen", async () => ((await session.execute<boolean>(firstScreen)) ? true : undefined), 60_000);
    const ms = performance.now() - started;
    // Let the tree settle (lazy processes, first garbage) before reading memory.
    await new Promise((resolve) => setTimeout(resolve, 1_500));
    return { ms, rssKiB: treeRss(driver.pid) };
  } finally {
    await session.close().catch(() => undefined);
    await waitFor("the browser to exit", async () => (treeRss(driver.pid) === 0 ? true : undefined), 15_000).catch(() => undefined);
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
const samples = { tovix: [] as Sample[], minibrowser: [] as Sample[] };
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
} finally {
  await service.close();
  await bus.stop();
  await display.stop();
  rmSync(path.dirname(index), { recursive: true, force: true });
}

const result = {
  runs,
  tovix: { firstScreenMs: median(samples.tovix.map((s) => s.ms)), rssMiB: median(samples.tovix.map((s) => s.rssKiB)) / 1024 },
  minibrowser: { firstScreenMs: median(samples.minibrowser.map((s) => s.ms)), rssMiB: median(samples.minibrowser.map((s) => s.rssKiB)) / 1024 },
  samples,
};
const timeRatio = result.tovix.firstScreenMs / result.minibrowser.firstScreenMs;
const memoryRatio = result.tovix.rssMiB / result.minibrowser.rssMiB;
mkdirSync(outDir, { recursive: true });
writeFileSync(path.join(outDir, "page-startup.json"), JSON.stringify({ ...result, timeRatio, memoryRatio }, null, 2) + "\n");
const row = (name: string, r: { firstScreenMs: number; rssMiB: number }) =>
  `${name.padEnd(12)} ${r.firstScreenMs.toFixed(0).padStart(8)} ms ${r.rssMiB.toFixed(1).padStart(8)} MiB`;
console.log(`first screen and process-tree memory, median of ${runs} runs`);
console.log(row("tovix", result.tovix));
console.log(row("MiniBrowser", result.minibrowser));
console.log(`ratio tovix/MiniBrowser: time ${timeRatio.toFixed(2)}x (goal <= 1.3x), memory ${memoryRatio.toFixed(2)}x`);
