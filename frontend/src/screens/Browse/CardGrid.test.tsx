import { describe, expect, it, vi } from "vitest";
import { toBrowseCard, type BrowseCard } from "../../api/profileApi";
import { profileDistanceText, type DistanceRegion } from "../../lib/distance";
import { renderScreen } from "../../testing/renderScreen";
import { profilePins } from "../Map/BrowseMap";
import { MapIntroCard, mapIntroDue } from "../Map/MapIntro";
import { CardGrid } from "./CardGrid";

// What the browse grid and map show of a card's distance, marks and position.

vi.mock("../../state/pictures", () => ({ pictureUrl: () => null, mediaOrigin: () => "" }));
vi.mock("../../state/SessionProvider", () => ({ useSessionStatus: () => ({ userId: "101" }) }));
vi.mock("../../state/PreferencesProvider", () => ({ usePreferences: () => ({ doubleTapAction: "tap", doubleTapTapType: 1 }) }));

const NOW = Date.parse("2030-01-01T12:00:00Z");
const card = (fields: Record<string, unknown>) => toBrowseCard({ profileId: "7", displayName: "Alex", age: 30, ...fields }) as BrowseCard;
const english = (_key: string, text: string, values: Record<string, unknown>) => text.replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values[name]));

describe("a card's distance", () => {
  it.each<[string, Record<string, unknown>, DistanceRegion, "world" | "american", string | null]>([
    ["exact", { distanceMeters: 420 }, null, "world", "420 m"],
    ["rough", { distanceMeters: 1250, distanceApproximate: true }, null, "world", "about 1.3 km"],
    ["rough in miles", { distanceMeters: 3218.7, distanceApproximate: true }, null, "american", "about 2.0 mi"],
    ["exact, in a region of rough distances", { distanceMeters: 420 }, "limited", "world", "about 420 m"],
    ["unknown", {}, null, "world", "hidden"],
    ["in a region without distances", { distanceMeters: 420 }, "off", "world", null],
  ])("%s", (_case, fields, region, units, shown) => {
    expect(profileDistanceText(fields, units, region, english)).toBe(shown);
  });
});

describe("the grid", () => {
  it("shows the popular badge, a rough distance and the last chat", () => {
    const markup = renderScreen(<CardGrid cards={[card({ distanceMeters: 1250, distanceApproximate: true, isPopular: true, lastChatAt: NOW - 2 * 3_600_000 })]}
      units="world" region={null} now={NOW} />);
    expect(markup).toContain('data-mark="popular">Popular</span>');
    expect(markup).toContain("<bdi>about 1.3 km</bdi>");
    expect(markup).toMatch(/data-mark="last-chat" title="Last chat: 2 hrs?\.? ago"/);
  });

  it("shows no marks a card lacks, and no distance where the region switches them off", () => {
    const markup = renderScreen(<CardGrid cards={[card({ distanceMeters: 420 })]} units="world" region="off" now={NOW} />);
    expect(markup).not.toContain("data-mark");
    expect(markup).not.toContain("browse-distance");
  });
});

describe("the map", () => {
  it("draws only cards with a map position", () => {
    const pins = profilePins([card({ mapPosition: { lat: 52.5, lon: 13.4 } }), card({ profileId: "8" }), card({ profileId: "9", displayName: null, mapPosition: { lat: 1, lon: 2 } })], "No name");
    expect(pins).toEqual([
      { id: "7", lat: 52.5, lon: 13.4, label: "Alex", kind: "profile" },
      { id: "9", lat: 1, lon: 2, label: "No name", kind: "profile" },
    ]);
  });

  it.each([
    ["settings not loaded yet", undefined, false],
    ["never introduced", { map: { showOnMap: false } }, true],
    ["introduced", { map: { onboarded: true } }, false],
  ])("introduces the map: %s", (_case, settings, due) => {
    expect(mapIntroDue(settings)).toBe(due);
  });

  it("asks whether to show the member on the map", () => {
    const markup = renderScreen(<MapIntroCard onAnswer={() => {}} />);
    expect(markup).toContain("Show me on the map");
    expect(markup).toContain("Not now");
  });
});
