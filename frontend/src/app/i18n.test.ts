import { createReadStream, existsSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import i18next, { type i18n as I18n } from "i18next";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/memoryStorage";
import { changeLanguage, chooseFirstLanguage, configureTranslations, followLanguage, isFirstLanguageRun, LANGUAGE_KEY } from "./i18n";

// The real library, detector and HTTP back end, loading small catalogues from
// a local server the way the page loads its own.
const FIXTURES = join(import.meta.dirname, "../../tests/fixtures");
const SUPPORTED = ["ar-SA", "de-DE", "en-US", "fr-FR", "pt-BR", "pt-PT", "sl-SI"];

let server: Server;
let origin = "";
let fetched: string[] = [];
const storage = new MemoryStorage();
const browser = { languages: [] as string[], language: "" };

beforeAll(async () => {
  vi.stubGlobal("localStorage", storage);
  vi.stubGlobal("window", globalThis);
  vi.stubGlobal("navigator", browser);
  server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    fetched.push(path);
    const file = join(FIXTURES, path);
    if (!file.startsWith(FIXTURES) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/json" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((go) => server.listen(0, "127.0.0.1", go));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  vi.unstubAllGlobals();
  await new Promise((done) => server.close(done));
});

beforeEach(() => {
  storage.clear();
  fetched = [];
  browser.languages = ["en-US"];
  browser.language = "en-US";
});

async function start(): Promise<I18n> {
  const instance = i18next.createInstance();
  await configureTranslations(instance, { supported: SUPPORTED, loadPath: `${origin}/locales/{{lng}}/{{ns}}.json` });
  return instance;
}

const loaded = (instance: I18n, tag: string) => vi.waitFor(() => expect(instance.hasResourceBundle(tag, "translation")).toBe(true));

describe("choosing the language at start", () => {
  it.each([
    ["a stored pt_BR", { [LANGUAGE_KEY]: "pt_BR" }, ["fr-FR"], "pt-BR"],
    ["a stored xx, then the browser's de-AT", { [LANGUAGE_KEY]: "xx" }, ["ja", "de-AT"], "de-DE"],
    ["nothing that matches", {}, ["ja"], "en-US"],
  ])("%s gives %s", async (_, stored, languages, expected) => {
    for (const [k, v] of Object.entries(stored)) storage.setItem(k, v);
    browser.languages = languages;
    browser.language = languages[0];
    const instance = await start();
    expect(instance.language).toBe(expected);
    expect(storage.getItem(LANGUAGE_KEY)).toBe(expected);
  });

  it("loads the exact tag only, then every supported catalogue", async () => {
    storage.setItem(LANGUAGE_KEY, "pt-BR");
    const instance = await start();
    expect(instance.t("common.save", "Save")).toBe("Salvar");
    await vi.waitFor(() => expect(new Set(fetched)).toEqual(new Set(SUPPORTED.map((tag) => `/locales/${tag}/translation.json`))));
    expect(fetched).not.toContain("/locales/pt/translation.json");
  });

  it("treats a stored tag the page lacks as a first run", () => {
    expect(isFirstLanguageRun(SUPPORTED)).toBe(true);
    storage.setItem(LANGUAGE_KEY, "xx");
    expect(isFirstLanguageRun(SUPPORTED)).toBe(true);
    storage.setItem(LANGUAGE_KEY, "sl_SI");
    expect(isFirstLanguageRun(SUPPORTED)).toBe(false);
  });

  it("on a first run takes the system's locale, else the browser's, and stores it", async () => {
    const instance = await start();
    await chooseFirstLanguage(instance, async () => "sl-SI", SUPPORTED);
    expect(instance.language).toBe("sl-SI");
    expect(storage.getItem(LANGUAGE_KEY)).toBe("sl-SI");

    browser.languages = ["de-CH"];
    await chooseFirstLanguage(instance, async () => null, SUPPORTED);
    expect(instance.language).toBe("de-DE");
    await chooseFirstLanguage(instance, () => Promise.reject(new Error("no os plugin")), SUPPORTED);
    expect(instance.language).toBe("de-DE");
  });
});

describe("texts", () => {
  it("uses the catalogue, and the default where a file, key or text is missing", async () => {
    storage.setItem(LANGUAGE_KEY, "de-DE");
    const instance = await start();
    await loaded(instance, "de-DE");
    expect(instance.t("common.save", "Save")).toBe("Speichern");
    expect(instance.t("common.cancel", "Cancel")).toBe("Cancel");
    expect(instance.t("common.missing", "Missing")).toBe("Missing");
    expect(instance.t("auth.welcome", "Welcome", { name: "<b>Alex</b>" })).toBe("Willkommen bei Tovix, <b>Alex</b>");

    // en-US has no fixture file: the texts written in the page stand.
    await instance.changeLanguage("en-US");
    expect(instance.t("common.save", "Save")).toBe("Save");
  });

  // The English default differs from every catalogue text, so a fall back to it shows.
  it.each([
    ["ar-SA", 0, "لا رسائل"],
    ["ar-SA", 1, "رسالة واحدة"],
    ["ar-SA", 2, "رسالتان"],
    ["ar-SA", 3, "3 رسائل"],
    ["ar-SA", 11, "11 رسالة"],
    ["fr-FR", 0, "0 message"],
    ["fr-FR", 1, "1 message"],
    ["fr-FR", 2, "2 messages"],
    // "many" in the language's rules, which the catalogue leaves to "other".
    ["fr-FR", 1_000_000, "1000000 messages"],
  ])("%s with count %d reads %s", async (tag, count, text) => {
    storage.setItem(LANGUAGE_KEY, tag);
    const instance = await start();
    await loaded(instance, tag);
    expect(instance.t("chat.messages", "{{count}} texts", { count })).toBe(text);
  });
});

describe("following the language", () => {
  it("flips the document's direction and tells the native side once per change", async () => {
    const instance = await start();
    const root = { lang: "", dir: "" };
    const sent: string[] = [];
    followLanguage(instance, { root, sendLocale: async (tag) => void sent.push(tag) });
    expect(root).toEqual({ lang: "en-US", dir: "ltr" });

    await instance.changeLanguage("ar-SA");
    expect(root).toEqual({ lang: "ar-SA", dir: "rtl" });
    await instance.changeLanguage("ar-SA");
    await instance.changeLanguage("cimode");
    await instance.changeLanguage("de-DE");
    expect(root).toEqual({ lang: "de-DE", dir: "ltr" });
    expect(sent).toEqual(["en-US", "ar-SA", "de-DE"]);
  });

  it.each([
    ["de_AT", "de-DE"],
    ["pt", "pt-PT"],
    ["ja", "en-US"],
  ])("the member's choice %s switches to %s and is stored", async (tag, locale) => {
    const instance = await start();
    await changeLanguage(tag, instance, SUPPORTED);
    expect(instance.language).toBe(locale);
    expect(storage.getItem(LANGUAGE_KEY)).toBe(locale);
  });

  it("logs a refused locale and goes on", async () => {
    const instance = await start();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    followLanguage(instance, { root: { lang: "", dir: "" }, sendLocale: () => Promise.reject(new Error("no shell")) });
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[api-locale] failed to set:", expect.anything()));
    warn.mockRestore();
  });
});
