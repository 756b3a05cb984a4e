import { describe, expect, it } from "vitest";
import { draftProblem, emptyDraft, planOf, type TravelDraft } from "./travelPlanDraft";

const TODAY = "2027-03-10";
const trip = (change: Partial<TravelDraft>): TravelDraft => ({ ...emptyDraft(), geohash: "u33dc0cppjs7", startsAt: "2027-03-12", endsAt: "2027-03-14", ...change });

describe("a travel plan draft", () => {
  it.each<[string, Partial<TravelDraft>, boolean, string | null]>([
    ["a trip ahead", {}, true, null],
    ["a one-day trip", { endsAt: "2027-03-12" }, true, null],
    ["a trip that runs now", { startsAt: "2027-03-01", endsAt: TODAY }, true, null],
    ["no place", { geohash: null }, true, "place"],
    ["no end date", { endsAt: "" }, true, "dates"],
    ["a half-typed date", { startsAt: "2027-3-1" }, true, "dates"],
    ["an end before the start", { endsAt: "2027-03-11" }, false, "order"],
    ["a new trip that is over", { startsAt: "2027-03-01", endsAt: "2027-03-09" }, true, "over"],
    ["an existing trip that is over", { startsAt: "2027-03-01", endsAt: "2027-03-09" }, false, null],
  ])("%s", (_, change, isNew, problem) => {
    expect(draftProblem(trip(change), TODAY, isNew)).toBe(problem);
  });

  it("goes out with trimmed notes", () => {
    expect(planOf(trip({ notes: "  Trade fair \n" }))).toEqual({ geohash: "u33dc0cppjs7", startsAt: "2027-03-12", endsAt: "2027-03-14", showOnProfile: true, notes: "Trade fair" });
  });
});
