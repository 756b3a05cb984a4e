import { logger } from "./logger";

// After the network comes back: reconnect the real-time channel, send what
// waited in the outbox, and refresh every cached answer.

export const SOCKET_WAIT_MS = 6_000;

export interface ReconnectDeps {
  isOnline(): boolean;
  subscribeOnline(listener: () => void): () => void;
  forceReconnect(reason: string): void;
  /** Resolves true once the channel reports itself open, false after the wait. */
  waitForChannelOpen(ms: number): Promise<boolean>;
  flushOutbox(): Promise<void>;
  invalidateAll(): void;
  dispatch(event: string): void;
}

export class ReconnectService {
  private wasOnline = false;
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly deps: ReconnectDeps) {}

  /** Runs once now, then on every return from offline. */
  start(): Promise<void> {
    this.wasOnline = this.deps.isOnline();
    this.unsubscribe = this.deps.subscribeOnline(() => {
      const online = this.deps.isOnline();
      const back = online && !this.wasOnline;
      this.wasOnline = online;
      if (back) void this.run("reconnect");
    });
    return this.deps.isOnline() ? this.run("start") : Promise.resolve();
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  private async run(kind: "start" | "reconnect"): Promise<void> {
    if (kind === "reconnect") {
      this.deps.forceReconnect("network back");
      if (!(await this.deps.waitForChannelOpen(SOCKET_WAIT_MS))) {
        logger.warn("[reconnect] realtime socket not back yet, sending over HTTP");
      }
    }
    try {
      await this.deps.flushOutbox();
    } catch (error) {
      logger.warn("[reconnect] outbox flush failed", error);
    }
    if (kind === "reconnect") {
      logger.warn("[reconnect] refreshing cached data");
      this.deps.invalidateAll();
      this.deps.dispatch("qv:network-reconnected");
    }
  }
}

// Outbox senders register here as the chat store arrives.
const flushers = new Set<() => Promise<void>>();

export function registerOutboxFlusher(flush: () => Promise<void>): () => void {
  flushers.add(flush);
  return () => flushers.delete(flush);
}

export async function flushOutboxes(): Promise<void> {
  for (const flush of [...flushers]) await flush();
}
