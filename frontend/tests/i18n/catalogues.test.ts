import { describe, expect, it } from "vitest";
import {
  BASE_LOCALE, catalogueFile, checkCatalogue, checkLocales, describeProblems, flatten, LANGUAGE_NAMES, localeTags, nest, PLURAL_FORMS, pluralForms,
  type CatalogueProblems,
} from "../../scripts/i18n-locales.mjs";

const ALL_LOCALES = [
  "ar-EG", "ar-SA", "bs-BA", "de-DE", "en-US", "es-419", "es-ES", "fr-FR",
  "hr-HR", "nl-NL", "pt-BR", "pt-PT", "sl-SI", "sr-Cyrl-RS",
];

describe("the packed catalogues", () => {
  it("include en-US and no folder outside the page's locales", () => {
    expect(localeTags()).toContain(BASE_LOCALE);
    expect(localeTags().filter((tag) => !ALL_LOCALES.includes(tag))).toEqual([]);
  });

  it.each(checkLocales().map(({ tag, problems }) => [tag, problems] as const))("%s matches en-US", (tag, problems) => {
    expect(describeProblems(problems), `${catalogueFile(tag)}; npm run i18n:missing lists every key`).toEqual([]);
  });
});

// A small en-US catalogue with a plural pair, an "_other" key that is not a
// plural, placeholders and a nested group.
const BASE = {
  language_name: "English (United States)",
  auth: { welcome: "Welcome to {{appName}}, {{name}}", sign_in: { title: "Sign In" } },
  chat: { messages_one: "{{count}} message", messages_other: "{{count}} messages", type_other: "Other" },
};

type Tree = { [name: string]: string | Tree | number | null };

function catalogue(tag: string, forms: Record<string, string>): Tree {
  return {
    language_name: LANGUAGE_NAMES[tag],
    auth: { welcome: "Willkommen bei {{appName}}, {{name}}", sign_in: { title: "Anmelden" } },
    chat: { ...Object.fromEntries(Object.entries(forms).map(([form, text]) => [`messages_${form}`, text])), type_other: "Andere" },
  };
}
const GERMAN = () => catalogue("de-DE", { one: "{{count}} Nachricht", other: "{{count}} Nachrichten" });
const ARABIC = () => catalogue("ar-SA", {
  zero: "لا رسائل", one: "رسالة واحدة", two: "رسالتان", few: "{{count}} رسائل", many: "{{count}} رسالة", other: "{{count}} رسالة",
});
const SERBIAN = (): Tree => ({
  language_name: "Српски (Србија)",
  auth: { welcome: "Добро дошли у {{appName}}, {{name}}", sign_in: { title: "Пријава" } },
  chat: { messages_one: "{{count}} порука", messages_few: "{{count}} поруке", messages_other: "{{count}} порука", type_other: "Остало" },
});

// Cases are written as trees and checked as the tools lay them out; the layout has its own case.
function laidOut(tree: Tree | string): string {
  if (typeof tree === "string") return tree;
  const { texts, odd } = flatten(tree);
  return `${JSON.stringify(odd.length ? tree : nest(texts), null, 2)}\n`;
}
const check = (tag: string, tree: Tree | string) => checkCatalogue(tag, new TextEncoder().encode(laidOut(tree)), BASE);
const only = (problems: Partial<CatalogueProblems>): CatalogueProblems => ({
  file: [], shape: [], missing: [], extra: [], placeholders: [], empty: [], languageName: [], latin: [], layout: [], ...problems,
});

function edit(tree: Tree, change: (t: any) => void): Tree {
  const copy = structuredClone(tree);
  change(copy);
  return copy;
}

describe("the catalogue check", () => {
  it.each([
    ["German", "de-DE", GERMAN()],
    ["Arabic", "ar-SA", ARABIC()],
    ["Serbian", "sr-Cyrl-RS", SERBIAN()],
    ["Serbian with brand names", "sr-Cyrl-RS", edit(SERBIAN(), (t) => (t.auth.sign_in.title = "Пријава на Tovix преко GIF-а и X (Twitter)"))],
  ])("passes a complete %s catalogue", (_, tag, tree) => {
    expect(check(tag, tree)).toEqual(only({}));
  });

  it.each([
    ["a missing key", "de-DE", edit(GERMAN(), (t) => delete t.auth.welcome), { missing: ["auth.welcome"] }],
    ["an extra key", "de-DE", edit(GERMAN(), (t) => (t.auth.old = "Alt")), { extra: ["auth.old"] }],
    ["a missing plural form", "ar-SA", edit(ARABIC(), (t) => delete t.chat.messages_two), { missing: ["chat.messages_two"] }],
    ["a plural form the language lacks", "de-DE", edit(GERMAN(), (t) => (t.chat.messages_many = "{{count}} Nachrichten")), { extra: ["chat.messages_many"] }],
    ["the many form where CLDR has one and the page keeps one/other", "fr-FR",
      catalogue("fr-FR", { one: "{{count}} message", many: "{{count}} de messages", other: "{{count}} messages" }), { extra: ["chat.messages_many"] }],
    ["an ordinary _other key made a plural", "de-DE", edit(GERMAN(), (t) => (t.chat.type_one = "Andere")), { extra: ["chat.type_one"] }],
    ["a renamed placeholder", "de-DE", edit(GERMAN(), (t) => (t.auth.welcome = "Willkommen bei {{app}}, {{name}}")),
      { placeholders: ["auth.welcome (has {{app}} {{name}}, en-US {{appName}} {{name}})"] }],
    ["a doubled placeholder", "de-DE", edit(GERMAN(), (t) => (t.auth.welcome = "{{name}}, willkommen bei {{appName}}, {{name}}")),
      { placeholders: [expect.stringMatching(/^auth\.welcome /)] }],
    ["a dropped count in a form for several numbers", "hr-HR",
      catalogue("hr-HR", { one: "Jedna poruka", few: "{{count}} poruke", other: "{{count}} poruka" }), { placeholders: [expect.stringMatching(/^chat\.messages_one /)] }],
    ["an empty text", "de-DE", edit(GERMAN(), (t) => (t.auth.sign_in.title = " ")), { empty: ["auth.sign_in.title"] }],
    ["a wrong language name", "de-DE", edit(GERMAN(), (t) => (t.language_name = "German")), { languageName: [expect.stringContaining('"German"')] }],
    ["a text where en-US has a group", "de-DE", edit(GERMAN(), (t) => (t.auth.sign_in = "Anmelden")),
      { shape: ["auth.sign_in (a text where en-US has a group)"], missing: ["auth.sign_in.title"] }],
    ["a group where en-US has a text", "de-DE", edit(GERMAN(), (t) => (t.auth.welcome = { text: "Hallo" })),
      { shape: ["auth.welcome (a group where en-US has a text)"], missing: ["auth.welcome"], extra: ["auth.welcome.text"] }],
    ["a number for a text", "de-DE", edit(GERMAN(), (t) => (t.auth.sign_in.title = 3)), { shape: ["auth.sign_in.title (not a text or a group)"], missing: ["auth.sign_in.title"] }],
    ["Latin letters in Serbian", "sr-Cyrl-RS", edit(SERBIAN(), (t) => (t.auth.sign_in.title = "Prijava (Пријава)")), { latin: ["auth.sign_in.title (Prijava)"] }],
  ])("finds %s", (_, tag, tree, problems) => {
    expect(check(tag, tree)).toEqual(only(problems as Partial<CatalogueProblems>));
  });

  it.each([
    ["text that is not JSON", "{ language_name: ", /^is not JSON/],
    ["a list instead of groups", "[]", /does not hold a JSON object/],
    ["a byte-order mark", "\uFEFF{}", /byte-order mark/],
  ])("refuses %s", (_, text, message) => {
    expect(check("de-DE", text).file).toEqual([expect.stringMatching(message)]);
  });

  it.each([
    ["keys out of order", (text: string) => text.replace(/("sign_in": \{[^}]*\}),\n(\s+)("welcome": .*)/, "$3,\n$2$1"), /^auth\.welcome \(.*expected auth\.sign_in\.title here\)$/],
    ["plural forms out of order", (text: string) => text.replace(/("messages_zero": .*,)\n(\s+)("messages_one": .*,)/, "$3\n$2$1"), /^chat\.messages_one /],
    ["another indentation", (text: string) => text.replace(/\n {2}/g, "\n    "), /indentation/],
    ["no final newline", (text: string) => text.trimEnd(), /final newline/],
  ])("finds %s", (_, change, message) => {
    const text = change(laidOut(ARABIC()));
    expect(text).not.toBe(laidOut(ARABIC()));
    expect(check("ar-SA", text)).toEqual(only({ layout: [expect.stringMatching(message)] }));
  });

  it("refuses bytes that are not UTF-8", () => {
    const bytes = new Uint8Array([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d]);
    expect(checkCatalogue("de-DE", bytes, BASE).file).toEqual(["is not UTF-8"]);
  });

  it("names the first 20 keys of each problem and counts the rest", () => {
    const problems = only({ missing: Array.from({ length: 23 }, (_, i) => `group.key_${i}`), empty: ["auth.title"] });
    const [missing, empty] = describeProblems(problems);
    expect(missing).toMatch(/^missing \(23\): group\.key_0, .*group\.key_19, … 3 more$/);
    expect(missing).not.toContain("group.key_20");
    expect(empty).toBe("empty (1): auth.title");
  });
});

describe("plural forms", () => {
  it("are the language's CLDR categories, except many, which French, Spanish and Portuguese leave to other", () => {
    for (const tag of ALL_LOCALES) {
      const cldr = new Intl.PluralRules(tag).resolvedOptions().pluralCategories.filter((c) => !(c === "many" && /^(fr|es|pt)-/.test(tag)));
      expect(new Set(pluralForms(tag)), tag).toEqual(new Set(cldr));
    }
    expect(Object.keys(PLURAL_FORMS).sort()).toEqual(["ar", "bs", "hr", "sl", "sr"]);
  });
});
