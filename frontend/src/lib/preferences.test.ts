import { describe, expect, it } from "vitest";
import { readableAccent } from "./contrast";
import { decodeGeohash, encodeGeohash } from "./geohash";
import { defaultPreferences, readStoredPreferences, storedForm, validatePreferences } from "./preferences";

describe("preferences record", () => {
  it.each([
    [true, { compactComposer: true, enterToSend: true, revealEffectStrength: "pronounced" }],
    [false, { compactComposer: false, enterToSend: false, revealEffectStrength: "subtle" }],
  ])("first start with fine pointer %s", (fine, expected) => {
    expect(readStoredPreferences(null, fine)).toMatchObject({ ...expected, colorScheme: "dark", amoledMode: true, accentColor: "#7c3aed" });
  });

  it("moves the old enter-to-send field over and drops it", () => {
    const loaded = readStoredPreferences(JSON.stringify({ mobileEnterToSend: true }), false);
    expect(loaded.enterToSend).toBe(true);
    expect("mobileEnterToSend" in storedForm(loaded)).toBe(false);
    expect(readStoredPreferences(JSON.stringify({ mobileEnterToSend: true, enterToSend: false }), false).enterToSend).toBe(false);
  });

  it.each([
    [{ gridQuickFilters: ["favorites", "nope"] }, { gridQuickFilters: ["favorites"] }],
    [{ rightNowQuickFilters: ["hostingOnly", "hosting"] }, { rightNowQuickFilters: ["hosting"] }],
    [{ rightNowQuickFilters: ["favoritesOnly", 3] }, { rightNowQuickFilters: ["favorites"] }],
    [{ offlineProfilesHours: "5" }, { offlineProfilesHours: "default" }],
    [{ gridQuickFilters: "favorites", colorScheme: "light" }, { gridQuickFilters: ["favorites", "onlineOnly", "faceOnly", "rightNow"], colorScheme: "light" }],
    [{ inboxQuickFilters: { a: 1 }, accentColor: "#ff4757" }, { accentColor: "#ff4757" }],
    [{ colorScheme: "purple", accentColor: "#ff4757" }, { colorScheme: "dark", accentColor: "#7c3aed" }],
  ])("stored %j loads as %j", (stored, expected) => {
    expect(readStoredPreferences(JSON.stringify(stored), true)).toMatchObject(expected);
  });

  it.each(["{not json", "[]", "null"])("unreadable record %s gives the defaults", (text) => {
    expect(readStoredPreferences(text, true)).toEqual(defaultPreferences(true));
  });

  it("refuses an invalid update and keeps location and Right Now fields out of the stored form", () => {
    const prefs = defaultPreferences(true);
    expect(validatePreferences({ ...prefs, doubleTapTapType: 3 }).ok).toBe(false);
    expect(validatePreferences({ ...prefs, geohash: "u33dc0cppjs" }).ok).toBe(false);
    expect(validatePreferences({ ...prefs, geohash: "u33dc0cppjs7" }).ok).toBe(true);
    const stored = storedForm({ ...prefs, geohash: "u33dc0cppjs7", activeRightNowId: 4 });
    expect(["geohash", "locationName", "useAutoLocation", "activeRightNowId", "activeRightNowHidden"].filter((k) => k in stored)).toEqual([]);
  });
});

describe("readable accent", () => {
  const light = ["#ffffff", "#f4f4f5", "#e4e4e7"];
  const dark = ["#000000", "#121214", "#1c1c1f"];

  it("keeps amber on the dark surfaces and darkens it on the light ones", () => {
    expect(readableAccent("#ffcc01", "#ffffff", dark)).toBe("#ffcc01");
    const onLight = readableAccent("#ffcc01", "#111113", light);
    expect(onLight).not.toBe("#ffcc01");
    expect(parseInt(onLight.slice(1, 3), 16)).toBeLessThan(0xff);
  });

  it("falls back to the text colour when no mix is readable", () => {
    expect(readableAccent("#808080", "#808080", ["#808080"])).toBe("#808080");
  });
});

describe("geohash", () => {
  it.each([
    [57.64911, 10.40744, "u4pruydqqvj8"],
    [0, 0, "s00000000000"],
    [-90, -180, "000000000000"],
    [90, 180, "zzzzzzzzzzzz"],
  ])("%f, %f encodes as %s and decodes back", (lat, lon, hash) => {
    expect(encodeGeohash(lat, lon)).toBe(hash);
    const area = decodeGeohash(hash);
    expect(Math.abs(area.latitude - lat)).toBeLessThanOrEqual(area.latitudeError);
    expect(Math.abs(area.longitude - lon)).toBeLessThanOrEqual(area.longitudeError);
  });

  it("refuses characters outside the alphabet", () => {
    expect(() => decodeGeohash("u4pa")).toThrow("Invalid geohash");
  });
});
