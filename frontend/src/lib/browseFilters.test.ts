import { describe, expect, it } from "vitest";
import { browseQuery, COUPLES_CHOICE, defaultBrowseFilters, readBrowseFilterRecord, type BrowseFilters } from "./browseFilters";
import { formatDistance } from "./distance";

const filters = (change: Partial<BrowseFilters>): BrowseFilters => ({ ...defaultBrowseFilters(), ...change });

describe("browse filters to query keys", () => {
  it.each([
    ["no filters", {}, {}],
    ["age 17 sends nothing, 18 is sent", { ageMin: "17", ageMax: "18" }, { ageMax: 18 }],
    ["non-numbers and blanks are left out", { heightCmMin: "tall", weightGramsMax: " " }, {}],
    ["distance only above 0", { maxDistanceMeters: "0" }, {}],
    ["switches map to their keys", { onlineOnly: true, hot: true, hasNsfwPhotos: true, isVisiting: true }, { online: true, popular: true, hasExplicitPhotos: true, visiting: true }],
    ["lists without repeats", { tribesImInto: [3, 3, 1], nsfwPics: [2] }, { tribesInto: "3,1", acceptsNsfw: "2" }],
    ["couples is its own key", { interestedIn: [1, COUPLES_CHOICE, 1] }, { interestedInGenders: "1", interestedInCouples: true }],
    ["tags trimmed, emptied ones and repeats dropped", { tags: [" bear ", "", "bear", "otter"] }, { tags: "bear,otter" }],
    ["authenticity only from 1 to 5", { authenticityMin: 0 }, {}],
    ["a digits-only name is no name", { nicknameFilter: "12345" }, {}],
    ["a long name is cut to 50", { nicknameFilter: "x".repeat(60) }, { name: "x".repeat(50) }],
  ])("%s", (_name, change, expected) => {
    expect(browseQuery(filters(change as Partial<BrowseFilters>))).toEqual(expected);
  });

  it("sends the offline-profiles setting unless it is the default", () => {
    expect(browseQuery(defaultBrowseFilters(), "24")).toEqual({ seenWithinHours: "24" });
  });

  it("reads a stored record field by field, with defaults for the wrong types", () => {
    const record = readBrowseFilterRecord({ sortBy: "default", browseFilters: { onlineOnly: true, ageMin: 30, tags: ["a", 1], genders: [1, 2], authenticityMin: 9 } });
    expect(record.sortBy).toBe("distance");
    expect(record.browseFilters.onlineOnly).toBe(true);
    expect(record.browseFilters.ageMin).toBe("");
    expect(record.browseFilters.tags).toEqual([]);
    expect(record.browseFilters.genders).toEqual([1, 2]);
    expect(record.browseFilters.authenticityMin).toBe(0);
    expect(readBrowseFilterRecord("junk").sortBy).toBe("distance");
  });
});

describe("distances", () => {
  it.each([
    [99.6, "world", "100 m"],
    [999.6, "world", "1000 m"],
    [1000, "uk", "1.0 km"],
    [1234, "world", "1.2 km"],
    [161, "american", "0.1 mi"],
    [160, "american", "<0.1 mi"],
    [0, "american", "0 mi"],
    [20_000, "american", "12 mi"],
    [null, "world", null],
  ] as const)("%s m in %s units is %s", (metres, units, text) => {
    expect(formatDistance(metres, units)).toBe(text);
  });
});
