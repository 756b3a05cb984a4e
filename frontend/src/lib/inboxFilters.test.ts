import { describe, expect, it } from "vitest";
import { defaultInboxFilters, inboxQuery, narrowsList, readInboxFilters, showsRow } from "./inboxFilters";

describe("the inbox filter record", () => {
  it("keeps stored fields of the right type and gives the others their defaults", () => {
    const read = readInboxFilters({
      unreadOnly: true, favoritesOnly: "yes", ageMin: "21", ageMax: 40, positions: [1, 3], genders: ["2"],
      activeFrom: "2026-03-01", pinnedFilter: "only", archivedFilter: "never", hiddenFilter: "all", extra: 1,
    });
    expect(read).toEqual({
      ...defaultInboxFilters(), unreadOnly: true, ageMin: "21", positions: [1, 3], activeFrom: "2026-03-01", pinnedFilter: "only", hiddenFilter: "all",
    });
    expect(readInboxFilters(null)).toEqual(defaultInboxFilters());
    expect(defaultInboxFilters()).toMatchObject({ pinnedFilter: "all", archivedFilter: "all", hiddenFilter: "hide" });
  });

  it("asks the service only for what is set", () => {
    expect(narrowsList(defaultInboxFilters())).toBe(false);
    const record = { ...defaultInboxFilters(), unreadOnly: true, distanceMeters: " 5000 ", ageMax: "abc", genders: [2], pinnedFilter: "only" as const, activeTo: "2026-03-04" };
    expect(inboxQuery(record)).toMatchObject({ unread: true, favorites: false, pinned: true, maxDistanceMeters: 5000, ageMax: undefined, genders: ["2"], activeBeforeDate: "2026-03-04" });
    expect(narrowsList(record)).toBe(true);
    // Hiding pinned chats is the inbox's own business, not the service's.
    expect(narrowsList({ ...defaultInboxFilters(), pinnedFilter: "hide" })).toBe(false);
  });

  it.each([
    ["all", false, true], ["all", true, true], ["hide", true, false], ["hide", false, true], ["only", true, true], ["only", false, false],
  ] as const)("archived %s: an archived=%s row shows: %s", (choice, archived, shown) => {
    expect(showsRow({ ...defaultInboxFilters(), archivedFilter: choice }, { pinned: false, archived, hidden: false })).toBe(shown);
  });

  it("leaves hidden rows out by default", () => {
    expect(showsRow(defaultInboxFilters(), { pinned: true, archived: false, hidden: true })).toBe(false);
  });
});
