import { describe, expect, it } from "vitest";
import { LANGUAGE_NAMES, localeTags } from "../../scripts/i18n-locales.mjs";
import { checkedPages, signedIn } from "./harness";

const { open } = checkedPages();
// The names come from the other catalogues, read in the background: on a
// busy machine that takes longer than a poll's default second.
const CATALOGUES_LOADED = { timeout: 15_000 };

const documentLanguage = (t: { page: import("playwright-core").Page }) =>
  t.page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir, stored: localStorage.getItem("i18nextLng") }));

// Serves a changed en-US catalogue in place of the packed one, and records
// which catalogues the page asked for.
const catalogueOverride = `
  window.__catalogues = [];
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    if (url.includes("/locales/")) window.__catalogues.push(new URL(url, location.href).pathname);
    if (url.endsWith("/locales/en-US/translation.json")) {
      return Promise.resolve(new Response(JSON.stringify({ auth: { email: "Email from the catalogue" } }), { headers: { "content-type": "application/json" } }));
    }
    return realFetch(input, init);
  };`;

describe("language", () => {
  it("on a first run asks the system's locale, stores the choice and tells the native side once", async () => {
    const t = await open("/", { storage: { i18nextLng: "xx" }, fake: { ...signedIn.fake, answers: { "plugin:os|locale": "en-GB" } } });
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    await expect.poll(() => documentLanguage(t)).toEqual({ lang: "en-US", dir: "ltr", stored: "en-US" });
    const calls = await t.calls();
    expect(calls.filter((c) => c.cmd === "plugin:os|locale")).toHaveLength(1);
    expect(calls.filter((c) => c.cmd === "set_api_locale").map((c) => c.args)).toEqual([{ locale: "en-US" }]);
  });

  it("with a stored choice does not ask the system", async () => {
    const t = await open("/", signedIn);
    await t.page.getByRole("heading", { name: "Browse" }).waitFor();
    expect((await t.calls()).map((c) => c.cmd)).not.toContain("plugin:os|locale");
    expect(await documentLanguage(t)).toEqual({ lang: "en-US", dir: "ltr", stored: "en-US" });
  });

  it("shows the texts of the packed catalogue it loads from the page's origin", async () => {
    const t = await open("/", { fake: { authState: null }, before: catalogueOverride });
    await t.page.getByLabel("Email from the catalogue").first().waitFor();
    // Then every other packed catalogue, so a switch needs no load.
    const asked = () => t.page.evaluate(() => (window as unknown as { __catalogues: string[] }).__catalogues);
    expect((await asked())[0]).toBe("/locales/en-US/translation.json");
    await expect.poll(async () => new Set(await asked())).toEqual(new Set(localeTags().map((tag) => `/locales/${tag}/translation.json`)));
  });

  it("in a plain browser follows the browser's language without the native side", async () => {
    const t = await open("/", { noShell: true, storage: { i18nextLng: "xx" } });
    await t.page.getByRole("heading", { name: "Sign In" }).waitFor();
    await expect.poll(() => documentLanguage(t)).toEqual({ lang: "en-US", dir: "ltr", stored: "en-US" });
  });

  it("lets the member choose language, units and time format under Regional", async () => {
    const t = await open("/settings/regional", signedIn);
    const { page } = t;
    const language = page.getByLabel("Language");
    // Every packed locale, by its own name, in tag order.
    await expect.poll(() => language.locator("option").allTextContents(), CATALOGUES_LOADED).toEqual(localeTags().map((tag) => LANGUAGE_NAMES[tag]));
    expect(await language.inputValue()).toBe("en-US");

    await page.getByLabel("Units").selectOption({ label: "American (miles + feet/inches)" });
    await page.getByLabel("Time Format").selectOption({ label: "24-hour" });
    await expect.poll(() => page.evaluate(() => [localStorage.getItem("qv-time-format"), localStorage.getItem("app_preferences")]))
      .toEqual(["24h", expect.stringContaining('"unitsPreset":"american"')]);
    await page.reload();
    expect(await page.getByLabel("Units").inputValue()).toBe("american");
    expect(await page.getByLabel("Time Format").inputValue()).toBe("24h");
  });
  it.skipIf(!localeTags().includes("ar-SA"))("switching to ar-SA turns the page right to left without a reload and tells the native side", async () => {
    const t = await open("/settings/regional", signedIn);
    const { page } = t;
    // The first list, whatever the language calls it.
    const language = page.getByRole("combobox").first();
    await expect.poll(() => language.locator("option").allTextContents(), CATALOGUES_LOADED).toContain(LANGUAGE_NAMES["ar-SA"]);
    await page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true));
    await language.selectOption("ar-SA");
    await expect.poll(() => documentLanguage(t)).toEqual({ lang: "ar-SA", dir: "rtl", stored: "ar-SA" });
    expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
    expect(await language.inputValue()).toBe("ar-SA");
    const sent = (await t.calls()).filter((c) => c.cmd === "set_api_locale").map((c) => c.args);
    expect(sent).toEqual([{ locale: "en-US" }, { locale: "ar-SA" }]);
    await t.screenshot("regional-ar-SA");
  });
});
