import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChatFollower, GAP_SINCE_KEY, SYNC_STATE_KEY, type EventLogPage } from "./chatFollower";
import type { ServiceFrame } from "./chatSocket";

const ev = (seq: number): ServiceFrame => ({ type: "message", seq, data: { n: seq } });

function harness(options: { settings?: Record<string, unknown>; log?: (after?: number) => EventLogPage } = {}) {
  const settings: Record<string, unknown> = { ...options.settings };
  const applied: [number | undefined, boolean][] = [];
  const asked: (number | undefined)[] = [];
  const caughtUp: boolean[] = [];
  const follower = new ChatFollower({
    listEvents: async (after) => {
      asked.push(after);
      return options.log?.(after) ?? { items: [], cursor: after ?? 0, hasMore: false, reset: false };
    },
    apply: async (frame, replay) => void applied.push([frame.seq, replay]),
    readSetting: async <T,>(key: string) => (key in settings ? (settings[key] as T) : null),
    writeSetting: async (key, value) => void (settings[key] = value),
    isCurrent: () => true,
    onCaughtUp: (reset) => caughtUp.push(reset),
    now: () => 5_000,
  });
  return { follower, settings, applied, asked, caughtUp };
}

describe("ChatFollower", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  it.each([
    { live: [5, 7, 6], applied: [5, 6, 7] },
    { live: [5, 4, 3, 6], applied: [5, 6] },
    { live: [6, 5, 5, 7], applied: [5, 6, 7] },
  ])("after cursor 4, live $live are applied as $applied", async ({ live, applied }) => {
    const h = harness({ settings: { [SYNC_STATE_KEY]: { cursor: 4, at: 1 } } });
    await h.follower.start();
    for (const seq of live) await h.follower.onLive(ev(seq));
    expect(h.applied).toEqual(applied.map((seq) => [seq, false]));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(h.settings[SYNC_STATE_KEY]).toEqual({ cursor: applied.at(-1), at: 5_000 });
  });

  it("a hole still open after 600 ms is filled from the log; the held live copy is applied as live", async () => {
    let pushed = false;
    const h = harness({
      settings: { [SYNC_STATE_KEY]: { cursor: 5, at: 1 } },
      log: (after) => (pushed && after === 5 ? { items: [ev(6), ev(7)], cursor: 7, hasMore: false, reset: false } : { items: [], cursor: after ?? 0, hasMore: false, reset: false }),
    });
    await h.follower.start();
    pushed = true;
    h.asked.length = 0;
    await h.follower.onLive(ev(7));
    await vi.advanceTimersByTimeAsync(599);
    expect(h.asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(h.applied).toEqual([[6, true], [7, false]]));
    expect(h.asked).toEqual([5]);
    expect(h.caughtUp).toEqual([false]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect((h.settings[SYNC_STATE_KEY] as { cursor: number }).cursor).toBe(7);
  });

  it("a reset stores the gap time once, even when it happens twice", async () => {
    const h = harness({
      settings: { [SYNC_STATE_KEY]: { cursor: 3, at: 1_234 } },
      log: () => ({ items: [], cursor: 50, hasMore: false, reset: true }),
    });
    await h.follower.start();
    expect(h.settings[GAP_SINCE_KEY]).toBe(1_234);
    expect(h.follower.currentCursor()).toBe(50);
    h.settings[SYNC_STATE_KEY] = { cursor: 50, at: 9_999 };
    await h.follower.requestCatchUp();
    expect(h.settings[GAP_SINCE_KEY]).toBe(1_234);
    expect(h.caughtUp).toEqual([true, true]);
  });

  it("events applied but not yet persisted are replayed at the next start", async () => {
    const log = (after?: number) => ({ items: [10, 11, 12].filter((s) => s > (after ?? 0)).map(ev), cursor: 12, hasMore: false, reset: false });
    const first = harness({ settings: { [SYNC_STATE_KEY]: { cursor: 9, at: 1 } } });
    await first.follower.start();
    for (const seq of [10, 11, 12]) await first.follower.onLive(ev(seq));
    // The page goes away before the cursor is written.
    const second = harness({ settings: { ...first.settings }, log });
    await second.follower.start();
    expect(second.applied).toEqual([[10, true], [11, true], [12, true]]);
  });

  it("an event that arrives while a catch-up applies its last held events is applied too", async () => {
    let follower!: ChatFollower;
    const applied: [number | undefined, boolean][] = [];
    follower = new ChatFollower({
      listEvents: async (after) => {
        // Live 6 arrives while the log is being read.
        await Promise.resolve();
        if (after === 4) void follower.onLive(ev(6));
        return { items: after === 4 ? [ev(5)] : [], cursor: after === 4 ? 5 : after ?? 0, hasMore: false, reset: false };
      },
      apply: async (frame, replay) => {
        applied.push([frame.seq, replay]);
        if (frame.seq === 6) void follower.onLive(ev(7));
      },
      readSetting: async <T,>(key: string) => (key === SYNC_STATE_KEY ? ({ cursor: 4, at: 1 } as T) : null),
      writeSetting: async () => {},
      isCurrent: () => true,
      onCaughtUp: () => {},
    });
    await follower.start();
    await vi.waitFor(() => expect(applied).toEqual([[5, true], [6, false], [7, false]]));
  });
});
