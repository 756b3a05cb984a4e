import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect, inject } from "vitest";
import { installFakeNative, type FakeCall, type FakeNativeOptions, type FakeRoute } from "../../src/testing/fakeNative";
import { createFakeSql } from "../../src/testing/fakeSql";

// Serves the built page like the program does (SPA fallback, the program's
// content security policy) and drives it in Debian's chromium with the fake
// native side installed before any page script runs.

export const CSP = [
  "base-uri 'self'",
  "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost",
  "default-src 'self'",
  "font-src 'self' data:",
  "form-action 'self'",
  "img-src 'self' data: blob: qvmedia: http://qvmedia.localhost https://qvmedia.localhost",
  "media-src 'self' data: blob: qvmedia: http://qvmedia.localhost https://qvmedia.localhost",
  "object-src 'none'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "worker-src 'self' blob:",
].join("; ");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".webp": "image/webp",
  ".json": "application/json",
};

export const ARTIFACTS = join(import.meta.dirname, "../../../build/artifacts/page");

export function serveDist(dist: string): Promise<{ origin: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    const headers: Record<string, string> = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["content-security-policy"] = CSP;
    res.writeHead(200, headers);
    createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as AddressInfo;
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(() => r())) });
    });
  });
}

export async function launchBrowser(): Promise<{ browser: Browser; close: () => Promise<void> }> {
  // Playwright gives every launch a fresh profile folder of its own.
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
    ],
  });
  return { browser, close: () => browser.close() };
}

export interface PageOptions {
  fake?: FakeNativeOptions;
  /** localStorage entries set before the page starts. */
  storage?: Record<string, string>;
  viewport?: { width: number; height: number };
  /** Runs in the page before everything else (after the fake is installed). */
  before?: string;
  /** No fake native side: the page as a plain browser shows it. */
  noShell?: boolean;
  /** Requests matching this glob fail, as on an engine that cannot load them. */
  abort?: string;
  /** Requests matching a glob get this answer, as from an outside host. */
  fulfil?: Record<string, { status: number; body: unknown }>;
  /** The device's position, with the location permission granted. */
  geolocation?: { latitude: number; longitude: number };
  /** The sql plugin over real SQLite files of a fresh folder, so the chat stores work. */
  sql?: boolean;
}

export interface PageUnderTest {
  page: Page;
  context: BrowserContext;
  calls(): Promise<FakeCall[]>;
  /** How the fake service answers these routes from now on. */
  setRoutes(routes: Record<string, FakeRoute | FakeRoute[]>): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  violations(): Promise<string[]>;
  crashEntries(): Promise<string[]>;
  screenshot(name: string): Promise<void>;
  /** Console lines of the page since it opened, as "type: text". */
  console: string[];
}

export async function openPage(browser: Browser, origin: string, path: string, options: PageOptions = {}): Promise<PageUnderTest> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1200, height: 800 },
    userAgent: "Tovix/1.0.0",
    ...(options.geolocation ? { geolocation: options.geolocation, permissions: ["geolocation"] } : {}),
  });
  // A member who has run the program before: onboarding done, language chosen.
  const storage = { "qv-onboarding-complete": "true", i18nextLng: "en-US", ...(options.storage ?? {}) };
  const parts = [
    `window.__cspViolations = [];
     document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI));
     if (!sessionStorage.getItem("__seeded")) {
       sessionStorage.setItem("__seeded", "1");
       const seed = ${JSON.stringify(storage)};
       for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
     }`,
  ];
  if (!options.noShell) {
    parts.push(`
      window.__fake = (${installFakeNative.toString()})(${JSON.stringify(options.fake ?? {})});
      window.__TOVIX_FAKE_NATIVE__ = window.__fake.transport;
      window.__TOVIX_BRIDGE__ = window.__fake.transport;`);
  }
  if (options.sql && !options.noShell) await bridgeSql(context, parts);
  if (options.before) parts.push(options.before);
  await context.addInitScript({ content: parts.join("\n") });
  if (options.abort) await context.route(options.abort, (route) => route.abort());
  for (const [glob, answer] of Object.entries(options.fulfil ?? {})) {
    await context.route(glob, (route) => route.fulfill({ status: answer.status, contentType: "application/json", body: JSON.stringify(answer.body) }));
  }
  const consoleLines: string[] = [];
  context.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  const page = await context.newPage();
  await page.goto(origin + path);
  return {
    page,
    context,
    console: consoleLines,
    calls: () => page.evaluate(() => (window as unknown as { __fake: { calls: FakeCall[] } }).__fake.calls),
    setRoutes: (routes) => page.evaluate((all) => {
      const fake = (window as unknown as { __fake: { setRoute(k: string, r: unknown): void } }).__fake;
      for (const [key, route] of Object.entries(all)) fake.setRoute(key, route);
    }, routes),
    emit: (event, payload) =>
      page.evaluate(([e, p]) => (window as unknown as { __fake: { emit: (e: string, p: unknown) => void } }).__fake.emit(e as string, p), [event, payload] as const),
    violations: () => page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations),
    crashEntries: () => page.locator("#crash-overlay .crash-entry").allTextContents(),
    screenshot: async (name) => {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
    },
  };
}

// The page's sql and database-file commands go to SQLite in this process;
// a failure comes back as the plugin's error text.
async function bridgeSql(context: BrowserContext, parts: string[]): Promise<void> {
  const dir = mkdtempSync(join(tmpdir(), "tovix-page-sql-"));
  const sql = createFakeSql(dir);
  context.on("close", () => {
    sql.closeAll();
    rmSync(dir, { recursive: true, force: true });
  });
  await context.exposeFunction("__fakeSqlInvoke", async (cmd: string, args: Record<string, unknown>) => {
    try {
      return { value: await sql.invoke(cmd, args) };
    } catch (error) {
      return { error: typeof error === "string" ? error : String(error) };
    }
  });
  parts.push(`{
    const transport = window.__fake.transport;
    const invoke = transport.invoke;
    const own = (cmd) => cmd.startsWith("plugin:sql|") || cmd === "plugin:fs|exists" || cmd === "plugin:fs|rename";
    transport.invoke = async (cmd, args) => {
      if (!own(cmd)) return invoke(cmd, args);
      window.__fake.calls.push({ cmd, args, at: Date.now() });
      const answer = await window.__fakeSqlInvoke(cmd, args ?? {});
      if ("error" in answer) throw answer.error;
      return answer.value;
    };
  }`);
}

/** The switches the service turns on for everyone, as the fake service does. */
export const EVERYONES_SWITCHES = [
  "group-chats", "right-now-map", "right-now-discreet", "cruising-spots",
  "profile-switcher", "profile-videos", "profile-reputation", "profile-verification", "profile-insights",
].map((key) => ({ key, value: "on", type: "FEATURE_FLAG" }));

/** The service answers every page asks for at start, with nothing else in them. */
export const baseRoutes = { "GET /config": { status: 200, body: { flags: EVERYONES_SWITCHES } }, "GET /me/legal": { status: 200, body: {} } };

/** A member signed in as profile 1001. */
export const signedIn: PageOptions = { fake: { authState: "1001", routes: baseRoutes } };

export interface SharedBrowser {
  /** Both set once the file's first test is about to run. */
  browser: Browser;
  origin: string;
}

/**
 * One browser and one server of the built page for the calling test file:
 * started before its first test, stopped after its last.
 */
export function shareBrowser(): SharedBrowser {
  const shared = {} as SharedBrowser;
  let closeBrowser: (() => Promise<void>) | undefined;
  let closeServer: (() => Promise<void>) | undefined;
  beforeAll(async () => {
    ({ browser: shared.browser, close: closeBrowser } = await launchBrowser());
    ({ origin: shared.origin, close: closeServer } = await serveDist(inject("distDir")));
  });
  afterAll(async () => {
    await closeBrowser?.();
    await closeServer?.();
  });
  return shared;
}

export interface CheckedPages extends SharedBrowser {
  open(path: string, options?: PageOptions): Promise<PageUnderTest>;
}

/**
 * A shared browser, and a page a test opens with `open` that is closed after
 * the test; the test fails if the page met a content security policy
 * violation or put an entry on the crash overlay.
 */
// Reads the page once it has loaded; a page that reloads itself (after an
// update, a channel switch) is read again once the new document stands.
// The old document's end can be seen before the new one has begun, when
// the old one still counts as loaded: a retry waits a moment first.
async function afterLoad<T>(current: PageUnderTest, read: () => Promise<T>): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    await current.page.waitForLoadState("load");
    try {
      return await read();
    } catch (error) {
      if (attempt >= 10 || !/Execution context was destroyed/.test(String(error))) throw error;
      await current.page.waitForTimeout(250);
    }
  }
}

export function checkedPages(): CheckedPages {
  const shared = shareBrowser();
  let current: PageUnderTest | null = null;
  afterEach(async () => {
    if (!current) return;
    const violations = await afterLoad(current, () => current!.violations());
    const crashes = await afterLoad(current, () => current!.crashEntries());
    await current.context.close();
    current = null;
    expect(violations, "content security policy violations").toEqual([]);
    expect(crashes, "crash overlay entries").toEqual([]);
  });
  return Object.assign(shared, {
    async open(path: string, options: PageOptions = {}) {
      current = await openPage(shared.browser, shared.origin, path, options);
      return current;
    },
  });
}
