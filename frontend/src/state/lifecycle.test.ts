import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LifecycleSignals, type PageEnvironment } from "./lifecycle";

function fakeEnvironment() {
  let visible = true;
  const visibility = new Set<() => void>();
  const online = new Set<() => void>();
  const env: PageEnvironment = {
    isVisible: () => visible,
    onVisibilityChange: (l) => (visibility.add(l), () => visibility.delete(l)),
    onOnline: (l) => (online.add(l), () => online.delete(l)),
  };
  return {
    env,
    setVisible(v: boolean) {
      visible = v;
      for (const l of visibility) l();
    },
    goOnline: () => online.forEach((l) => l()),
  };
}

describe("lifecycle signals", () => {
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  const call = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
  };
  const reconnects = () => calls.filter((c) => c.cmd === "ws_reconnect").length;

  beforeEach(() => {
    vi.useFakeTimers();
    calls = [];
  });
  afterEach(() => vi.useRealTimers());

  it("reports the page active once and never parks the link while hidden; reconnects after five minutes away", () => {
    const page = fakeEnvironment();
    const signals = new LifecycleSignals(call, page.env);
    signals.start();
    expect(calls).toEqual([{ cmd: "set_app_active", args: { active: true } }]);
    page.setVisible(false);
    vi.advanceTimersByTime(4 * 60_000);
    page.setVisible(true);
    expect(reconnects()).toBe(0);
    page.setVisible(false);
    vi.advanceTimersByTime(5 * 60_000);
    page.setVisible(true);
    expect(reconnects()).toBe(1);
    expect(calls.filter((c) => c.cmd === "set_app_active").map((c) => c.args?.active)).toEqual([true]);
    signals.stop();
  });

  it("reports active when a page that started hidden is first shown", () => {
    const page = fakeEnvironment();
    page.setVisible(false);
    const signals = new LifecycleSignals(call, page.env);
    signals.start();
    expect(calls).toEqual([]);
    page.setVisible(true);
    page.setVisible(false);
    page.setVisible(true);
    expect(calls).toEqual([{ cmd: "set_app_active", args: { active: true } }]);
    signals.stop();
  });

  it("reconnects at most once every 5 s", () => {
    const page = fakeEnvironment();
    const signals = new LifecycleSignals(call, page.env);
    signals.start();
    page.goOnline();
    page.goOnline();
    vi.advanceTimersByTime(4_999);
    page.goOnline();
    expect(reconnects()).toBe(1);
    vi.advanceTimersByTime(1);
    page.goOnline();
    expect(reconnects()).toBe(2);
    signals.stop();
  });

  it("notices a timer that fired more than a minute late, as after sleep", () => {
    const page = fakeEnvironment();
    const signals = new LifecycleSignals(call, page.env);
    signals.start();
    vi.advanceTimersByTime(15_000 * 4);
    expect(reconnects()).toBe(0);
    // The machine sleeps: the clock jumps without timers firing.
    vi.setSystemTime(Date.now() + 90_000);
    vi.advanceTimersByTime(15_000);
    expect(reconnects()).toBe(1);
    signals.stop();
    page.goOnline();
    vi.advanceTimersByTime(60_000);
    expect(reconnects()).toBe(1);
  });
});
