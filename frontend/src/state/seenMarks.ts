import { useEffect } from "react";
import { readSetting, writeSetting } from "../data/settingsTable";
import { logger } from "./logger";

// How far the member has looked at each list: the time up to which its
// entries count as seen, kept in the profile's settings.

export type SeenList = "interest" | "interestViews" | "interestTaps" | "interestSent" | "inbox" | "rightNow";
export type SeenTimestamps = Record<SeenList, number>;

export const SEEN_SETTING = "seenTimestamps";
const NEVER: SeenTimestamps = { interest: 0, interestViews: 0, interestTaps: 0, interestSent: 0, inbox: 0, rightNow: 0 };
// Lists re-mark themselves whenever what they show changes (every chat-store
// change for the inbox), so the stored copy is written at most this often.
const WRITE_INTERVAL_MS = 5_000;
const SEEN_EVENTS: Partial<Record<SeenList, string>> = { interest: "qv:interest-seen", inbox: "qv:inbox-seen", rightNow: "qv:rightnow-seen" };

export interface SeenStorage {
  read(): Promise<unknown>;
  write(value: SeenTimestamps): Promise<void>;
}

const settingsStorage: SeenStorage = {
  read: () => readSetting(SEEN_SETTING),
  write: (value) => writeSetting(SEEN_SETTING, value),
};

export class SeenMarks {
  private marks: SeenTimestamps = { ...NEVER };
  private lastWriteAt = -Infinity;
  private pendingWrite: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly storage: SeenStorage = settingsStorage, private readonly now: () => number = Date.now) {}

  /** The stored times over the defaults; a field of the wrong type keeps its default. */
  async load(): Promise<SeenTimestamps> {
    // A write still waiting belongs to the member before; it must not land in this one's settings.
    if (this.pendingWrite) clearTimeout(this.pendingWrite);
    this.pendingWrite = null;
    this.lastWriteAt = -Infinity;
    this.marks = { ...NEVER };
    try {
      const stored = await this.storage.read();
      if (stored && typeof stored === "object") {
        for (const list of Object.keys(NEVER) as SeenList[]) {
          const time = (stored as Record<string, unknown>)[list];
          if (typeof time === "number" && Number.isFinite(time)) this.marks[list] = time;
        }
      }
    } catch (error) {
      logger.warn("[seen] loading the seen marks failed", error);
    }
    return { ...this.marks };
  }

  seenAt(list: SeenList): number {
    return this.marks[list];
  }

  /** Marks the list seen at once; the stored copy follows within the write interval. */
  async markSeen(list: SeenList, time = this.now()): Promise<void> {
    this.marks = { ...this.marks, [list]: time };
    const wait = this.lastWriteAt + WRITE_INTERVAL_MS - this.now();
    if (wait <= 0) await this.store();
    else this.pendingWrite ??= setTimeout(() => {
      this.pendingWrite = null;
      void this.store();
    }, wait);
    const event = SEEN_EVENTS[list];
    if (event) window.dispatchEvent(new CustomEvent(event, { detail: time }));
  }

  private async store(): Promise<void> {
    this.lastWriteAt = this.now();
    try {
      await this.storage.write(this.marks);
    } catch (error) {
      logger.warn("[seen] storing the seen marks failed", error);
    }
  }
}

let shared: SeenMarks | null = null;

export function seenMarks(): SeenMarks {
  shared ??= new SeenMarks();
  return shared;
}

/** Marks the lists seen while a screen shows them, and again whenever what it shows changes. */
export function useMarkSeen(lists: readonly SeenList[], shown: unknown): void {
  const key = lists.join(",");
  useEffect(() => {
    for (const list of key.split(",") as SeenList[]) void seenMarks().markSeen(list);
  }, [key, shown]);
}
