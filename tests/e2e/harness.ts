// Runs the real program for end-to-end tests: a private X server (Xvfb), a
// private home, the program itself and WebKitWebDriver attached to it.
import { spawn, execFile, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");

// The program under test: TOVIX_BINARY, else the test build.
export const programPath = process.env.TOVIX_BINARY ?? path.join(repoRoot, "build/test/tovix");
// Where screenshots and logs go: TOVIX_RESULTS_DIR, else build/results.
export const resultsDir = process.env.TOVIX_RESULTS_DIR ?? path.join(repoRoot, "build/results");

export async function waitFor<T>(what: string, probe: () => Promise<T | undefined>, timeoutMs = 30_000): Promise<T> {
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

function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 5_000);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// One X server on a display number it picks itself (-displayfd).
export class Display {
  private constructor(
    readonly name: string,
    private readonly server: ChildProcess,
  ) {}

  static async start(): Promise<Display> {
    const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    const number = await new Promise<string>((resolve, reject) => {
      let text = "";
      const pipe = server.stdio[3] as NodeJS.ReadableStream;
      pipe.on("data", (chunk) => {
        text += chunk.toString();
        if (text.includes("\n")) resolve(text.trim());
      });
      server.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
      server.once("error", reject);
    });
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

  async screenshot(file: string): Promise<void> {
    mkdirSync(path.dirname(file), { recursive: true });
    await run("import", ["-window", "root", file], { env: { ...process.env, DISPLAY: this.name } });
  }

  stop(): Promise<void> {
    return stop(this.server);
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
      NO_AT_BRIDGE: "1",
      LIBGL_ALWAYS_SOFTWARE: "1",
    };
  }

  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

export class Program {
  private output = "";
  private constructor(private readonly child: ChildProcess) {
    child.stdout?.on("data", (chunk) => (this.output += chunk.toString()));
    child.stderr?.on("data", (chunk) => (this.output += chunk.toString()));
  }

  static start(env: NodeJS.ProcessEnv): Program {
    return new Program(spawn(programPath, [], { env, stdio: ["ignore", "pipe", "pipe"] }));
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

// WebKitWebDriver, started on a free port; sessions launch the program.
export class WebDriver {
  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
  ) {}

  static async start(env: NodeJS.ProcessEnv): Promise<WebDriver> {
    const port = await freePort();
    const child = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "ignore"] });
    const driver = new WebDriver(child, `http://127.0.0.1:${port}`);
    await waitFor("WebKitWebDriver", async () => ((await driver.request("GET", "/status")).value?.ready ? true : undefined));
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
  async newSession(): Promise<string> {
    const { status, value } = await this.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: programPath, args: [] } } },
    });
    if (status !== 200) throw new Error(`new session failed: ${JSON.stringify(value)}`);
    return value.sessionId as string;
  }

  stop(): Promise<void> {
    return stop(this.child);
  }
}
