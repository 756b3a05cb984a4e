import { describe, expect, it } from "vitest";
import { loggedToday, nextOnDemandRole, protectionStatus, type Dose, type DoseRole } from "./prepStatus";

const H = 3_600_000;
const NOW = Date.UTC(2026, 5, 15, 12);

/** Daily doses at the given gaps (hours) back from a last dose `lastAgo` hours before now. */
function daily(lastAgo: number, gaps: number[]): Dose[] {
  let at = NOW - lastAgo * H;
  const doses: Dose[] = [{ takenAt: at, scheme: "daily", role: "daily" }];
  for (const gap of gaps) {
    at -= gap * H;
    doses.push({ takenAt: at, scheme: "daily", role: "daily" });
  }
  return doses;
}

const onDemand = (...doses: [DoseRole, number][]): Dose[] => doses.map(([role, at]) => ({ takenAt: at, scheme: "on_demand", role }));
const six = (gap: number) => Array(6).fill(gap);

describe("daily scheme", () => {
  it.each([
    ["no doses", [] as Dose[], { state: "unknown" }],
    ["seven doses 24 h apart, last 1 h ago", daily(1, six(24)), { state: "protected", sinceMs: NOW - (1 + 6 * 24) * H }],
    ["the same with the last 49 h ago", daily(49, six(24)), { state: "unprotected" }],
    ["one 50 h gap among seven", daily(1, [24, 24, 50, 24, 24, 24]), { state: "building", detail: "awaiting_daily_streak" }],
    ["one 50 h gap among eight", daily(1, [24, 24, 50, 24, 24, 24, 24]), { state: "protected", sinceMs: NOW - (1 + 24 * 6 + 50) * H }],
    ["two 50 h gaps", daily(1, [24, 50, 24, 50, 24, 24, 24, 24]), { state: "building", detail: "awaiting_daily_streak" }],
    ["a 19 h gap", daily(1, [24, 24, 19, 24, 24, 24]), { state: "building", detail: "awaiting_daily_streak" }],
    ["one 37 h gap passed over", daily(1, [24, 37, 24, 24, 24, 24, 24]), { state: "protected", sinceMs: NOW - (1 + 24 * 6 + 37) * H }],
    ["two 37 h gaps", daily(1, [37, 24, 37, 24, 24, 24, 24]), { state: "building", detail: "awaiting_daily_streak" }],
    ["a gap beyond 72 h", daily(1, [24, 73, 24, 24, 24, 24, 24]), { state: "building", detail: "awaiting_daily_streak" }],
  ])("%s", (_name, doses, expected) => {
    expect(protectionStatus(doses, "daily", NOW)).toEqual(expected);
  });

  it("counts only the doses of the current scheme", () => {
    expect(protectionStatus(daily(1, six(24)), "on_demand", NOW)).toEqual({ state: "unknown" });
  });
});

describe("on-demand scheme", () => {
  const L = NOW;
  it.each([
    [1, { state: "building", detail: "awaiting_plus24" }],
    [2, { state: "protected", sinceMs: L + 2 * H }],
    [29, { state: "protected", sinceMs: L + 2 * H }],
    [30, { state: "building", detail: "awaiting_plus24" }],
    [72, { state: "building", detail: "awaiting_plus24" }],
    [73, { state: "unprotected" }],
  ])("a loading dose alone, %i h later", (hours, expected) => {
    expect(protectionStatus(onDemand(["loading", L]), "on_demand", L + hours * H)).toEqual(expected);
  });

  it("with +24h and +48h doses: protected until a day after the last, then unknown", () => {
    const doses = onDemand(["loading", L], ["plus24", L + 24 * H], ["plus48", L + 48 * H]);
    expect(protectionStatus(doses, "on_demand", L + 72 * H)).toEqual({ state: "protected", sinceMs: L + 2 * H });
    expect(protectionStatus(doses, "on_demand", L + 73 * H)).toEqual({ state: "unknown" });
  });

  it("with the +24h dose only, waits for the +48h dose after 54 h", () => {
    const doses = onDemand(["loading", L], ["plus24", L + 24 * H]);
    expect(protectionStatus(doses, "on_demand", L + 53 * H)).toEqual({ state: "protected", sinceMs: L + 2 * H });
    expect(protectionStatus(doses, "on_demand", L + 54 * H)).toEqual({ state: "building", detail: "awaiting_plus48" });
  });

  it("a +24h dose 80 h after the loading dose is ignored", () => {
    const doses = onDemand(["loading", L], ["plus24", L + 80 * H]);
    expect(protectionStatus(doses, "on_demand", L + 81 * H)).toEqual({ state: "unprotected" });
    expect(nextOnDemandRole(doses)).toBe("plus24");
  });

  it.each([
    [[], "loading"],
    [onDemand(["loading", L]), "plus24"],
    [onDemand(["loading", L], ["plus24", L + 24 * H]), "plus48"],
    [onDemand(["loading", L], ["plus24", L + 24 * H], ["plus48", L + 48 * H]), "loading"],
  ] as [Dose[], string][])("next quick-log role %#", (doses, role) => {
    expect(nextOnDemandRole(doses)).toBe(role);
  });
});

it("a daily dose logged earlier today disables the quick log", () => {
  const morning = new Date(2026, 5, 15, 8).getTime();
  expect(loggedToday([{ takenAt: morning, scheme: "daily", role: "daily" }], new Date(2026, 5, 15, 23).getTime())).toBe(true);
  expect(loggedToday([{ takenAt: morning, scheme: "daily", role: "daily" }], new Date(2026, 5, 16, 0, 30).getTime())).toBe(false);
});
