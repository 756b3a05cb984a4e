import { describe, expect, it } from "vitest";
import {
  batchesOf, classifyFailure, decodeEntities, emptyAutoTranslate, mergeAutoTranslate, parseAiAnswer, providerFrom, providerInfo,
  storedTranslation, targetLanguage, TranslationError, type AutoTranslateRecord,
} from "./translation";

const texts = (count: number, length: number) => Array.from({ length: count }, (_, i) => ({ text: String(i % 10).repeat(length) }));
const sizes = (batches: unknown[][]) => batches.map((b) => b.length);

describe("translation rules", () => {
  it.each([
    ["google", texts(101, 5), [100, 1]],
    ["gemini", texts(20, 200), [15, 5]],
    ["google", [{ text: "a".repeat(4000) }, { text: "b".repeat(1500) }, { text: "c" }], [1, 2]],
    ["gemini", [{ text: "a" }, { text: "b".repeat(4000) }, { text: "c" }], [1, 1, 1]],
    ["default", texts(3, 10), [1, 1, 1]],
  ] as const)("splits for %s", (provider, items, expected) => {
    expect(sizes(batchesOf(items, providerInfo(provider)))).toEqual(expected);
  });

  it("reads the provider choice, the target language and what counts as already translated", () => {
    expect([providerFrom("claude"), providerFrom("deepl"), providerFrom(null)]).toEqual(["claude", "google", "google"]);
    expect([targetLanguage("pt-BR"), targetLanguage("de"), targetLanguage(""), targetLanguage(undefined)]).toEqual(["pt", "de", "en", "en"]);
    expect(storedTranslation("Olá", { translatedText: "Hello", detectedSourceLanguage: "pt-br" }, "pt")).toBeNull();
    expect(storedTranslation("Hello there", { translatedText: "hello THERE ", detectedSourceLanguage: "de" }, "en")).toBeNull();
    expect(storedTranslation("Hallo", { translatedText: "Hello", detectedSourceLanguage: "de" }, "en")).toBe("Hello");
    expect(storedTranslation("Hallo", { translatedText: "Hello", detectedSourceLanguage: null }, "en")).toBe("Hello");
  });

  it("decodes character references as text, never as markup", () => {
    expect(decodeEntities("Coffee &amp; cake? Let&#39;s go &quot;now&quot; &#x1F600; &lt;b&gt;")).toBe('Coffee & cake? Let\'s go "now" 😀 <b>');
    expect(decodeEntities("&unknown; &#0; &#xD800; a & b")).toBe("&unknown; &#0; &#xD800; a & b");
  });

  it("reads AI answers of the right length only", () => {
    const items = [{ translation: " Hi ", sourceLanguage: " DE " }, { sourceLanguage: "" }];
    expect(parseAiAnswer(JSON.stringify(items), 2, "Gemini")).toEqual([{ translation: "Hi", sourceLanguage: "de" }, { translation: "", sourceLanguage: null }]);
    expect(parseAiAnswer(JSON.stringify({ translations: items }), 2, "ChatGPT")).toHaveLength(2);
    const fourteen = JSON.stringify(Array.from({ length: 14 }, () => ({ translation: "x", sourceLanguage: "de" })));
    expect(() => parseAiAnswer(fourteen, 15, "Gemini")).toThrow("Unexpected response from Gemini");
    expect(() => parseAiAnswer("{\"translations\": [", 1, "Claude", "max_tokens")).toThrow("Claude stopped early (max_tokens)");
  });

  it.each([
    [401, "x", null, "key"], [403, "x", null, "key"], [400, "API Key not valid", null, "key"], [400, "bad request", null, "other"],
    [429, "x", null, "rate"], [402, "x", "urn:tovix:err:entitlement_limit", "limit"], [402, "x", null, "other"], [503, "x", null, "unavailable"],
  ] as const)("classes status %i (%s)", (status, message, type, expected) => {
    expect(classifyFailure(new TranslationError(message, status, type))).toBe(expected);
  });
});

describe("auto-translate merge", () => {
  const record = (enabled: string[], synced: string[]): AutoTranslateRecord => ({
    enabledConversations: Object.fromEntries(enabled.map((id) => [id, true])),
    syncedConversations: Object.fromEntries(synced.map((id) => [id, true])),
  });
  // local flag, synced mark, service flag → local flag, synced mark, what is sent
  it.each([
    [false, false, false, false, false, null],
    [true, false, true, true, true, null],
    [false, true, false, false, false, null],
    [false, false, true, true, true, null],
    [false, true, true, false, true, false],
    [true, true, false, false, false, null],
    [true, false, false, true, false, true],
  ] as const)("local %s, synced %s, service %s", (local, synced, remote, nextLocal, nextSynced, sent) => {
    const merged = mergeAutoTranslate(record(local ? ["c"] : [], synced ? ["c"] : []), [{ conversationId: "c", autoTranslate: remote }]);
    expect(merged.record).toEqual(record(nextLocal ? ["c"] : [], nextSynced ? ["c"] : []));
    expect(merged.send).toEqual(sent === null ? [] : [{ conversationId: "c", autoTranslate: sent }]);
    expect(merged.enabledChanged).toBe(local !== nextLocal);
  });

  it("leaves conversations without a flag alone", () => {
    const merged = mergeAutoTranslate(record(["a"], []), [{ conversationId: "a", autoTranslate: undefined }, { conversationId: "b", autoTranslate: "yes" }]);
    expect(merged).toEqual({ record: record(["a"], []), send: [], changed: false, enabledChanged: false });
    expect(mergeAutoTranslate(emptyAutoTranslate(), []).changed).toBe(false);
  });
});
