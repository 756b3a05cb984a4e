import { describe, expect, it, vi } from "vitest";
import { activeTab, hidesBottomBar, inboxBadge, isOutdatedVersion, visibleTabs } from "./navigation";
import { activeSeasonalTheme, nextSeasonalBoundary, SEASONAL_TAB_LABELS } from "./seasonal";
import { readRuntimeContext } from "./startup";

describe("navigation", () => {
  it.each([
    ["/", "browse"],
    ["/browse/map", "browse"],
    ["/chat", "inbox"],
    ["/chat/12:34", "inbox"],
    ["/chat/albums", "inbox"],
    ["/settings/shared-albums", "inbox"],
    ["/settings/privacy", "settings"],
    ["/right-now", "right-now"],
    ["/interest", "interest"],
    ["/interesting", null],
    ["/profile/9", null],
  ])("%s activates %s", (path, tab) => {
    expect(activeTab(path)).toBe(tab);
  });

  it.each([
    ["/chat/12:34", "", true],
    ["/chat/albums", "", false],
    ["/chat/videos", "", false],
    ["/chat", "?targetProfileId=5", true],
    ["/chat", "", false],
    ["/profile/5", "", true],
    ["/settings", "", false],
  ])("bottom bar on %s%s hidden: %s", (path, search, hidden) => {
    expect(hidesBottomBar(path, search)).toBe(hidden);
  });

  it("puts Browse first on the wide layout and leaves out switched-off sections", () => {
    expect(visibleTabs({ rightNow: true, interest: false, wide: false }).map((t) => t.id)).toEqual(["right-now", "browse", "inbox", "settings"]);
    expect(visibleTabs({ rightNow: true, interest: true, wide: true }).map((t) => t.id)).toEqual(["browse", "right-now", "interest", "inbox", "settings"]);
  });

  it.each([
    [null, "3", true],
    ["9", "10", true],
    ["10", "10", false],
    ["11", "10", false],
    ["a", "a", false],
    ["a", "b", true],
    ["2024-01", "2024-02", true],
  ])("accepted %s against current %s is outdated: %s", (accepted, current, outdated) => {
    expect(isOutdatedVersion(accepted, current)).toBe(outdated);
  });
});

describe("seasonal look", () => {
  const auto = { halloween: "auto", christmas: "auto", valentines: "auto" } as const;
  it.each([
    [Date.UTC(2026, 11, 25), auto, "christmas"],
    [Date.UTC(2026, 11, 27), auto, null],
    [Date.UTC(2026, 9, 31, 11, 59), auto, null],
    [Date.UTC(2026, 9, 31, 12), auto, "halloween"],
    [Date.UTC(2026, 11, 25), { ...auto, christmas: "off" }, null],
    [Date.UTC(2026, 11, 25), { ...auto, halloween: "on" }, "halloween"],
    [Date.UTC(2027, 1, 14), auto, "valentines"],
  ] as const)("at %d with %j: %s", (now, settings, theme) => {
    expect(activeSeasonalTheme(settings, now)).toBe(theme);
  });

  it("labels the Christmas tabs and finds the next boundary", () => {
    expect(Object.values(SEASONAL_TAB_LABELS.christmas).map((text) => text.label)).toEqual(["Advent", "Candlelit", "Mistletoe", "Snow Mail"]);
    expect(nextSeasonalBoundary(Date.UTC(2026, 11, 24, 11))).toBe(3_600_000);
    expect(nextSeasonalBoundary(Date.UTC(2028, 0, 1))).toBeNull();
  });
});

describe("runtime context", () => {
  it("uses the answer after 19 failures", async () => {
    let calls = 0;
    const ask = async () => {
      if (++calls < 20) throw { kind: "NotInitialized" };
      return { mode: "child", instanceLabel: "" };
    };
    await expect(readRuntimeContext(ask, async () => {})).resolves.toEqual({ mode: "child", instanceLabel: "default" });
    expect(calls).toBe(20);
  });

  it("falls back to child/default after 20 failures, about two seconds later", async () => {
    vi.useFakeTimers();
    const warn = vi.fn();
    let calls = 0;
    const result = readRuntimeContext(async () => {
      calls++;
      throw new Error("no shell");
    }, undefined, warn);
    await vi.advanceTimersByTimeAsync(1_899);
    expect(calls).toBe(19);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toEqual({ mode: "child", instanceLabel: "default" });
    expect(calls).toBe(20);
    expect(warn).toHaveBeenCalledWith("[runtime-context] falling back to child/default after retries", expect.any(Error));
    vi.useRealTimers();
  });

  it("reads manager mode", async () => {
    await expect(readRuntimeContext(async () => ({ mode: "manager", instanceLabel: "x" }))).resolves.toEqual({ mode: "manager", instanceLabel: "x" });
  });
});

describe("inbox badge", () => {
  const c = (unreadCount: number, lastActivityAt: number, extra: { muted?: boolean; invited?: boolean } = {}) =>
    ({ unreadCount, lastActivityAt, muted: extra.muted ?? false, invited: extra.invited ?? false });
  it.each([
    ["counts unread over unmuted conversations only", [c(2, 50), c(5, 50, { muted: true }), c(1, 10)], 100, { count: 3, dot: false }],
    ["a dot for unread activity since the Inbox was last open", [c(1, 150), c(0, 200)], 100, { count: 1, dot: true }],
    ["muted activity makes no dot", [c(3, 150, { muted: true })], 100, { count: 0, dot: false }],
    ["a new group invite makes a dot without unread messages", [c(0, 150, { invited: true })], 100, { count: 0, dot: true }],
  ])("%s", (_, list, lastSeen, expected) => {
    expect(inboxBadge(list, lastSeen)).toEqual(expected);
  });
});
