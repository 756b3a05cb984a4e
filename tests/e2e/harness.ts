// Runs the real program for end-to-end tests: a private X server (Xvfb), a
// private D-Bus session bus, a private home, the fake service and
// WebKitWebDriver, which launches the program and drives its web view.
import { spawn, execFile, type ChildProcess, type SpawnOptions } from "node:child_process";
import { createWriteStream, existsSync, type WriteStream, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";

import { leakedSecrets, startFakeService, type FakeService } from "../fake-service/index.ts";

export type { FakeService };

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");

// The program under test: TOVIX_BINARY, else the test build.
export const programPath = process.env.TOVIX_BINARY ?? path.join(repoRoot, "build/test/tovix");
// Where screenshots and logs go: TOVIX_ARTIFACTS_DIR, else build/artifacts/e2e.
export const artifactsDir = process.env.TOVIX_ARTIFACTS_DIR ?? path.join(repoRoot, "build/artifacts/e2e");

// Generous: the first start of a web process under software rendering on a
// busy machine can take many seconds.
const DEFAULT_WAIT_MS = 45_000;

export async function waitFor<T>(what: string, probe: () => Promise<T | undefined>, timeoutMs = DEFAULT_WAIT_MS): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let lastError: unknown;
  while (Date.now() < deadline) {
    try {
      const value = await probe();
      if (value !== undefined) return value;
    } catch (error) {
      lastError = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${what}${lastError ? `: ${String(lastError)}` : ""}`);
}

// Every process the harness starts leads a process group of its own, so what
// it starts in turn (web processes, bus services, the program a driver
// launched) ends with it. Groups still running when this process ends are
// killed then, so no test leaves a process behind.
const groups = new Set<number>();

function killGroup(pid: number): void {
  try {
    process.kill(-pid, "SIGKILL");
  } catch {
    // already gone
  }
  groups.delete(pid);
}

function killAllGroups(): void {
  for (const pid of [...groups]) killGroup(pid);
}
process.once("exit", killAllGroups);
for (const [signal, code] of [["SIGTERM", 143], ["SIGINT", 130], ["SIGHUP", 129]] as const) {
  process.once(signal, () => {
    killAllGroups();
    process.exit(code);
  });
}

function spawnGroup(command: string, args: string[], options: SpawnOptions): ChildProcess {
  const child = spawn(command, args, { ...options, detached: true });
  if (child.pid !== undefined) groups.add(child.pid);
  return child;
}

// Asks the group's leader to end (it may clean up), then ends what is left.
function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child) return Promise.resolve();
  const pid = child.pid;
  const reap = () => {
    if (pid !== undefined) killGroup(pid);
  };
  if (child.exitCode !== null || child.signalCode !== null) {
    reap();
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
    child.once("exit", () => {
      clearTimeout(timer);
      reap();
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// Reads the first line a child writes on one of its pipes.
function firstLine(child: ChildProcess, pipe: NodeJS.ReadableStream, what: string): Promise<string> {
  return new Promise<string>((resolve, reject) => {
    let text = "";
    pipe.on("data", (chunk) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve(text.slice(0, text.indexOf("\n")).trim());
    });
    child.once("exit", (code) => reject(new Error(`${what} exited with ${code}`)));
    child.once("error", reject);
  });
}

// One X server on a display number it picks itself (-displayfd).
export class Display {
  private constructor(
    readonly name: string,
    private readonly server: ChildProcess,
  ) {}

  static async start(): Promise<Display> {
    // -noreset: the server does not reset when its last client leaves (a
    // program started again just then once hung in XOpenDisplay).
    const server = spawnGroup("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    const number = await firstLine(server, server.stdio[3] as NodeJS.ReadableStream, "Xvfb");
    return new Display(`:${number}`, server);
  }

  async windowsNamed(title: string): Promise<string[]> {
    try {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], {
        env: { ...process.env, DISPLAY: this.name },
      });
      return stdout.split("\n").filter(Boolean);
    } catch {
      return []; // xdotool exits 1 when nothing matches
    }
  }

  async windowInfo(id: string): Promise<string> {
    const { stdout } = await run("xwininfo", ["-id", id], { env: { ...process.env, DISPLAY: this.name } });
    return stdout;
  }

  // Real key presses through the X server (XTEST), as a keyboard gives them,
  // into the window `windowId`, which gets the keyboard focus first.
  async typeInto(windowId: string, keys: ({ text: string } | { key: string })[]): Promise<void> {
    const env = { ...process.env, DISPLAY: this.name };
    await run("xdotool", ["windowfocus", "--sync", windowId], { env });
    for (const step of keys) {
      const args = "text" in step ? ["type", "--delay", "40", "--", step.text] : ["key", "--delay", "40", step.key];
      await run("xdotool", args, { env });
    }
  }

  // Another window, in front of the program's: the program is then not the one the user works in.
  async windowInFront(): Promise<{ close(): Promise<void> }> {
    const env = { ...process.env, DISPLAY: this.name };
    const title = `in-front-${process.pid}`;
    const child = spawn("xmessage", ["-name", title, "-title", title, "in front"], { env, stdio: "ignore" });
    const [id] = await waitFor("the window in front", async () => {
      const ids = await this.windowsNamed(title);
      return ids.length ? ids : undefined;
    });
    await run("xdotool", ["windowfocus", "--sync", id], { env });
    return { close: () => stop(child) };
  }

  async focus(windowId: string): Promise<void> {
    await run("xdotool", ["windowfocus", "--sync", windowId], { env: { ...process.env, DISPLAY: this.name } });
  }

  // The whole screen, or one window by its id.
  async screenshot(file: string, window = "root"): Promise<void> {
    mkdirSync(path.dirname(file), { recursive: true });
    await run("import", ["-window", window, file], { env: { ...process.env, DISPLAY: this.name } });
  }

  stop(): Promise<void> {
    return stop(this.server);
  }
}

// A private D-Bus session bus, so the program never reaches the desktop's.
export class SessionBus {
  private constructor(
    readonly address: string,
    private readonly daemon: ChildProcess,
  ) {}

  static async start(): Promise<SessionBus> {
    const daemon = spawnGroup("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    const address = await firstLine(daemon, daemon.stdout!, "dbus-daemon");
    return new SessionBus(address, daemon);
  }

  stop(): Promise<void> {
    return stop(this.daemon);
  }
}

function killQuietly(pid: number, signal: NodeJS.Signals): void {
  try {
    process.kill(pid, signal);
  } catch {
    // It ended meanwhile.
  }
}

export const notificationDaemonPath = process.env.TOVIX_FAKE_NOTIFICATION_DAEMON ??
  path.join(repoRoot, "build/test/notifications/tests/tovix_fake_notification_daemon");

export interface NotifyCall {
  app_name: string;
  app_icon: string;
  summary: string;
  body: string;
  hints: Record<string, string>;
}

// The desktop's notification service on a lane's bus, recording what the program shows.
export class NotificationDaemon {
  readonly calls: NotifyCall[] = [];
  private constructor(private readonly child: ChildProcess) {}

  static async start(bus: SessionBus): Promise<NotificationDaemon> {
    const child = spawn(notificationDaemonPath, [], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, stdio: ["pipe", "pipe", "inherit"] });
    const daemon = new NotificationDaemon(child);
    let buffered = "";
    let ready = false;
    child.stdout!.on("data", (chunk) => {
      buffered += chunk.toString();
      let at: number;
      while ((at = buffered.indexOf("\n")) >= 0) {
        const line = JSON.parse(buffered.slice(0, at));
        buffered = buffered.slice(at + 1);
        if (line.ready) ready = true;
        else daemon.calls.push(line as NotifyCall);
      }
    });
    await waitFor("the notification service", async () => (ready ? true : undefined));
    return daemon;
  }

  // Closing its input ends it.
  stop(): Promise<void> {
    this.child.stdin?.end();
    return stop(this.child);
  }
}

// A private home for one run, so the program's data never touches the user's.
export class Home {
  readonly root = mkdtempSync(path.join(tmpdir(), "tovix-e2e-"));

  env(display: Display): NodeJS.ProcessEnv {
    return {
      ...process.env,
      DISPLAY: display.name,
      HOME: this.root,
      XDG_DATA_HOME: path.join(this.root, "data"),
      XDG_CACHE_HOME: path.join(this.root, "cache"),
      XDG_CONFIG_HOME: path.join(this.root, "config"),
      // The language of a first run comes from these: the same on every machine.
      LANG: "C.UTF-8",
      LC_ALL: "",
      LC_MESSAGES: "",
      LANGUAGE: "",
      // No accessibility bus: its services would outlive the run.
      NO_AT_BRIDGE: "1",
      GTK_A11Y: "none",
      LIBGL_ALWAYS_SOFTWARE: "1",
      // The service is on loopback: a machine without a network (CI has
      // none) must not make the web engine report the page offline. GLib's
      // plain monitor always reports the network up.
      GIO_USE_NETWORK_MONITOR: "base",
    };
  }

  // Removes the home once nothing runs in it any more. The program's web
  // processes outlive it for a moment and may still be writing here (the
  // shader cache), so they are waited for, and ended if they linger.
  async remove(): Promise<void> {
    for (const signal of [undefined, "SIGKILL"] as const) {
      let left = this.residents();
      if (signal) for (const pid of left) killQuietly(pid, signal);
      const deadline = Date.now() + 5_000;
      while (left.length && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        left = this.residents();
      }
      if (!left.length) break;
    }
    rmSync(this.root, { recursive: true, force: true });
  }

  // Processes whose environment points into this home: the programs started
  // in it and every process they started, which keep that environment after
  // their parent is gone.
  private residents(): number[] {
    const marker = `=${this.root}`;
    const found: number[] = [];
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      try {
        if (readFileSync(`/proc/${entry}/environ`, "latin1").includes(marker)) found.push(Number(entry));
      } catch {
        // Gone meanwhile, or not ours to read.
      }
    }
    return found;
  }
}

// What a program driven against the fake service needs on top of a home:
// the service's origin and CA, automation allowed, its own bus, and the
// credential records kept in a keyring of the driver's session keyring.
export function drivenEnv(home: Home, display: Display, bus: SessionBus, service: Pick<FakeService, "origin" | "caFile">): NodeJS.ProcessEnv {
  return {
    ...home.env(display),
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    TOVIX_SERVICE_ORIGIN: service.origin,
    SSL_CERT_FILE: service.caFile,
    TOVIX_WEBVIEW_AUTOMATION: "true",
    TOVIX_TEST_KEYRING: "session",
    // The web engine keeps its own trust store: the page's own requests to
    // the service (the release list) need its certificate named.
    TOVIX_TEST_TLS_CERT: path.join(path.dirname(service.caFile), "server.pem"),
    // The engine's synthetic microphone and camera. In a WebDriver session
    // the engine answers capture requests itself and never asks the
    // program; the program's capture decisions are proven by the native
    // view tests instead.
    TOVIX_MOCK_CAPTURE_DEVICES: "1",
    // Every permission decision of the program as a line in the driver's
    // log ("[permission] <kind> for <page>: allowed|denied").
    TOVIX_TRACE_PERMISSIONS: "1",
  };
}

export async function startService(): Promise<FakeService> {
  return startFakeService();
}

// Tests that need the built program are skipped, with the reason, without it.
export const needsProgram = { skip: !existsSync(programPath) && `no program at ${programPath}` };

// Everything a test file drives the program with: its display, bus and home,
// the fake service, and WebKitWebDriver started with them.
export interface Lane {
  display: Display;
  bus: SessionBus;
  service: FakeService;
  home: Home;
  driver: WebDriver;
}

// Starts a lane; the driver's log goes to `<name>-driver.log` among the
// artifacts. What was started before a failure is stopped again.
export async function startLane(name: string): Promise<Lane> {
  const lane: Partial<Lane> = {};
  try {
    lane.display = await Display.start();
    lane.bus = await SessionBus.start();
    lane.service = await startService();
    lane.home = new Home();
    const env = drivenEnv(lane.home, lane.display, lane.bus, lane.service);
    lane.driver = await WebDriver.start(env, path.join(artifactsDir, `${name}-driver.log`));
    return lane as Lane;
  } catch (error) {
    await stopLane(lane);
    throw error;
  }
}

// Closes the session, if any, then stops the lane's parts, the driver first.
// Takes a lane that never fully started (or none) as well. Fails when the
// output of the driver and its programs holds a secret the service issued.
export async function stopLane(lane: Partial<Lane> | undefined, session?: Session): Promise<void> {
  await session?.close().catch(() => undefined);
  await lane?.driver?.stop();
  const secrets = lane?.service?.secrets() ?? [];
  await lane?.service?.close();
  await lane?.bus?.stop();
  await lane?.display?.stop();
  await lane?.home?.remove();
  const found = leakedSecrets(lane?.driver?.output ?? "", secrets);
  if (found.length) throw new Error(`the program's output holds ${found.length} secret(s) the service issued: ${found.join("; ")}`);
}

// A new program of the lane's driver, on its own page. A start that lost the
// driver's session before the page showed (seen in full runs only: the
// program never got past opening its display) is ended, its stacks written
// to the driver's log, and started once more; a second such start fails.
export async function startProgram(lane: Lane, browser?: { binary: string; args: string[] }): Promise<Session> {
  const onPage = async (session: Session) => {
    await waitFor("the program's page", async () => ((await session.url()).startsWith("tovix://localhost/") ? true : undefined));
    return session;
  };
  const first = await lane.driver.newSession(browser);
  return onPage(first).catch(async (error) => {
    if (!String(error).includes("invalid session id")) throw error;
    await first.close().catch(() => undefined);
    await lane.driver.endLostPrograms();
    return onPage(await lane.driver.newSession(browser));
  });
}

// A new program past the first-run set-up, on the sign-in screen (or signed
// in, for a member whose session is kept).
export async function startPastSetUp(lane: Lane): Promise<Session> {
  const s = await startProgram(lane);
  if ((await s.execute<string | null>("return localStorage.getItem('qv-onboarding-complete')")) === "true") return s;
  await s.waitForText("Let's get you set up");
  await s.execute("localStorage.setItem('qv-onboarding-complete', 'true')");
  await s.refresh();
  return s;
}

// A new program signed in as the member, on the main screens.
export async function signedInSession(lane: Lane, member: { email: string; password: string }): Promise<Session> {
  const s = await startPastSetUp(lane);
  await s.type(field("Email"), member.email);
  await s.type(field("Password"), member.password);
  await s.click(button("Sign In"));
  await s.waitFor(MAIN_NAV);
  return s;
}

// Ends the session's program and starts a new one past the set-up, on the
// main screens: for a member whose session is kept across restarts.
export async function restartProgram(lane: Lane, session: Session | undefined): Promise<Session> {
  await session?.close();
  await waitFor("the program to exit", async () => ((await lane.driver.programs()).length === 0 ? true : undefined));
  const next = await startPastSetUp(lane);
  await next.waitFor(MAIN_NAV);
  return next;
}

// Closes the lane after a screenshot of the session's last screen.
export async function endLane(lane: Lane, session: Session | undefined, name: string): Promise<void> {
  await session?.screenshot(path.join(artifactsDir, `${name}-last.png`)).catch(() => undefined);
  await stopLane(lane, session);
}

// Runs `work` on a page loaded again while the service assigns no switches
// to anyone; the service's switches come back afterwards, the page's with its
// next load.
export async function withoutSwitches(lane: Lane, session: Session, work: () => Promise<void>): Promise<void> {
  const data = lane.service.control.state.data;
  const config = data.publicConfig;
  data.publicConfig = { ...config, flags: [] };
  try {
    await session.refresh();
    // The page starts from the switches it saved last; once it has saved the
    // service's answer for the member, no older copy comes back.
    await waitFor("the page to keep the service's switches", async () => (await session.execute<boolean>(
      `return Object.keys(localStorage).some((key) => key.startsWith("kestrel:assignments:")
        && JSON.parse(localStorage.getItem(key)).sources?.public?.assignments?.length === 0)`)) || undefined);
    await work();
  } finally {
    data.publicConfig = config;
  }
}

export class Program {
  private output = "";
  private constructor(private readonly child: ChildProcess) {
    child.stdout?.on("data", (chunk) => (this.output += chunk.toString()));
    child.stderr?.on("data", (chunk) => (this.output += chunk.toString()));
  }

  // In a session keyring of its own, with its records kept there.
  static start(env: NodeJS.ProcessEnv, binary = programPath): Program {
    return new Program(spawnGroup("keyctl", ["session", "-", binary], {
      env: { ...env, TOVIX_TEST_KEYRING: "session" },
      stdio: ["ignore", "pipe", "pipe"],
    }));
  }

  get log(): string {
    return this.output;
  }

  get exited(): boolean {
    return this.child.exitCode !== null || this.child.signalCode !== null;
  }

  stop(): Promise<void> {
    return stop(this.child);
  }
}

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => resolve(typeof address === "object" && address ? address.port : 0));
    });
  });
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
// An element counts as holding still when two looks this far apart find it
// in the same place; a click that should lead somewhere is made again when
// nothing came of it within the second wait.
const STILL_MS = 100;
const CLICK_EFFECT_MS = 5_000;

// An XPath literal for any text (quotes included).
export function xpathText(text: string): string {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

// Buttons and links by their visible text.
export const button = (text: string) => `//button[normalize-space(.)=${xpathText(text)}]`;
export const link = (text: string) => `//a[normalize-space(.)=${xpathText(text)}]`;
export const field = (label: string) => `//input[@aria-label=${xpathText(label)}]`;
// The program's main navigation: there once a member is signed in.
export const MAIN_NAV = "//nav[@aria-label='Main']";

// WebKitWebDriver, started on a free port inside a session keyring of its
// own: every program a session launches inherits it, so records a program
// stores are there for the next program of the same driver, and for no one
// else.
export class WebDriver {
  private m_output = "";
  private m_log?: WriteStream;

  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
  ) {}

  static async start(env: NodeJS.ProcessEnv, logFile?: string): Promise<WebDriver> {
    const port = await freePort();
    const child = spawnGroup("keyctl", ["session", "-", "/usr/bin/WebKitWebDriver", `--port=${port}`], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const driver = new WebDriver(child, `http://127.0.0.1:${port}`);
    // The programs the driver launches write to its output: kept whole for
    // the secrets check, and in the log file when one is given.
    const log = logFile ? (mkdirSync(path.dirname(logFile), { recursive: true }), createWriteStream(logFile)) : undefined;
    driver.m_log = log;
    for (const stream of [child.stdout!, child.stderr!]) {
      stream.on("data", (chunk: Buffer) => {
        driver.m_output += chunk.toString("utf8");
        log?.write(chunk);
      });
    }
    child.on("close", () => log?.end());
    await waitFor("WebKitWebDriver", async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
      return (await driver.request("GET", "/status")).value?.ready ? true : undefined;
    });
    return driver;
  }

  async request(method: string, route: string, body?: unknown): Promise<{ status: number; value: any }> {
    const response = await fetch(this.base + route, {
      method,
      headers: body === undefined ? undefined : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await response.json()) as { value: any };
    return { status: response.status, value: json.value };
  }

  // A session that launches the program with automation allowed.
  // Another browser (the benchmark's MiniBrowser) with `browser`.
  async newSession(browser: { binary: string; args: string[] } = { binary: programPath, args: [] }): Promise<Session> {
    const { status, value } = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": browser } },
    });
    if (status !== 200) throw new Error(`new session failed: ${JSON.stringify(value)}`);
    return new Session(this, value.sessionId as string);
  }

  // The programs this driver has launched that are still running.
  get pid(): number {
    return this.child.pid ?? 0;
  }

  async programs(): Promise<number[]> {
    try {
      const { stdout } = await run("ps", ["-o", "pid=,comm=", "--ppid", String(this.child.pid)]);
      return stdout.split("\n").map((line) => line.trim().split(/\s+/)).filter(([, comm]) => comm === path.basename(programPath).slice(0, 15)).map(([pid]) => Number(pid));
    } catch {
      return []; // ps exits 1 when there are none
    }
  }

  // Ends the programs a lost session left running: their threads' stacks go
  // to the driver's log first (the only trace of where they hung), then
  // they are killed and waited for, so the next start has the display alone.
  async endLostPrograms(): Promise<void> {
    for (const pid of await this.programs()) {
      const stacks = await run("gdb", ["-p", String(pid), "-batch", "-ex", "thread apply all bt"]).then(
        ({ stdout }) => stdout,
        (error) => `no stacks: ${error}`,
      );
      const note = `\n[harness] program ${pid} lost its session; its stacks:\n${stacks}\n`;
      this.m_output += note;
      this.m_log?.write(note);
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await waitFor("the lost programs to end", async () => ((await this.programs()).length === 0 ? true : undefined));
  }

  stop(): Promise<void> {
    return stop(this.child);
  }

  // Everything the driver and the programs it launched wrote so far.
  get output(): string {
    return this.m_output;
  }
}

// One automation session: the program's main web view.
export class Session {
  constructor(
    private readonly driver: WebDriver,
    readonly id: string,
  ) {}

  private async call(method: string, route: string, body?: unknown): Promise<any> {
    const { status, value } = await this.driver.request(method, `/session/${this.id}${route}`, body);
    if (status !== 200) throw new Error(`${method} ${route}: ${status} ${JSON.stringify(value)}`);
    return value;
  }

  url(): Promise<string> {
    return this.call("GET", "/url");
  }

  navigate(url: string): Promise<void> {
    return this.call("POST", "/url", { url });
  }

  refresh(): Promise<void> {
    return this.call("POST", "/refresh", {});
  }

  execute<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return this.call("POST", "/execute/sync", { script, args });
  }

  // `script` ends by calling `done(value)` (the last argument).
  executeAsync<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return this.call("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; ${script}`,
      args,
    });
  }

  // A native command through the page's own bridge; failures come back as
  // {error}. The page sets the bridge up with its first native call, which
  // follows its static markup.
  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<{ value?: T; error?: unknown }> {
    await waitFor("the page's bridge", async () => ((await this.execute<boolean>("return window.__TOVIX_BRIDGE__ !== undefined")) ? true : undefined));
    return this.executeAsync(
      `window.__TOVIX_BRIDGE__.invoke(arguments[0], arguments[1]).then((value) => done({ value }), (error) => done({ error: error ?? null }));`,
      [command, args],
    );
  }

  async find(xpath: string): Promise<string | undefined> {
    const { status, value } = await this.driver.request("POST", `/session/${this.id}/elements`, { using: "xpath", value: xpath });
    if (status !== 200 || !Array.isArray(value) || value.length === 0) return undefined;
    return value[0][ELEMENT] as string;
  }

  waitFor(xpath: string, timeoutMs?: number): Promise<string> {
    return waitFor(`an element ${xpath}`, () => this.find(xpath), timeoutMs);
  }

  // The page's visible text.
  async text(): Promise<string> {
    return this.execute<string>("return document.body ? document.body.innerText : ''");
  }

  waitForText(text: string, timeoutMs?: number): Promise<string> {
    return waitFor(`the text ${JSON.stringify(text)}`, async () => ((await this.text()).includes(text) ? text : undefined), timeoutMs);
  }

  // Clicks the element once it is there, enabled and holding still. The
  // driver clicks the point where it last saw the element, so a click while
  // the screen still settles (a notice above a list coming or going, rows
  // arriving) lands beside it, and the driver still reports success. With
  // `until`, the click counts once that element shows; a click that led
  // nowhere (the screen moved after all) is made again. Only for clicks that
  // may safely be repeated, such as moving between screens.
  async click(xpath: string, options: { until?: string } = {}): Promise<void> {
    const { until } = options;
    let clicked = false;
    await waitFor(`${xpath} to be clickable${until ? ` and lead to ${until}` : ""}`, async () => {
      if (clicked && until && (await this.find(until))) return true;
      const element = await this.find(xpath);
      if (!element) return undefined;
      const enabled = await this.call("GET", `/element/${element}/enabled`);
      if (!enabled || !(await this.holdsStill(element))) return undefined;
      const { status } = await this.driver.request("POST", `/session/${this.id}/element/${element}/click`, {});
      if (status !== 200) return undefined;
      clicked = true;
      if (!until) return true;
      return waitFor(until, () => this.find(until), CLICK_EFFECT_MS).then(() => true, () => undefined);
    });
  }

  // Whether the element keeps its place and size over a short while, in page
  // coordinates. Read by script: the driver's own rect answers "element not
  // interactable" for an element outside the view, which the click would
  // scroll to. Less than a pixel is no move.
  private async holdsStill(element: string): Promise<boolean> {
    const rect = () => this.execute<number[] | null>(
      "const e = arguments[0]; if (!e || !e.isConnected) return null; const r = e.getBoundingClientRect(); return [r.left + scrollX, r.top + scrollY, r.width, r.height];",
      [{ [ELEMENT]: element }]).catch(() => null);
    // Three looks: a page busy for a moment may skip one step of a move.
    const first = await rect();
    for (let look = 0; look < 2; look++) {
      await new Promise((resolve) => setTimeout(resolve, STILL_MS));
      const next = await rect();
      if (!first || !next || !first.every((value, i) => Math.abs(value - next[i]) < 1)) return false;
    }
    return true;
  }

  // A double click of the mouse on the element's centre: two presses in quick succession.
  async doubleClick(xpath: string): Promise<void> {
    const element = await this.waitFor(xpath);
    const press = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
    await this.call("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", origin: { [ELEMENT]: element }, x: 0, y: 0 }, ...press, ...press] }],
    });
    await this.call("DELETE", "/actions");
  }

  // Types into an input, as a user would. A re-render between finding the
  // field and typing replaces the element (the driver then cannot read its
  // editable state), so the field is found again and typed afresh.
  async type(xpath: string, text: string): Promise<void> {
    await waitFor(`${xpath} to take the text`, async () => {
      const element = await this.find(xpath);
      if (!element) return undefined;
      await this.call("POST", `/element/${element}/clear`, {});
      await this.call("POST", `/element/${element}/value`, { text });
      return true;
    });
  }

  // Picks files from disk into a file input, as the file chooser would: the
  // page reads them from disk, so a large file never passes through a script.
  async pickFiles(xpath: string, files: string[]): Promise<void> {
    const element = await this.waitFor(xpath);
    await this.call("POST", `/element/${element}/value`, { text: files.join("\n") });
  }

  async screenshot(file: string): Promise<Buffer> {
    const base64 = await this.call("GET", "/screenshot");
    const png = Buffer.from(base64 as string, "base64");
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, png);
    return png;
  }

  close(): Promise<void> {
    return this.call("DELETE", "");
  }
}
