import { describe, expect, it } from "vitest";
import { formatDateTime, relativeTime } from "./timeFormat";

const NOW = Date.UTC(2026, 5, 15, 12, 0, 0);
const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

describe("relative times", () => {
  it.each([
    [-59_000, "short", "Just now"],
    [-MINUTE, "short", "1 min ago"],
    [-5 * MINUTE, "short", "5 mins ago"],
    [-59 * MINUTE, "long", "59 minutes ago"],
    [-HOUR, "short", "1 hr ago"],
    [-3 * HOUR - 20 * MINUTE, "short", "3 hrs ago"],
    [-DAY, "long", "yesterday"],
    [-6 * DAY, "short", "6 days ago"],
  ] as const)("%d ms in the %s style reads %s", (delta, style, text) => {
    expect(relativeTime(NOW + delta, NOW, { locale: "en-US", justNow: "Just now", style })).toBe(text);
  });

  it("shows the date from a week on, and keeps other languages' own short forms", () => {
    expect(relativeTime(NOW - 7 * DAY, NOW, { locale: "en-US", justNow: "Just now" })).toBe(formatDateTime(NOW - 7 * DAY, "en-US", {}));
    expect(relativeTime(NOW - 5 * MINUTE, NOW, { locale: "de-DE", justNow: "Gerade eben", style: "short" })).toBe("vor 5 Min.");
    expect(relativeTime(NOW - 10_000, NOW, { locale: "de-DE", justNow: "Gerade eben" })).toBe("Gerade eben");
  });
});

describe("clock times", () => {
  const clock = { hour: "numeric", minute: "2-digit", timeZone: "UTC" } as const;
  it.each([
    ["system", "en-US", "1:05 PM"],
    ["system", "de-DE", "13:05"],
    ["24h", "en-US", "13:05"],
    ["12h", "de-DE", "1:05 PM"],
  ] as const)("the %s format in %s reads %s", (format, locale, text) => {
    expect(formatDateTime(Date.UTC(2026, 0, 1, 13, 5), locale, clock, format)).toBe(text);
  });

  it("leaves a date without a clock alone", () => {
    expect(formatDateTime(Date.UTC(2026, 0, 1, 13, 5), "en-US", { dateStyle: "long", timeZone: "UTC" }, "24h")).toBe("January 1, 2026");
  });
});
