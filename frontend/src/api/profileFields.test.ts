import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeService, type FakeService } from "../../../tests/fake-service/index.ts";
import { fakeServiceRest } from "../testing/fakeServiceRest";
import { createApi } from "./api";
import { createProfileApi } from "./profileApi";
import { createServiceApi } from "./serviceApi";

// Browse cards, favourite songs, the own profile and the ad consent against
// the fake service over real HTTPS.

const ME = "101";
const ALEX = "9007199254740993101";
const BLAKE = "9007199254740993102";

let service: FakeService;
beforeAll(async () => { service = await startFakeService(); });
afterAll(async () => { await service.close(); });
beforeEach(() => service.reset());

function apis() {
  const rest = fakeServiceRest(service, ME);
  const api = createApi(rest);
  return { profiles: createProfileApi({ api, dispatch: () => {} }), account: createServiceApi(api, rest) };
}

const seed = (cards: Record<string, Record<string, unknown>>) =>
  service.control.seed({ profiles: { own: { [ME]: { displayName: "Pat", visibility: { showAge: true } } }, cards: { [ME]: { displayName: "Pat" }, ...cards } } as never });

describe("browse cards", () => {
  it.each([
    ["a rough distance, a map position, popular, chatted", { distanceMeters: 1200, distanceApproximate: true, mapPosition: { lat: 52.52, lon: 13.4 }, isPopular: true, lastChatAt: 1_700_000_000_000 },
      { distanceApproximate: true, mapPosition: { lat: 52.52, lon: 13.4 }, isPopular: true, lastChatAt: 1_700_000_000_000 }],
    ["a position named latitude and longitude", { mapPosition: { latitude: -33.9, longitude: 151.2 } },
      { distanceApproximate: false, mapPosition: { lat: -33.9, lon: 151.2 }, isPopular: false, lastChatAt: null }],
    ["no position: the card stays off the map", {}, { mapPosition: null, isPopular: false, lastChatAt: null }],
    ["a position off the globe", { mapPosition: { lat: 95, lon: 10 } }, { mapPosition: null }],
    ["marks of the wrong type", { distanceApproximate: "yes", isPopular: 1, lastChatAt: "yesterday" }, { distanceApproximate: false, isPopular: false, lastChatAt: null }],
  ])("reads %s", async (_case, fields, expected) => {
    seed({ [ALEX]: { displayName: "Alex", age: 30, ...fields } });
    const page = await apis().profiles.getBrowseCards({});
    expect(page.cards.find((c) => c.id === ALEX)).toMatchObject(expected);
  });
});

describe("favourite songs", () => {
  it("saves the songs and reads them back from the profile", async () => {
    seed({ [ALEX]: { displayName: "Alex" } });
    const { profiles } = apis();
    await profiles.setSpotifyFavoriteSongIds(["trk-a", "trk-b"]);
    expect(await profiles.getSpotifyFavoriteSongIds(ME)).toEqual(["trk-a", "trk-b"]);
    expect(await profiles.getSpotifyFavoriteSongIds(ALEX)).toEqual([]);
    const put = service.journal.entries({ path: "/api/v1/me/songs" });
    expect(put.map((e) => [e.method, JSON.parse(e.body.toString() || "null")])).toEqual([["PUT", { songIds: ["trk-a", "trk-b"] }]]);
  });

  it.each([
    ["loading an unknown profile", (p: ReturnType<typeof apis>["profiles"]) => p.getSpotifyFavoriteSongIds(BLAKE), "Couldn't load favorite songs"],
    ["saving six songs", (p: ReturnType<typeof apis>["profiles"]) => p.setSpotifyFavoriteSongIds(["1", "2", "3", "4", "5", "6"]), "Couldn't save favorite songs"],
    ["an id with letters", (p: ReturnType<typeof apis>["profiles"]) => p.getSpotifyFavoriteSongIds("12a"), "Invalid profile ID"],
  ])("fails %s with its text", async (_case, run, text) => {
    seed({});
    await expect(run(apis().profiles)).rejects.toThrow(text);
  });
});

describe("own profile", () => {
  it("sends only the patch and answers the profile; refused words name their field", async () => {
    seed({});
    const { account } = apis();
    const saved = await account.patchOwnProfile({ visibility: { showDistance: false } });
    expect(saved?.visibility).toEqual({ showAge: true, showDistance: false });
    const patches = service.journal.entries({ path: "/api/v1/me/profile" }).filter((e) => e.method === "PATCH");
    expect(JSON.parse(patches[0].body.toString() || "null")).toEqual({ visibility: { showDistance: false } });
    await expect(account.patchOwnProfile({ displayName: "forbiddenword" })).rejects.toMatchObject({
      message: "Your profile contains words that aren't allowed. Nothing was saved.",
      fields: { displayName: { value: "forbiddenword", terms: ["forbiddenword"] } },
    });
  });
});

describe("ad consent", () => {
  it("is unknown until answered, then follows the member's answer", async () => {
    seed({});
    const { account } = apis();
    expect(await account.getAdConsent()).toBeNull();
    expect(await account.setAdConsent(true)).toBe(true);
    expect(await account.getAdConsent()).toBe(true);
    expect(await account.setAdConsent(false)).toBe(false);
    const patches = service.journal.entries({ path: "/api/v1/me/settings" }).filter((e) => e.method === "PATCH");
    expect(patches.map((e) => JSON.parse(e.body.toString() || "null"))).toEqual([{ ads: { personalized: true } }, { ads: { personalized: false } }]);
  });
});
