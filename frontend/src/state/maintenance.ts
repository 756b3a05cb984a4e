import { createStore } from "../lib/store";
import { isAppErrorShape } from "../lib/errors";
import { parseJsonOrNull } from "../lib/restResponse";
import { logger } from "./logger";

// Maintenance announced by the service (503 with code "maintenance"). While it
// lasts, "/status" is probed every 30 s and whenever the page becomes visible;
// any answer below 500 or any command success ends it.

export interface MaintenanceInfo {
  message: string | null;
  until: string | null;
}

export const MAINTENANCE_PROBE_MS = 30_000;

export type MaintenanceProbe = () => Promise<{ status: number; bodyText: string }>;

function cleanText(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value.trim() : null;
}

export class MaintenanceDetector {
  private readonly state = createStore<MaintenanceInfo | null>(null);
  private readonly hiddenFlag = createStore(false);
  private readonly endListeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private inFlight: Promise<void> | null = null;
  private visibilityHooked = false;

  constructor(private probe: MaintenanceProbe) {}

  setProbe(probe: MaintenanceProbe): void {
    this.probe = probe;
  }

  current(): MaintenanceInfo | null {
    return this.state.get();
  }

  /** What the maintenance screen shows: nothing while the member hid it. */
  forDisplay(): MaintenanceInfo | null {
    return this.hiddenFlag.get() ? null : this.state.get();
  }

  hide(): void {
    this.hiddenFlag.set(true);
  }

  subscribe(listener: () => void): () => void {
    const a = this.state.subscribe(listener);
    const b = this.hiddenFlag.subscribe(listener);
    return () => {
      a();
      b();
    };
  }

  onEnd(listener: () => void): () => void {
    this.endListeners.add(listener);
    return () => this.endListeners.delete(listener);
  }

  readAnswer(status: number, bodyText: string): void {
    if (status === 503) {
      const body = parseJsonOrNull(bodyText) as { code?: unknown; maintenance?: Record<string, unknown> } | null;
      if (body && body.code === "maintenance") {
        const untilText = cleanText(body.maintenance?.until);
        const until = untilText !== null && !Number.isNaN(Date.parse(untilText)) ? untilText : null;
        this.enter({ message: cleanText(body.maintenance?.message), until }, true);
        return;
      }
    }
    if (status < 500) this.end();
  }

  readCommandError(error: unknown): void {
    if (!isAppErrorShape(error) || error.kind !== "Api") return;
    const m = error.message as { code?: unknown } | undefined;
    if (typeof m === "object" && m !== null && m.code === "maintenance") {
      this.enter({ message: null, until: null }, false);
      void this.runProbe();
    }
  }

  commandSucceeded(): void {
    this.end();
  }

  /** A probe asked for by the member ("Try Again") must see the service as
   * it is now: one already under way may have been sent before it came back,
   * so another follows it. */
  retryNow(): Promise<void> {
    return this.inFlight ? this.inFlight.then(() => this.runProbe()) : this.runProbe();
  }

  runProbe(): Promise<void> {
    if (!this.inFlight) {
      this.inFlight = this.probe()
        .then(({ status, bodyText }) => this.readAnswer(status, bodyText))
        .catch((error) => logger.warn("[maintenance] probe failed", error))
        .finally(() => {
          this.inFlight = null;
        });
    }
    return this.inFlight;
  }

  private enter(info: MaintenanceInfo, detailed: boolean): void {
    const known = this.state.get();
    if (known && !detailed) return;
    if (!known || known.message !== info.message || known.until !== info.until) this.state.set(info);
    if (!this.timer) this.timer = setInterval(() => void this.runProbe(), MAINTENANCE_PROBE_MS);
    this.hookVisibility();
  }

  private end(): void {
    if (!this.state.get()) return;
    this.state.set(null);
    this.hiddenFlag.set(false);
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    for (const listener of [...this.endListeners]) listener();
  }

  private hookVisibility(): void {
    if (this.visibilityHooked || typeof document === "undefined") return;
    this.visibilityHooked = true;
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && this.state.get()) void this.runProbe();
    });
  }
}
