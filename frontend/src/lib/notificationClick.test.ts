import { describe, expect, it } from "vitest";
import { readNotificationClick, RepeatFilter } from "./notificationClick";

describe("notification clicks", () => {
  it.each([
    ["taps", "/interest"],
    ["12:34", "/chat/12%3A34"],
    [{ event: "message", conversationId: "group:5", senderId: "9" }, "/chat/group%3A5"],
    [{ event: "taps" }, "/interest"],
    ["", null],
    [42, null],
    [{ event: "message" }, null],
  ])("%j opens %s", (payload, route) => {
    expect(readNotificationClick(payload)?.route ?? null).toBe(route);
  });

  it("ignores the same click within 10 s", () => {
    const filter = new RepeatFilter();
    expect([filter.isRepeat("a", 0), filter.isRepeat("a", 9_000), filter.isRepeat("b", 9_500), filter.isRepeat("a", 19_001)]).toEqual([
      false, true, false, false,
    ]);
  });
});
