import { describe, expect, it } from "vitest";
import { encodeGeohash } from "../lib/geohash";
import { Geocoder, placeNameOf } from "./geocoding";

function geocoder(answers: (() => { status: number; body: unknown })[]) {
  const urls: string[] = [];
  const get = async (url: string) => {
    urls.push(url);
    const next = answers.shift();
    if (!next) throw new Error("offline");
    const { status, body } = next();
    return { status, json: () => body };
  };
  return { urls, geocoder: new Geocoder(() => "https://geo.test", get) };
}

describe("place names", () => {
  it("keeps answers, empty ones too, for good, and asks again after a failure", async () => {
    const berlin = encodeGeohash(52.517, 13.389);
    const sea = encodeGeohash(0, 0);
    const { urls, geocoder: g } = geocoder([
      () => ({ status: 503, body: {} }),
      () => ({ status: 200, body: { display_name: "Berlin", address: { road: "Unter den Linden", house_number: "77", city: "Berlin", suburb: "Mitte" } } }),
      () => ({ status: 200, body: { error: "Unable to geocode" } }),
    ]);
    expect(await g.nameOf(berlin)).toEqual({ label: null, city: null, cityDistrictLabel: null });
    const [a, b] = await Promise.all([g.nameOf(berlin), g.nameOf(berlin)]);
    expect(a).toEqual({ label: "Unter den Linden 77, Berlin, Mitte", city: "Berlin", cityDistrictLabel: "Berlin, Mitte" });
    expect(b).toBe(a);
    expect(await g.nameOf(sea)).toEqual({ label: null, city: null, cityDistrictLabel: null });
    await g.nameOf(sea);
    await g.nameOf(berlin);
    expect(urls).toHaveLength(3);
    expect(urls[1]).toMatch(/^https:\/\/geo\.test\/reverse\?format=json&zoom=18&lat=52\.51\d+&lon=13\.38\d+$/);
  });

  it.each([
    [{ display_name: "D", address: { country: "Egypt" } }, { label: "Egypt", city: null, cityDistrictLabel: "Egypt" }],
    [{ display_name: "D", address: { town: "Berlin", county: "Coos" } }, { label: "Berlin", city: "Berlin", cityDistrictLabel: "Berlin" }],
    [{ display_name: "Somewhere" }, { label: "Somewhere", city: null, cityDistrictLabel: "Somewhere" }],
  ])("names %j", (answer, name) => {
    expect(placeNameOf(answer)).toEqual(name);
  });

  it("searches from two characters, with the query encoded", async () => {
    const { urls, geocoder: g } = geocoder([() => ({ status: 200, body: [{ display_name: "Berlin, Germany", lat: "52.5", lon: "13.4", address: { country_code: "de" } }, { lat: "x" }] })]);
    expect(await g.search(" a ")).toEqual([]);
    expect(await g.search("Berlin Mitte")).toEqual([{ name: "Berlin, Germany", lat: 52.5, lon: 13.4, countryCode: "DE" }]);
    expect(urls).toEqual(["https://geo.test/search?format=json&addressdetails=1&limit=6&q=Berlin%20Mitte"]);
  });
});
