import { describe, expect, it } from "vitest";
import { encodeGeohash } from "./geohash";
import { needsWarning, readAcknowledgements, WARN_AGAIN_AFTER_MS } from "./riskAcknowledgements";
import { RiskCountryLookup } from "./riskCountry";
import { getLgbtqRiskCountryForGeohash } from "./riskCountryOutlines";

// Squares on the equator; one degree of latitude is 110.57 km.
const square = (lon: number, lat: number, size: number) => [lon, lat, lon + size, lat, lon + size, lat + size, lon, lat + size, lon, lat];
const KM = 1 / 110.57;

describe("the country of a point", () => {
  const lookup = new RiskCountryLookup({ AA: [square(0, 0, 1)], BB: [square(0, 1 + 1 * KM, 1)], CC: [square(3, 0, 1)] });

  // [case, latitude, longitude, country]
  it.each([
    ["inside", 0.5, 0.5, "AA"],
    ["2 km off the edge", 0.5, 3 - 2 * KM, "CC"],
    ["4 km off the edge", 0.5, 3 - 4 * KM, null],
    ["inside one and near an earlier one: the one it is inside", 1 + 1.5 * KM, 0.5, "BB"],
    ["near two, inside neither: the earlier in table order", 1 + 0.5 * KM, 0.5, "AA"],
  ])("%s", (_name, lat, lon, code) => {
    expect(lookup.countryAt(lat, lon)).toBe(code);
  });

  it("gives nothing for a bad geohash, and the countries for real places", () => {
    expect(lookup.countryForGeohash("u4pruydqqvja")).toBeNull();
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(30.0444, 31.2357))).toBe("EG");
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(52.517, 13.389))).toBeNull();
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(55.7558, 37.6173))).toBe("RU");
    expect(getLgbtqRiskCountryForGeohash("not-a-geohash")).toBeNull();
  });
});

describe("acknowledgements", () => {
  it("warn per country and again after 30 days; unreadable values count as none", () => {
    const acks = readAcknowledgements(JSON.stringify({ EG: 1_000, RU: "soon" }));
    expect(acks).toEqual({ EG: 1_000 });
    expect(needsWarning("EG", acks, 1_000 + WARN_AGAIN_AFTER_MS - 1)).toBe(false);
    expect(needsWarning("EG", acks, 1_000 + WARN_AGAIN_AFTER_MS)).toBe(true);
    expect(needsWarning("SA", acks, 2_000)).toBe(true);
    expect(readAcknowledgements("{")).toEqual({});
    expect(readAcknowledgements("[1]")).toEqual({});
  });
});
