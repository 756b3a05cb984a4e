import { readKey, writeKey } from "../lib/storage";
import { createStore } from "../lib/store";
import { isConnectionFailure } from "../lib/errors";
import { logger } from "./logger";

// Whether the service can be reached: the browser's online flag, plus a
// suspicion raised by connection failures and cleared by any answer. While
// suspected offline, "/status" is probed every 15 s.

export const LAST_CONTACT_KEY = "tovix.network.lastServerContactAt";
export const PROBE_INTERVAL_MS = 15_000;
const CONTACT_WRITE_INTERVAL_MS = 30_000;

export type StatusProbe = () => Promise<unknown>;


export class ConnectivityTracker {
  private browserOnline = true;
  private suspected = false;
  private lastContact: number | null;
  private lastWrite = 0;
  private probeTimer: ReturnType<typeof setInterval> | null = null;
  private probing = false;
  private readonly offline = createStore(false, (e) => logger.warn("[network] listener failed", e));
  private started = false;

  constructor(private probe: StatusProbe) {
    const stored = Number(readKey(LAST_CONTACT_KEY));
    this.lastContact = Number.isFinite(stored) && stored > 0 ? stored : null;
  }

  setProbe(probe: StatusProbe): void {
    this.probe = probe;
  }

  start(): void {
    if (this.started || typeof window === "undefined") return;
    this.started = true;
    this.browserOnline = navigator.onLine ?? true;
    window.addEventListener("offline", () => {
      this.browserOnline = false;
      this.update();
    });
    window.addEventListener("online", () => {
      this.browserOnline = true;
      this.update();
      if (this.suspected) void this.runProbe();
    });
    this.update();
  }

  isOffline(): boolean {
    return this.offline.get();
  }

  lastServerContactAt(): number | null {
    return this.lastContact;
  }

  subscribe(listener: () => void): () => void {
    return this.offline.subscribe(listener);
  }

  recordContact(): void {
    const now = Date.now();
    this.lastContact = now;
    if (now - this.lastWrite >= CONTACT_WRITE_INTERVAL_MS) {
      this.lastWrite = now;
      writeKey(LAST_CONTACT_KEY, String(now));
    }
    if (this.suspected) {
      this.suspected = false;
      this.update();
    }
  }

  noteFailure(error: unknown): void {
    if (!isConnectionFailure(error) || this.suspected) return;
    this.suspected = true;
    this.update();
  }

  /** For tests and the browser's events alike. */
  setBrowserOnline(online: boolean): void {
    this.browserOnline = online;
    this.update();
  }

  private update(): void {
    this.offline.set(!this.browserOnline || this.suspected);
    const wantProbe = this.suspected && this.browserOnline;
    if (wantProbe && !this.probeTimer) {
      this.probeTimer = setInterval(() => void this.runProbe(), PROBE_INTERVAL_MS);
    } else if (!wantProbe && this.probeTimer) {
      clearInterval(this.probeTimer);
      this.probeTimer = null;
    }
  }

  private async runProbe(): Promise<void> {
    if (this.probing) return;
    this.probing = true;
    try {
      await this.probe();
      this.recordContact();
    } catch (error) {
      if (!isConnectionFailure(error)) this.recordContact();
    } finally {
      this.probing = false;
    }
  }
}
