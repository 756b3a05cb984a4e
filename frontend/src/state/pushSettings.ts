import { readJson, readKey, writeKey } from "../lib/storage";
import { SerialChain } from "../lib/serialChain";
import { createStore, type Store } from "../lib/store";
import { logger } from "./logger";

// The member's notification switches. The notices read them from page
// storage, so a change counts at once; they mirror the `push` section of the
// service's settings, which a device fills once with the choices it kept
// only locally, and reads from then on.

/** The service's `push` record: kind → on. Kinds this page does not know are kept as they came. */
export type PushSettings = Record<string, unknown>;

/** The kinds this page offers, in the order the settings show them. */
export const PUSH_KINDS = ["messages", "taps", "foreground", "messagePreview", "viewedProfile", "blocked"] as const;
export type PushKind = (typeof PUSH_KINDS)[number];

/** Kinds with a storage key of their own; the others live in PUSH_KINDS_KEY as the kinds switched off. */
const OWN_KEYS: Record<string, string> = { messages: "notif_chat_enabled", taps: "notif_taps_enabled", foreground: "notif_foreground_enabled" };
export const PUSH_KINDS_KEY = "notif_push_kinds";
export const PUSH_MOVED_KEY = "notif_prefs_moved_to_server";

export interface PushService {
  get(): Promise<PushSettings>;
  /** Sends the changed kinds; answers the whole record as the service now has it. */
  update(push: PushSettings): Promise<PushSettings>;
}

/** The service's calls for the `push` section. */
export function pushService(api: { getPushSettings(): Promise<PushSettings>; updatePushSettings(push: PushSettings): Promise<PushSettings> }): PushService {
  return { get: () => api.getPushSettings(), update: (push) => api.updatePushSettings(push) };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function storedKindsOff(): Record<string, false> {
  const kinds = readJson<unknown>(PUSH_KINDS_KEY, {});
  return Object.fromEntries(Object.entries(isRecord(kinds) ? kinds : {}).filter(([, v]) => v === false)) as Record<string, false>;
}

/** Every switch as the page stores it: the known kinds (on unless stored off) and any other kind stored off. */
export function readPushSwitches(): Record<string, boolean> {
  const out: Record<string, boolean> = { ...storedKindsOff() };
  for (const kind of PUSH_KINDS) out[kind] = kind in OWN_KEYS ? readKey(OWN_KEYS[kind]) !== "false" : out[kind] !== false;
  return out;
}

/** Only what this device stored itself, or null when it stored nothing. */
export function localPushValues(): PushSettings | null {
  const out: PushSettings = { ...storedKindsOff() };
  for (const [kind, key] of Object.entries(OWN_KEYS)) {
    const text = readKey(key);
    if (text !== null) out[kind] = text !== "false";
  }
  return Object.keys(out).length > 0 ? out : null;
}

/** Whether choices kept only on this device still wait to be sent. */
export function pushMovePending(): boolean {
  return readKey(PUSH_MOVED_KEY) !== "true" && localPushValues() !== null;
}

let switches: Store<Record<string, boolean>> | null = null;

/** The switches for screens; follows every write made through this module. */
export function pushSwitches(): Store<Record<string, boolean>> {
  switches ??= createStore(readPushSwitches());
  return switches;
}

/** Writes the service's (or a changed) record into page storage; kinds it does not name stay as they are. */
export function storePush(push: unknown): void {
  if (!isRecord(push)) return;
  const kinds: Record<string, unknown> = { ...storedKindsOff() };
  let kindsChanged = false;
  for (const [kind, value] of Object.entries(push)) {
    if (typeof value !== "boolean") continue;
    if (kind in OWN_KEYS) {
      writeKey(OWN_KEYS[kind], value ? "true" : "false");
    } else {
      kindsChanged = true;
      if (value) delete kinds[kind];
      else kinds[kind] = false;
    }
  }
  if (kindsChanged) writeKey(PUSH_KINDS_KEY, JSON.stringify(kinds));
  pushSwitches().set(readPushSwitches());
}

/**
 * After sign-in, and when the settings open: a device still holding choices
 * of its own sends them once; otherwise it takes the service's. Either way
 * the result is stored and the device's copy counts as the service's.
 */
export async function syncPushSettings(service: PushService, isCurrent: () => boolean = () => true): Promise<void> {
  const local = pushMovePending() ? localPushValues() : null;
  const record = local ? await service.update(local) : await service.get();
  if (!isCurrent()) return;
  storePush(record);
  writeKey(PUSH_MOVED_KEY, "true");
  if (local) logger.info("[notify] sent this device's notification settings to the service");
}

/** "Reset all settings": every kind this page offers back on, here and at the service. */
export async function resetPushSettings(service: PushService): Promise<void> {
  const defaults = Object.fromEntries(PUSH_KINDS.map((kind) => [kind, true]));
  storePush(defaults);
  storePush(await service.update(defaults));
}

const changes = new SerialChain();
// Per kind, the number of the latest change, so a late refusal never undoes a newer choice.
const latestChange = new Map<string, number>();

/**
 * One switch: stored at once, then sent on its own. A refused change puts
 * the switch back (unless the member changed it again since) and rethrows.
 */
export function changePush(service: PushService, kind: string, on: boolean): Promise<void> {
  const before = readPushSwitches()[kind] ?? true;
  const number = (latestChange.get(kind) ?? 0) + 1;
  latestChange.set(kind, number);
  storePush({ [kind]: on });
  return changes.run(async () => {
    try {
      // Only this kind: others may have changes of their own still on the way.
      const answer = await service.update({ [kind]: on });
      if (latestChange.get(kind) === number && isRecord(answer) && typeof answer[kind] === "boolean") storePush({ [kind]: answer[kind] });
    } catch (error) {
      if (latestChange.get(kind) === number) storePush({ [kind]: before });
      throw error;
    }
  });
}
