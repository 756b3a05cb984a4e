import { logger } from "./logger";
import type { ServiceFrame } from "./chatSocket";

// The event follower: applies the account's numbered events once and in
// order, whether they come live over the channel or from the event log, and
// remembers how far it got so a restart resumes there.

export const GAP_WAIT_MS = 600;
export const HOLD_RELEASE_MS = 8_000;
export const PERSIST_DELAY_MS = 1_000;
export const SYNC_STATE_KEY = "chatSyncStateV1";
export const GAP_SINCE_KEY = "chatSyncGapSinceV1";

export interface EventLogPage {
  items: ServiceFrame[];
  cursor: number | null;
  hasMore: boolean;
  reset: boolean;
}

export interface FollowerDeps {
  /** The event log after `after`, or its current end without it. */
  listEvents(after?: number): Promise<EventLogPage>;
  apply(frame: ServiceFrame, replay: boolean): Promise<void>;
  readSetting<T>(key: string): Promise<T | null>;
  writeSetting(key: string, value: unknown): Promise<void>;
  isCurrent(): boolean;
  onCaughtUp(reset: boolean): void;
  now?: () => number;
}

export class ChatFollower {
  private cursor: number | null = null;
  private tracking = false;
  private readonly held = new Map<number, ServiceFrame>();
  private readonly applying = new Set<number>();
  private persisted = 0;
  private catchUp: Promise<void> | null = null;
  private again = false;
  private released = false;
  private gapTimer: ReturnType<typeof setTimeout> | null = null;
  private holdTimer: ReturnType<typeof setTimeout> | null = null;
  private persistTimer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<void> = Promise.resolve();
  private stopped = false;
  private readonly now: () => number;

  constructor(private readonly deps: FollowerDeps) {
    this.now = deps.now ?? Date.now;
  }

  /** Reads the stored cursor (or the log's end) and catches up. */
  async start(): Promise<void> {
    await this.startingPoint();
    await this.requestCatchUp();
  }

  async stop(): Promise<void> {
    this.stopped = true;
    for (const timer of [this.gapTimer, this.holdTimer, this.persistTimer]) if (timer) clearTimeout(timer);
    this.gapTimer = this.holdTimer = this.persistTimer = null;
    await this.persist(false);
  }

  currentCursor(): number | null {
    return this.cursor;
  }

  /** A live event from the channel. */
  onLive(frame: ServiceFrame): Promise<void> {
    const seq = typeof frame.seq === "number" && Number.isInteger(frame.seq) ? frame.seq : null;
    if (seq === null || this.stopped) return this.run(frame, false);
    if (this.catchUp && !this.released) {
      this.held.set(seq, frame);
      return Promise.resolve();
    }
    if (this.catchUp || !this.tracking || this.cursor === null) return this.run(frame, false);
    if (seq <= this.cursor) return Promise.resolve();
    this.held.set(seq, frame);
    return this.drain();
  }

  /** Runs a catch-up, or asks the running one to run again. */
  requestCatchUp(): Promise<void> {
    if (this.catchUp) {
      this.again = true;
      return this.catchUp;
    }
    this.catchUp = this.runCatchUp().finally(() => {
      this.catchUp = null;
      if (this.again && !this.stopped) {
        this.again = false;
        void this.requestCatchUp();
      } else if (this.held.size > 0 && !this.stopped) {
        // Held while the catch-up was finishing, after its last drain.
        void (this.tracking ? this.drain() : this.releaseHeld());
      }
    });
    return this.catchUp;
  }

  private async startingPoint(): Promise<void> {
    const stored = await this.deps.readSetting<{ cursor?: unknown }>(SYNC_STATE_KEY).catch(() => null);
    if (stored && typeof stored.cursor === "number") {
      this.cursor = this.persisted = stored.cursor;
      return;
    }
    try {
      const page = await this.deps.listEvents();
      if (typeof page.cursor !== "number") return;
      this.cursor = page.cursor;
      logger.info("[chat-sync] starting from", page.cursor);
      await this.persist(true);
    } catch (error) {
      logger.warn("[chat-sync] could not get a starting point", error);
    }
  }

  /** Applies one event at a time, in the order asked. */
  private run(frame: ServiceFrame, replay: boolean): Promise<void> {
    const seq = typeof frame.seq === "number" ? frame.seq : null;
    if (seq !== null) this.applying.add(seq);
    const job = this.chain.then(async () => {
      try {
        await this.deps.apply(frame, replay);
      } catch (error) {
        logger.warn("[chat-sync] handling an event failed", { type: frame.type, error });
      } finally {
        if (seq !== null) this.applying.delete(seq);
        this.schedulePersist();
      }
    });
    this.chain = job;
    return job;
  }

  private drain(): Promise<void> {
    const jobs: Promise<void>[] = [];
    for (const seq of [...this.held.keys()]) if (this.cursor !== null && seq <= this.cursor) this.held.delete(seq);
    while (this.cursor !== null && this.held.has(this.cursor + 1)) {
      const next = this.cursor + 1;
      const frame = this.held.get(next)!;
      this.held.delete(next);
      this.cursor = next;
      jobs.push(this.run(frame, false));
    }
    if (this.held.size === 0) {
      if (this.gapTimer) clearTimeout(this.gapTimer);
      this.gapTimer = null;
    } else if (!this.gapTimer) {
      this.gapTimer = setTimeout(() => {
        this.gapTimer = null;
        if (this.held.size === 0 || this.stopped) return;
        logger.warn("[chat-sync] an event is missing, asking for it", { after: this.cursor });
        void this.requestCatchUp();
      }, GAP_WAIT_MS);
    }
    return Promise.all(jobs).then(() => undefined);
  }

  private releaseHeld(): Promise<void> {
    const frames = [...this.held.entries()].sort(([a], [b]) => a - b).map(([, f]) => f);
    this.held.clear();
    return Promise.all(frames.map((f) => this.run(f, false))).then(() => undefined);
  }

  private async runCatchUp(): Promise<void> {
    if (this.gapTimer) clearTimeout(this.gapTimer);
    this.gapTimer = null;
    this.released = false;
    this.holdTimer = setTimeout(() => {
      this.holdTimer = null;
      logger.warn("[chat-sync] catching up takes long, letting live events through");
      this.released = true;
      void this.releaseHeld();
    }, HOLD_RELEASE_MS);
    let applied = false;
    let reset = false;
    try {
      if (this.cursor === null) await this.startingPoint();
      if (this.cursor === null) return;
      for (;;) {
        const page = await this.deps.listEvents(this.cursor);
        if (page.reset) {
          const gap = await this.deps.readSetting(GAP_SINCE_KEY).catch(() => null);
          if (gap === null) {
            const stored = await this.deps.readSetting<{ at?: unknown }>(SYNC_STATE_KEY).catch(() => null);
            await this.deps.writeSetting(GAP_SINCE_KEY, typeof stored?.at === "number" ? stored.at : 0);
          }
          logger.warn("[chat-sync] the event log no longer reaches back, checking the chats instead", { had: this.cursor, now: page.cursor });
          if (typeof page.cursor === "number") this.cursor = page.cursor;
          await this.persist(true);
          reset = true;
          break;
        }
        for (const item of page.items) {
          const seq = typeof item.seq === "number" ? item.seq : null;
          const live = seq !== null ? this.held.get(seq) : undefined;
          if (seq !== null && this.cursor !== null && seq <= this.cursor) continue;
          if (live) this.held.delete(seq!);
          if (seq !== null) this.cursor = Math.max(this.cursor ?? seq, seq);
          await this.run(live ?? item, live === undefined);
          applied = true;
        }
        if (typeof page.cursor === "number") this.cursor = Math.max(this.cursor ?? page.cursor, page.cursor);
        await this.persist(!page.hasMore);
        if (!page.hasMore) break;
      }
      this.tracking = true;
      if (applied || reset) this.deps.onCaughtUp(reset);
    } catch (error) {
      logger.warn("[chat-sync] catching up failed", error);
    } finally {
      if (this.holdTimer) clearTimeout(this.holdTimer);
      this.holdTimer = null;
      if (this.tracking) await this.drain();
      else await this.releaseHeld();
    }
  }

  private schedulePersist(): void {
    if (this.persistTimer || this.stopped) return;
    this.persistTimer = setTimeout(() => {
      this.persistTimer = null;
      void this.persist(false);
    }, PERSIST_DELAY_MS);
  }

  /** Stores the cursor, never past an event still being applied. */
  private async persist(force: boolean): Promise<void> {
    if (this.cursor === null || !this.deps.isCurrent()) return;
    let value = this.cursor;
    if (this.applying.size > 0) value = Math.min(value, Math.min(...this.applying) - 1);
    if (value < this.persisted || (value === this.persisted && !force)) return;
    try {
      await this.deps.writeSetting(SYNC_STATE_KEY, { cursor: value, at: this.now() });
      this.persisted = value;
    } catch (error) {
      logger.warn("[chat-sync] could not store the event number", error);
    }
  }
}
