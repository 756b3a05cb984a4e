import { logger } from "./logger";

// Tells the native side whether the page is in front, and forces the
// real-time channel to reconnect after a long absence, a return of the
// network or the machine waking from sleep.

export const RESUME_AFTER_MS = 5 * 60_000;
export const WAKE_TICK_MS = 15_000;
export const WAKE_LATENESS_MS = 60_000;
export const RECONNECT_GAP_MS = 5_000;

export interface PageEnvironment {
  isVisible(): boolean;
  onVisibilityChange(listener: () => void): () => void;
  onOnline(listener: () => void): () => void;
}

export const browserEnvironment: PageEnvironment = {
  isVisible: () => document.visibilityState === "visible",
  onVisibilityChange(listener) {
    document.addEventListener("visibilitychange", listener);
    return () => document.removeEventListener("visibilitychange", listener);
  },
  onOnline(listener) {
    window.addEventListener("online", listener);
    return () => window.removeEventListener("online", listener);
  },
};

export type CallMethod = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Forces the real-time channel to reconnect, at most once every 5 s. */
export class Reconnector {
  private last = -Infinity;

  constructor(private readonly call: CallMethod) {}

  force(reason: string): void {
    const now = Date.now();
    if (now - this.last < RECONNECT_GAP_MS) return;
    this.last = now;
    logger.info("[lifecycle] forcing a real-time reconnect:", reason);
    this.call("ws_reconnect").catch((error) => logger.warn("[lifecycle] ws_reconnect failed", error));
  }
}

export class LifecycleSignals {
  private hiddenSince: number | null = null;
  private reportedActive = false;
  private lastTick = 0;
  private cleanups: (() => void)[] = [];

  constructor(
    private readonly call: CallMethod,
    private readonly env: PageEnvironment = browserEnvironment,
    private readonly reconnector: Reconnector = new Reconnector(call),
  ) {}

  start(): void {
    if (this.env.isVisible()) this.reportActive();
    else this.hiddenSince = Date.now();
    this.cleanups.push(this.env.onVisibilityChange(() => this.visibilityChanged()));
    this.cleanups.push(this.env.onOnline(() => this.forceReconnect("network online")));
    this.lastTick = Date.now();
    const timer = setInterval(() => this.tick(), WAKE_TICK_MS);
    this.cleanups.push(() => clearInterval(timer));
  }

  stop(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  forceReconnect(reason: string): void {
    this.reconnector.force(reason);
  }

  // Only ever "active": the native side closes the real-time link when told
  // the page is inactive, and a hidden window must still get live messages
  // for the desktop notifications.
  private reportActive(): void {
    if (this.reportedActive) return;
    this.reportedActive = true;
    this.call("set_app_active", { active: true }).catch((error) => logger.warn("[lifecycle] set_app_active failed", error));
  }

  private visibilityChanged(): void {
    if (!this.env.isVisible()) {
      this.hiddenSince = Date.now();
      return;
    }
    this.reportActive();
    const hiddenFor = this.hiddenSince === null ? 0 : Date.now() - this.hiddenSince;
    this.hiddenSince = null;
    if (hiddenFor >= RESUME_AFTER_MS) this.forceReconnect(`resumed after ${Math.round(hiddenFor / 1000)}s`);
  }

  private tick(): void {
    const now = Date.now();
    const late = now - this.lastTick - WAKE_TICK_MS;
    this.lastTick = now;
    if (late > WAKE_LATENESS_MS && this.env.isVisible()) this.forceReconnect(`woke after ${Math.round(late / 1000)}s asleep`);
  }
}
