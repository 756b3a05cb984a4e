import { describe, expect, it } from "vitest";
import { encodeGeohash } from "./geohash";
import { needsWarning, readAcknowledgements, WARN_AGAIN_AFTER_MS } from "./riskAcknowledgements";
import { RISK_COUNTRY_OUTLINES } from "./riskCountries.generated";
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

  it("keeps the 3 km margin east and west far north, where a degree of longitude is short", () => {
    const north = new RiskCountryLookup({ AA: [[0, 80, 1, 80, 1, 81, 0, 81, 0, 80]] });
    const kmEast = 1 / (111.32 * Math.cos((80.5 * Math.PI) / 180));
    expect(north.countryAt(80.5, 1 + 2 * kmEast)).toBe("AA");
    expect(north.countryAt(80.5, 1 + 4 * kmEast)).toBeNull();
  });

  it("gives nothing for a bad geohash, and the countries for real places", () => {
    expect(lookup.countryForGeohash("u4pruydqqvja")).toBeNull();
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(30.0444, 31.2357))).toBe("EG");
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(52.517, 13.389))).toBeNull();
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(55.7558, 37.6173))).toBe("RU");
    expect(getLgbtqRiskCountryForGeohash("not-a-geohash")).toBeNull();
  });
});

describe("the country table", () => {
  it("lists the covered countries in code order, each ring closed with three decimals", () => {
    expect(Object.keys(RISK_COUNTRY_OUTLINES).join(" ")).toBe(
      "AE AF BD BF BI BN CM DZ EG ER ET GH GM GN ID IQ IR JO KE KM KW LB LK LR LY MA ML MM MR MV MW MY NG OM PK PS QA RU SA SD SL SN SO SS SY SZ TD TG TM TN TZ UG UZ YE ZM ZW");
    for (const ring of Object.values(RISK_COUNTRY_OUTLINES).flat()) {
      expect(ring.length % 2 === 0 && ring.length >= 4).toBe(true);
      expect(ring.slice(-2)).toEqual(ring.slice(0, 2));
      expect(ring.every((v) => Math.round(v * 1000) / 1000 === v)).toBe(true);
    }
  });

  // [place, latitude, longitude, country]: small islands, which the table
  // must keep however small, and places outside the list near listed borders.
  it.each([
    ["Malé, MV", 4.175, 73.509, "MV"],
    ["Maafushi, MV", 3.943, 73.49, "MV"],
    ["Gan, Addu, MV", -0.693, 73.156, "MV"],
    ["Fuvahmulah, MV", -0.298, 73.424, "MV"],
    ["Kulhudhuffushi, MV", 6.622, 73.07, "MV"],
    ["Hanimaadhoo, MV", 6.748, 73.17, "MV"],
    ["Fomboni, Mohéli, KM", -12.28, 43.74, "KM"],
    ["Mutsamudu, Anjouan, KM", -12.167, 44.398, "KM"],
    ["Stone Town, Zanzibar, TZ", -6.162, 39.19, "TZ"],
    ["Chake-Chake, Pemba, TZ", -5.246, 39.77, "TZ"],
    ["Tekek, Tioman, MY", 2.818, 104.16, "MY"],
    ["Labuan, MY", 5.28, 115.24, "MY"],
    ["Delft island, LK", 9.52, 79.69, "LK"],
    ["Banda Neira, ID", -4.525, 129.9, "ID"],
    ["Tual, Kei islands, ID", -5.64, 132.75, "ID"],
    ["Ternate, ID", 0.79, 127.38, "ID"],
    ["Kish, IR", 26.53, 53.98, "IR"],
    ["Nagurskoye, Franz Josef Land, RU", 80.8, 47.65, "RU"],
    ["Belushya Guba, Novaya Zemlya, RU", 71.55, 52.32, "RU"],
    ["Wrangel Island, west of the 180th meridian, RU", 71.2, -179.6, "RU"],
    ["Hadibu, Socotra, YE", 12.65, 54.02, "YE"],
    ["Hargeisa, SO", 9.56, 44.065, "SO"],
    ["Manama, BH", 26.228, 50.586, null],
    ["Singapore", 1.29, 103.85, null],
    ["Kirkenes, NO", 69.727, 30.045, null],
    ["Djibouti", 11.59, 43.145, null],
    ["Lampedusa, IT", 35.5, 12.6, null],
  ])("%s", (_place, lat, lon, code) => {
    expect(getLgbtqRiskCountryForGeohash(encodeGeohash(lat, lon))).toBe(code);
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
