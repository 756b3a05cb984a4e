import { logger } from "../state/logger";
import { errorText, isLockError, type SqlHandle } from "./sqlHandle";

// One queue per database: a write waits until the previous write of the same
// database has settled, then runs its body in up to five attempts. A body runs
// inside one immediate transaction, so a lock met half way through rolls the
// whole body back and the retry never applies part of it twice.

export const RETRY_DELAYS_MS = [30, 80, 180, 350];

export interface WriteOptions {
  /** Statements that cannot run in a transaction (VACUUM, journal mode) run bare. */
  transaction?: boolean;
}

export type Sleep = (ms: number) => Promise<void>;
const realSleep: Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class WriteQueue {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly logTag: string,
    private readonly sleep: Sleep = realSleep,
  ) {}

  run<T>(db: SqlHandle, label: string, body: (db: SqlHandle) => Promise<T>, options: WriteOptions = {}): Promise<T> {
    const job = this.tail.then(
      () => this.attempt(db, label, body, options.transaction ?? true),
      () => this.attempt(db, label, body, options.transaction ?? true),
    );
    this.tail = job.catch(() => undefined);
    return job;
  }

  private async attempt<T>(db: SqlHandle, label: string, body: (db: SqlHandle) => Promise<T>, transaction: boolean): Promise<T> {
    for (let attempt = 1; ; attempt++) {
      try {
        const result = transaction ? await inTransaction(db, body, this.logTag) : await body(db);
        if (attempt > 1) logger.warn(`[${this.logTag}] recovered from sqlite lock`, { label, attempt });
        return result;
      } catch (error) {
        if (!isLockError(error) || attempt > RETRY_DELAYS_MS.length) throw error;
        const delayMs = RETRY_DELAYS_MS[attempt - 1];
        logger.warn(`[${this.logTag}] sqlite lock during write, retrying`, { label, attempt, delayMs });
        await this.sleep(delayMs);
      }
    }
  }
}

// The native connection outlives a page reload, so a reload in the middle of
// a body leaves its transaction open on the connection this page reuses.
const OPEN_TRANSACTION = /within a transaction/i;

async function begin(db: SqlHandle, logTag: string): Promise<void> {
  try {
    await db.execute("BEGIN IMMEDIATE");
  } catch (error) {
    if (!OPEN_TRANSACTION.test(errorText(error))) throw error;
    // Only an earlier page can own it: this queue runs one body at a time.
    logger.warn(`[${logTag}] rolling back a transaction left open by an earlier page`);
    await db.execute("ROLLBACK");
    await db.execute("BEGIN IMMEDIATE");
  }
}

async function inTransaction<T>(db: SqlHandle, body: (db: SqlHandle) => Promise<T>, logTag: string): Promise<T> {
  await begin(db, logTag);
  try {
    const result = await body(db);
    await db.execute("COMMIT");
    return result;
  } catch (error) {
    try {
      await db.execute("ROLLBACK");
    } catch {
      // Nothing was open (the commit itself may have ended it).
    }
    throw error;
  }
}
