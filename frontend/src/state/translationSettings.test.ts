import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../testing/memoryStorage";
import { keyStatus, resetTranslationSettings, translationAvailable, translationSettings } from "./translationSettings";

// The provider choice and keys: keys go to the program's key store through
// its commands and stay in memory; page storage holds only the marks.

describe("translation settings", () => {
  let storage: MemoryStorage;
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const store = new Map<string, string>();
  const call = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([command, args]);
    const name = String(args?.name);
    if (command === "provider_key_get") return (store.has(name) ? { apiKey: store.get(name) } : null) as T;
    if (command === "provider_key_set") store.set(name, String(args?.apiKey));
    if (command === "provider_key_delete") store.delete(name);
    return null as T;
  };

  beforeEach(() => {
    storage = new MemoryStorage();
    vi.stubGlobal("localStorage", storage);
    vi.stubGlobal("window", new EventTarget());
    calls.length = 0;
    store.clear();
    resetTranslationSettings();
  });
  afterEach(() => vi.unstubAllGlobals());

  it("keeps keys out of page storage, and reads them back from the key store", async () => {
    await translationSettings.load(call);
    expect(translationAvailable(translationSettings.get())).toBe(false);
    await translationSettings.saveKey("google", "  key-1 \n", call);
    translationSettings.markInvalid("google", true);
    expect(keyStatus(translationSettings.get(), "google")).toBe("not_working");
    expect(translationAvailable(translationSettings.get())).toBe(false);
    translationSettings.markInvalid("google", false);
    expect([keyStatus(translationSettings.get(), "google"), translationAvailable(translationSettings.get())]).toEqual(["active", true]);
    const stored = Array.from({ length: storage.length }, (_, i) => `${storage.key(i)}=${storage.getItem(storage.key(i)!)}`);
    expect(stored.join("\n")).not.toContain("key-1");

    resetTranslationSettings();
    calls.length = 0;
    await translationSettings.load(call);
    expect(translationSettings.get().keys).toEqual({ google: "key-1" });
    expect(calls.filter(([c]) => c === "provider_key_get").map(([, a]) => a?.name)).toEqual([
      "qv-google-translate-api-key", "qv-gemini-api-key", "qv-openai-api-key", "qv-anthropic-api-key",
    ]);
  });

  it("removes an emptied key with its mark, and takes an unknown provider choice as Google", async () => {
    storage.setItem("qv-translate-provider", "deepl");
    storage.setItem("qv-gemini-api-key-invalid", "true");
    resetTranslationSettings();
    expect(translationSettings.get().provider).toBe("google");
    await translationSettings.saveKey("gemini", "k", call);
    await translationSettings.saveKey("gemini", "   ", call);
    expect([store.has("qv-gemini-api-key"), storage.getItem("qv-gemini-api-key-invalid")]).toEqual([false, null]);
    translationSettings.setProvider("default");
    expect([storage.getItem("qv-translate-provider"), translationAvailable(translationSettings.get())]).toEqual(["default", true]);
  });
});
