import { describe, expect, it } from "vitest";
import { localeFor, localesOfFiles, matchLocale, textDirection, withPluralFallbacks } from "./locales";

const ALL = [
  "ar-EG", "ar-SA", "bs-BA", "de-DE", "en-US", "es-419", "es-ES", "fr-FR",
  "hr-HR", "nl-NL", "pt-BR", "pt-PT", "sl-SI", "sr-Cyrl-RS",
];

describe("locale matching", () => {
  it.each([
    ["de_AT", "de-DE"],
    ["es-MX", "es-419"],
    ["es-419", "es-419"],
    ["es", "es-ES"],
    ["es-ES", "es-ES"],
    ["pt", "pt-PT"],
    ["pt_BR", "pt-BR"],
    ["ar", "ar-SA"],
    ["arz", "ar-EG"],
    ["sr-Latn-RS", "sr-Cyrl-RS"],
    ["SR-cyrl-rs", "sr-Cyrl-RS"],
    ["en-GB", "en-US"],
    [" fr ", "fr-FR"],
  ])("%s gives %s", (tag, locale) => {
    expect(matchLocale(tag, ALL)).toBe(locale);
  });

  it.each([["ja"], [""], ["  "], [null], ["xx-DE"]])("%s has no match and falls back to en-US", (tag) => {
    expect(matchLocale(tag, ALL)).toBeNull();
    expect(localeFor(tag, ALL)).toBe("en-US");
  });

  it("takes the first candidate in list order when the language has no default, and only supported tags", () => {
    expect(matchLocale("es-MX", ["es-ES"])).toBe("es-ES");
    expect(matchLocale("pt", ["pt-BR"])).toBe("pt-BR");
    expect(matchLocale("de-AT", ["en-US"])).toBeNull();
  });

  it("lists the packed catalogues sorted by tag, or en-US and de-DE when none is packed", () => {
    const paths = ALL.slice().reverse().map((tag) => `../../public/locales/${tag}/translation.json`);
    expect(localesOfFiles(paths)).toEqual(ALL);
    expect(localesOfFiles([])).toEqual(["de-DE", "en-US"]);
  });

  it("writes Arabic right to left and every other locale left to right", () => {
    expect(ALL.filter((tag) => textDirection(tag) === "rtl")).toEqual(["ar-EG", "ar-SA"]);
  });

  it("gives a catalogue the plural forms its locale's rules need from its other form, and leaves ordinary keys", () => {
    const catalogue = { language_name: "Français (France)", chat: { messages_one: "{{count}} message", messages_other: "{{count}} messages", type_other: "Autre" } };
    expect(withPluralFallbacks(catalogue, "fr-FR")).toEqual({
      language_name: "Français (France)",
      chat: { messages_one: "{{count}} message", messages_other: "{{count}} messages", messages_many: "{{count}} messages", type_other: "Autre" },
    });
    expect(withPluralFallbacks(catalogue, "de-DE")).toEqual(catalogue);
  });
});
