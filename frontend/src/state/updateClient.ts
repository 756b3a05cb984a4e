import { listen } from "../bridge";
import { createStore } from "../lib/store";
import { readKey, writeKey } from "../lib/storage";
import { logger } from "./logger";

// The page's side of the front-end updater: the check result, the pending
// update the prompt asks about, the install with its progress.

export type UpdatePhase =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "downloading"; downloaded: number; total: number | null }
  | { phase: "installing" }
  | { phase: "done" };

export interface CheckResult {
  available: boolean;
  version: string | null;
  requiresBinaryUpdate: boolean;
  notes: string | null;
}

export interface PendingUpdate {
  version: string;
  notes: string | null;
  autoStart?: boolean;
}

const BINARY_MARKER = "[BINARY_REQUIRED]";
export const JUST_UPDATED_KEY = "hotswap-just-updated-version";

/** The updater's answer as the page reads it; the program-update marker leaves the notes. */
export function readCheckResult(answer: unknown): CheckResult {
  const a = (answer ?? {}) as { available?: unknown; version?: unknown; notes?: unknown };
  const raw = typeof a.notes === "string" ? a.notes : "";
  const requiresBinaryUpdate = raw.includes(BINARY_MARKER);
  const notes = raw.split(BINARY_MARKER).join("").trim();
  return {
    available: a.available === true,
    version: typeof a.version === "string" ? a.version : null,
    requiresBinaryUpdate,
    notes: notes === "" ? null : notes,
  };
}

/** "2.1.0-ota.7.1767225600" → shown "2.1.0" with the build time in milliseconds. */
export function readVersionText(text: string): { shown: string; builtAt: number | null } {
  const at = text.indexOf("-ota.");
  if (at < 0) return { shown: text, builtAt: null };
  const time = /\.(\d{9,})$/.exec(text.slice(at + 5));
  return { shown: text.slice(0, at), builtAt: time ? Number(time[1]) * 1000 : null };
}

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export class UpdateClient {
  readonly progress = createStore<UpdatePhase>({ phase: "idle" });
  readonly pending = createStore<PendingUpdate | null>(null);
  private installing: Promise<string> | null = null;
  private resolveStartupDone!: () => void;
  readonly startupCheckDone = new Promise<void>((resolve) => (this.resolveStartupDone = resolve));

  constructor(private readonly invoke: Invoke, private readonly reload: () => void = () => window.location.reload()) {}

  autoInstall(): boolean {
    return readKey("hotswap-auto-update") === "true";
  }

  setAutoInstall(on: boolean): void {
    writeKey("hotswap-auto-update", on ? "true" : "false");
  }

  /** Follows the updater's progress events; answers a function that stops following. */
  async follow(): Promise<() => void> {
    const stops = await Promise.all([
      listen<{ downloaded?: number; total?: number | null }>("hotswap://download-progress", (e) => this.onProgress(e.payload)),
      listen<{ event?: string }>("hotswap://lifecycle", (e) => this.onLifecycle(e.payload)),
    ]);
    return () => stops.forEach((stop) => stop());
  }

  onProgress(payload: { downloaded?: number; total?: number | null } | null): void {
    const now = this.progress.get();
    if (now.phase !== "downloading" || !payload) return;
    const downloaded = typeof payload.downloaded === "number" ? Math.max(now.downloaded, payload.downloaded) : now.downloaded;
    const total = typeof payload.total === "number" ? payload.total : now.total;
    this.progress.set({ phase: "downloading", downloaded, total });
  }

  onLifecycle(payload: { event?: string } | null): void {
    const now = this.progress.get();
    if (payload?.event !== "download-complete" || now.phase !== "downloading") return;
    this.progress.set({ phase: "downloading", downloaded: now.total ?? now.downloaded, total: now.total });
    setTimeout(() => {
      if (this.progress.get().phase === "downloading") this.progress.set({ phase: "installing" });
    }, 250);
  }

  /** The start-up check: install at once with auto-install on, else leave the update pending for the prompt. */
  async startupCheck(checksEnabled: boolean): Promise<void> {
    try {
      if (!checksEnabled) return;
      const result = await this.check();
      if (!result.available || result.requiresBinaryUpdate || !result.version) return;
      if (this.autoInstall()) {
        await this.install();
        this.reload();
      } else {
        this.pending.set({ version: result.version, notes: result.notes });
      }
    } catch (error) {
      logger.warn("[hotswap] Auto-update check failed:", error);
    } finally {
      this.resolveStartupDone();
    }
  }

  async check(): Promise<CheckResult> {
    this.progress.set({ phase: "checking" });
    try {
      return readCheckResult(await this.invoke("plugin:hotswap|hotswap_check"));
    } finally {
      this.progress.set({ phase: "idle" });
    }
  }

  /** One install at a time; a second call joins the running one. */
  install(): Promise<string> {
    this.installing ??= (async () => {
      this.progress.set({ phase: "downloading", downloaded: 0, total: null });
      try {
        const answer = await this.invoke<unknown>("plugin:hotswap|hotswap_apply");
        const version = typeof answer === "string" ? answer : String((answer as { version?: unknown } | null)?.version ?? "");
        this.progress.set({ phase: "done" });
        writeKey(JUST_UPDATED_KEY, version);
        return version;
      } catch (error) {
        this.progress.set({ phase: "idle" });
        throw error;
      } finally {
        this.installing = null;
      }
    })();
    return this.installing;
  }
}
