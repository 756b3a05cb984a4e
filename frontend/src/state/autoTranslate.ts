import { readSetting, writeSetting } from "../data/settingsTable";
import { createStore } from "../lib/store";
import {
  AUTO_TRANSLATE_EVENT, autoTranslateFrom, emptyAutoTranslate, mergeAutoTranslate, type AutoTranslateRecord,
} from "../lib/translation";
import { logger } from "./logger";

// The per-chat "Auto-translate" switches, in the profile's settings store
// under "autoTranslate", with what the service is known to hold.

export const AUTO_TRANSLATE_SETTING = "autoTranslate";

export interface AutoTranslateDeps {
  read: () => Promise<unknown>;
  write: (record: AutoTranslateRecord) => Promise<void>;
  send: (conversationId: string, autoTranslate: boolean) => Promise<void>;
}

const store = createStore<AutoTranslateRecord>(emptyAutoTranslate());
let loaded: Promise<void> | null = null;
let deps: AutoTranslateDeps | null = null;

function save(record: AutoTranslateRecord, enabledChanged: boolean): Promise<void> {
  store.set(record);
  if (enabledChanged && typeof window !== "undefined") window.dispatchEvent(new Event(AUTO_TRANSLATE_EVENT));
  return deps!.write(record).catch((error) => logger.warn("[auto-translate] saving the switches failed", error));
}

// The service took the flag: record it as synced unless the member changed it again meanwhile.
async function sendFlag(conversationId: string, on: boolean): Promise<void> {
  try {
    await deps!.send(conversationId, on);
  } catch (error) {
    logger.warn("[auto-translate] sending the switch failed", error);
    return;
  }
  const current = store.get();
  if ((current.enabledConversations[conversationId] === true) !== on) return;
  if ((current.syncedConversations[conversationId] === true) === on) return;
  const synced = { ...current.syncedConversations };
  if (on) synced[conversationId] = true;
  else delete synced[conversationId];
  await save({ ...current, syncedConversations: synced }, false);
}

export const autoTranslate = {
  get: store.get,
  subscribe: store.subscribe,

  /** Attaches the record's storage (per signed-in profile) and reads it. */
  attach(next: AutoTranslateDeps): Promise<void> {
    deps = next;
    loaded = next.read().then(
      (value) => store.set(autoTranslateFrom(value)),
      (error) => logger.warn("[auto-translate] reading the switches failed", error));
    return loaded;
  },

  detach(): void {
    deps = null;
    loaded = null;
    store.set(emptyAutoTranslate());
  },

  isOn(conversationId: string): boolean {
    return store.get().enabledConversations[conversationId] === true;
  },

  /** Flips the chat's switch; answers the new state. */
  async toggle(conversationId: string): Promise<boolean> {
    if (!deps) return false;
    await loaded;
    const current = store.get();
    const on = current.enabledConversations[conversationId] !== true;
    const enabled = { ...current.enabledConversations };
    if (on) enabled[conversationId] = true;
    else delete enabled[conversationId];
    await save({ ...current, enabledConversations: enabled }, true);
    void sendFlag(conversationId, on);
    return on;
  },

  /** Merges the flags of a conversation list from the service. */
  async merge(conversations: readonly Record<string, unknown>[]): Promise<void> {
    if (!deps) return;
    await loaded;
    const flags = conversations.filter((c) => typeof c.id === "string").map((c) => ({ conversationId: c.id as string, autoTranslate: c.autoTranslate }));
    const merged = mergeAutoTranslate(store.get(), flags);
    if (merged.changed) await save(merged.record, merged.enabledChanged);
    for (const { conversationId, autoTranslate: on } of merged.send) void sendFlag(conversationId, on);
  },
};

/** The settings-table storage of the signed-in profile. */
export const settingsTableStorage = (send: AutoTranslateDeps["send"]): AutoTranslateDeps => ({
  read: () => readSetting(AUTO_TRANSLATE_SETTING),
  write: (record) => writeSetting(AUTO_TRANSLATE_SETTING, record),
  send,
});
