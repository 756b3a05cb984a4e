import { createStore } from "../lib/store";
import { readKey, removeKey, writeKey } from "../lib/storage";
import {
  AUTO_TRANSLATE_EVENT, invalidMarkName, PROVIDER_SETTING, PROVIDERS, providerFrom, providerInfo, type ProviderId,
} from "../lib/translation";
import { nativeBridge } from "../native/useNativeBridge";
import { logger } from "./logger";

// The chosen translation provider and the member's keys. Keys live in the
// program's key store (provider_key_* commands) and in this page's memory,
// never in page storage; only the "-invalid" marks are kept in page storage.

export type KeyStatus = "not_set" | "not_working" | "active";

export interface TranslationSettings {
  provider: ProviderId;
  keys: Partial<Record<ProviderId, string>>;
  invalid: Partial<Record<ProviderId, boolean>>;
  keysLoaded: boolean;
}

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
const defaultCall: Call = (command, args) => nativeBridge().callMethod(command, args);

function invalidMarks(): Partial<Record<ProviderId, boolean>> {
  const out: Partial<Record<ProviderId, boolean>> = {};
  for (const p of PROVIDERS) if (p.keyName && readKey(invalidMarkName(p.keyName)) === "true") out[p.id] = true;
  return out;
}

const store = createStore<TranslationSettings>({
  provider: providerFrom(readKey(PROVIDER_SETTING)), keys: {}, invalid: invalidMarks(), keysLoaded: false,
});

let loading: Promise<void> | null = null;

export const translationSettings = {
  get: store.get,
  subscribe: store.subscribe,

  /** Reads the keys from the key store once per page; a failure reads as no key. */
  load(call: Call = defaultCall): Promise<void> {
    loading ??= (async () => {
      const keys: Partial<Record<ProviderId, string>> = {};
      for (const p of PROVIDERS) {
        if (!p.keyName) continue;
        try {
          const answer = await call<{ apiKey?: unknown } | null>("provider_key_get", { name: p.keyName });
          if (typeof answer?.apiKey === "string" && answer.apiKey) keys[p.id] = answer.apiKey;
        } catch (error) {
          logger.warn("[auto-translate] reading a provider key failed", error);
        }
      }
      store.set({ ...store.get(), keys, keysLoaded: true });
    })();
    return loading;
  },

  setProvider(provider: ProviderId): void {
    writeKey(PROVIDER_SETTING, provider);
    store.set({ ...store.get(), provider });
    window.dispatchEvent(new Event(AUTO_TRANSLATE_EVENT));
  },

  /** Stores (or, when empty, removes) the provider's key; the key store's refusal is thrown. */
  async saveKey(provider: ProviderId, key: string, call: Call = defaultCall): Promise<void> {
    const name = providerInfo(provider).keyName;
    if (!name) return;
    const trimmed = key.trim();
    if (trimmed) await call("provider_key_set", { name, apiKey: trimmed });
    else await call("provider_key_delete", { name });
    const keys = { ...store.get().keys };
    if (trimmed) keys[provider] = trimmed;
    else delete keys[provider];
    store.set({ ...store.get(), keys });
    if (!trimmed) this.markInvalid(provider, false);
  },

  markInvalid(provider: ProviderId, invalid: boolean): void {
    const name = providerInfo(provider).keyName;
    if (!name || (store.get().invalid[provider] ?? false) === invalid) return;
    if (invalid) writeKey(invalidMarkName(name), "true");
    else removeKey(invalidMarkName(name));
    store.set({ ...store.get(), invalid: { ...store.get().invalid, [provider]: invalid } });
    window.dispatchEvent(new Event(AUTO_TRANSLATE_EVENT));
  },
};

export function keyStatus(settings: TranslationSettings, provider: ProviderId): KeyStatus {
  if (!settings.keys[provider]) return "not_set";
  return settings.invalid[provider] ? "not_working" : "active";
}

/** The service's own translation needs no key; the others need a working one. */
export function translationAvailable(settings: TranslationSettings): boolean {
  return settings.provider === "default" || keyStatus(settings, settings.provider) === "active";
}

/** For tests: forget what was read. */
export function resetTranslationSettings(): void {
  loading = null;
  store.set({ provider: providerFrom(readKey(PROVIDER_SETTING)), keys: {}, invalid: invalidMarks(), keysLoaded: false });
}
