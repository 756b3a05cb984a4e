import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "../lib/store";
import { logger } from "./logger";
import { ReconnectService } from "./reconnectService";

describe("reconnect service", () => {
  let steps: string[];
  let online: ReturnType<typeof createStore<boolean>>;
  let channelOpens: boolean;

  function service(flush: () => Promise<void> = async () => void steps.push("flush")) {
    return new ReconnectService({
      isOnline: () => online.get(),
      subscribeOnline: online.subscribe,
      forceReconnect: (reason) => steps.push(`reconnect:${reason}`),
      waitForChannelOpen: (ms) =>
        new Promise((resolve) => setTimeout(() => resolve(channelOpens), channelOpens ? 10 : ms)).then((open) => {
          steps.push(open ? "open" : "not-open");
          return open as boolean;
        }),
      flushOutbox: flush,
      invalidateAll: () => steps.push("invalidate"),
      dispatch: (event) => steps.push(event),
    });
  }

  beforeEach(() => {
    vi.useFakeTimers();
    steps = [];
    online = createStore(true);
    channelOpens = true;
  });
  afterEach(() => vi.useRealTimers());

  it("flushes at start without refreshing, and after a return from offline refreshes everything", async () => {
    const refreshes = () => logger.entries().filter((e) => e.args[0] === "[reconnect] refreshing cached data").length;
    logger.clear();
    const s = service();
    await s.start();
    expect(steps).toEqual(["flush"]);
    expect(refreshes()).toBe(0);
    steps = [];
    online.set(false);
    online.set(true);
    await vi.advanceTimersByTimeAsync(10);
    expect(steps).toEqual(["reconnect:network back", "open", "flush", "invalidate", "qv:network-reconnected"]);
    expect(refreshes()).toBe(1);
    s.stop();
  });

  it("waits at most 6 s for the channel, then sends anyway; a failed flush still refreshes", async () => {
    channelOpens = false;
    const s = service(async () => {
      steps.push("flush");
      throw new Error("offline again");
    });
    online.set(false);
    await s.start();
    expect(steps).toEqual([]);
    online.set(true);
    await vi.advanceTimersByTimeAsync(5_999);
    expect(steps).toEqual(["reconnect:network back"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(steps).toEqual(["reconnect:network back", "not-open", "flush", "invalidate", "qv:network-reconnected"]);
    s.stop();
  });
});
