import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeService, type FakeService } from "../../../tests/fake-service/index.ts";
import type { StoredTranslation } from "../data/messagesStore";
import { RELEASE_OUTSIDE_SERVICES } from "../lib/outsideServices";
import type { ProviderId } from "../lib/translation";
import { fakeServiceFetch } from "../testing/fakeServiceFetch";
import type { Api } from "../api/api";
import { createChatApi } from "../api/chatApi";
import { ApiProblem } from "../lib/errors";
import { TranslationError } from "../lib/translation";
import { ChatTranslationView, failureText, testKey, type Candidate } from "./chatTranslation";
import { serviceTranslation, type TranslatorDeps } from "./translators";
import type { TranslationSettings } from "./translationSettings";

// Translation in a conversation view against the fake service's outside
// translation services, over real HTTPS.

let service: FakeService;
beforeAll(async () => { service = await startFakeService(); });
afterAll(async () => { await service.close(); });
beforeEach(() => service.reset());

const english = (_key: string, text: string, values?: Record<string, unknown>) =>
  text.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values?.[name] ?? ""));

function translators(): TranslatorDeps {
  const at = (name: string) => `${service.origin}/_outside/${name}`;
  return {
    fetch: fakeServiceFetch(service.caFile),
    services: () => ({ ...RELEASE_OUTSIDE_SERVICES, translate: at("translate"), gemini: at("gemini"), openai: at("openai"), anthropic: at("anthropic") }),
  };
}

function setUp(provider: ProviderId, key: string) {
  const rows = new Map<string, StoredTranslation>();
  const toasts: string[] = [];
  const marks: boolean[] = [];
  const settings: TranslationSettings = { provider, keys: { [provider]: key }, invalid: {}, keysLoaded: true };
  const view = new ChatTranslationView("c1", "en", {
    translators: translators(),
    translateChatMessage: async () => { throw new Error("the service is not used here"); },
    store: {
      translationsOf: async () => [...rows.values()],
      storeTranslations: async (_c, _t, list) => { for (const row of list) rows.set(row.messageId, row); },
    },
    settings: () => settings,
    markInvalid: (_p, invalid) => marks.push(invalid),
    toast: (text) => toasts.push(text),
    t: english,
  });
  return { view, rows, toasts, marks };
}

const requests = (path: string) => service.journal.entries().filter((e) => e.path.startsWith(path));
const candidates = (list: string[]): Candidate[] => list.map((text, i) => ({ messageId: `m${i}`, text }));

describe("chat translation", () => {
  it("batches for Google, decodes its escaping and stores what needs no translation as such", async () => {
    const { view, rows, toasts, marks } = setUp("google", "good-key");
    await view.loadStored();
    const many = [...candidates(["Kaffee & Kuchen?", "Hello, how are you?"]), ...Array.from({ length: 99 }, (_, i) => ({ messageId: `x${i}`, text: `Text ${i}` }))];
    await view.autoTranslate(many);
    expect(requests("/_outside/translate/language/translate/v2").map((e) => JSON.parse(e.body.toString()).q.length)).toEqual([100, 1]);
    // Newest first: the oldest message went alone in the second request.
    expect(JSON.parse(requests("/_outside/translate")[1].body.toString()).q).toEqual(["Kaffee & Kuchen?"]);
    expect(rows.get("m0")).toEqual({ messageId: "m0", sourceText: "Kaffee & Kuchen?", translatedText: "Coffee & cake? Let's go", detectedSourceLang: "de" });
    expect(rows.get("m1")?.translatedText).toBeNull();
    expect(view.autoShown(many[0])).toEqual({ kind: "translated", text: "Coffee & cake? Let's go" });
    expect([toasts, marks]).toEqual([[], [false, false]]);
    // Stored translations are not asked for again; a changed text is.
    await view.autoTranslate([...many.slice(0, 1), { messageId: "m1", text: "Hallo, wie geht es dir?" }]);
    expect(requests("/_outside/translate")).toHaveLength(3);
    expect(rows.get("m1")?.translatedText).toBe("Hello, how are you?");
  });

  it.each([
    ["gemini", "short-key", "Translation failed: Unexpected response from Gemini"],
    ["gemini", "blocked-key", "Translation failed: Gemini blocked the request (PROHIBITED_CONTENT)"],
    ["openai", "blocked-key", "Translation failed: ChatGPT declined: I can’t help with that."],
    ["claude", "blocked-key", "Translation failed: Claude declined to translate these messages"],
    ["openai", "limit-key", "Translation limit reached. Try again later. (Quota exceeded.)"],
  ] as const)("%s with %s stores nothing and shows one toast", async (provider, key, toast) => {
    const { view, rows, toasts } = setUp(provider, key);
    await view.autoTranslate(Array.from({ length: 20 }, (_, i) => ({ messageId: `m${i}`, text: "Hallo, wie geht es dir?" })));
    expect(rows.size).toBe(0);
    expect(toasts).toEqual([toast]);
    // Failed messages stay untried for the rest of the view.
    const before = service.journal.entries().length;
    await view.autoTranslate([{ messageId: "m3", text: "Hallo, wie geht es dir?" }]);
    expect(service.journal.entries().length).toBe(before);
  });

  it("marks a rejected key invalid and stops at the first batch", async () => {
    const { view, toasts, marks } = setUp("gemini", "bad-key");
    await view.autoTranslate(Array.from({ length: 40 }, (_, i) => ({ messageId: `m${i}`, text: `t${i}` })));
    expect(requests("/_outside/gemini")).toHaveLength(1);
    expect(marks).toEqual([true]);
    expect(toasts).toEqual(["Translation failed. Check your API key. (The API key is invalid.)"]);
  });

  it.each(["gemini", "openai", "claude"] as const)("translates through %s with the shared instruction", async (provider) => {
    const { view, rows } = setUp(provider, "good-key");
    await view.translateOne({ messageId: "m0", text: "Hast du heute Abend Zeit?" });
    await view.translateOne({ messageId: "m1", text: "Hello, how are you?" });
    expect(rows.get("m0")?.translatedText).toBe("Are you free tonight?");
    expect(view.shown.get("m0")).toEqual({ kind: "translated", text: "Are you free tonight?" });
    expect(view.shown.get("m1")).toEqual({ kind: "same" });
    const [first] = service.journal.entries().filter((e) => e.path.startsWith("/_outside/"));
    expect(first.body.toString()).toContain("You translate chat messages from a gay dating app into English (en).");
    // A key goes only in its provider's own header, never in the address.
    expect(first.path).not.toContain("good-key");
  });

  it("tests a key with the test sentence", async () => {
    expect(await testKey(translators(), "google", "good-key", "de")).toBe("Hallo, wie geht es dir?");
    await expect(testKey(translators(), "google", "bad-key", "de")).rejects.toMatchObject({ status: 400, message: "API key not valid. Please pass a valid API key." });
  });
});

describe("the service's own translation", () => {
  const translateChatMessage = (api: Api) => createChatApi({ api, sendOverChannel: async () => null }).translateChatMessage;

  it.each([
    [402, { code: "entitlement_limit", type: "urn:tovix:err:entitlement_limit", detail: "Daily limit" }, "You've reached your translation limit. Try again later."],
    [503, { code: "unavailable", title: "Service Unavailable" }, "Translation isn't available right now. Pick another provider in Settings → Translation."],
    [500, { code: "internal", title: "Oops" }, "Translation failed: Oops"],
  ])("turns a %i problem into its toast", async (status, problem, toast) => {
    const api = (async () => { throw new ApiProblem(status, problem, "Translation failed."); }) as Api;
    const error = await serviceTranslation(translateChatMessage(api), "m1", "en").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(TranslationError);
    expect(failureText("default", error, english)).toBe(toast);
  });

  it("asks per message with the target language and trims the answer", async () => {
    const asked: unknown[] = [];
    const api = (async (route: unknown, options: unknown) => { asked.push([route, options]); return { text: "  Hello  " }; }) as Api;
    expect(await serviceTranslation(translateChatMessage(api), "m1", "de")).toEqual({ translatedText: "Hello", detectedSourceLanguage: null });
    expect(asked).toEqual([["POST /messages/{id}/translation", { params: { id: "m1" }, body: { language: "de" }, failure: "Translation failed." }]]);
  });
});
