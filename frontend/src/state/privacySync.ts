import { readSetting, writeSetting } from "../data/settingsTable";
import { ApiFunctionError } from "../lib/errors";
import { SerialChain } from "../lib/serialChain";
import { createStore } from "../lib/store";
import { logger } from "./logger";

// The member's read-receipt, profile-view and incognito choices: kept in the
// profile database under "privacy" and mirrored to the service's settings.
// The local copy carries its sync state, so a change made offline is sent on
// the next start; the first sync of a profile merges both sides.

export interface PrivacyRecord {
  hideReadReceiptsGlobal: boolean;
  showReadReceiptToggle: boolean;
  recordProfileViews: boolean;
  /** Conversation id → true (hide receipts there) or false (send them). */
  readReceiptsExceptions: Record<string, boolean>;
  incognitoMode: boolean;
  readReceiptsSync?: "dirty" | "synced";
  /** Conversations whose own setting the service does not have yet. */
  unsentChats: Record<string, true>;
}

/** The service's side of it: `privacy` {hideReadReceipts, hideMyViews} and `chat` {readReceiptToggle}. */
export interface ServicePrivacy {
  hideReadReceipts: boolean;
  hideMyViews: boolean;
  readReceiptToggle: boolean;
}

export interface PrivacyService {
  fetch(): Promise<ServicePrivacy>;
  send(patch: { privacy: { hideReadReceipts: boolean; hideMyViews: boolean }; chat: { readReceiptToggle: boolean } }): Promise<void>;
  sendChat(conversationId: string, hideReadReceipts: boolean | null): Promise<void>;
}

export const PRIVACY_KEY = "privacy";
export const PRIVACY_CHANGED_EVENT = "qv-read-receipts-changed";

export const DEFAULT_PRIVACY: PrivacyRecord = {
  hideReadReceiptsGlobal: false, showReadReceiptToggle: true, recordProfileViews: true, readReceiptsExceptions: {}, incognitoMode: false, unsentChats: {},
};

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A stored record read over the defaults; fields of the wrong type take the default. */
export function readPrivacy(value: unknown): PrivacyRecord {
  const v = isRecord(value) ? value : {};
  const bool = (key: keyof PrivacyRecord) => (typeof v[key] === "boolean" ? (v[key] as boolean) : (DEFAULT_PRIVACY[key] as boolean));
  const exceptions = Object.fromEntries(Object.entries(isRecord(v.readReceiptsExceptions) ? v.readReceiptsExceptions : {})
    .filter((e): e is [string, boolean] => typeof e[1] === "boolean"));
  const unsent = Object.fromEntries(Object.keys(isRecord(v.unsentChats) ? v.unsentChats : {}).map((k) => [k, true as const]));
  const out: PrivacyRecord = {
    hideReadReceiptsGlobal: bool("hideReadReceiptsGlobal"), showReadReceiptToggle: bool("showReadReceiptToggle"),
    recordProfileViews: bool("recordProfileViews"), readReceiptsExceptions: exceptions, incognitoMode: bool("incognitoMode"), unsentChats: unsent,
  };
  if (v.readReceiptsSync === "dirty" || v.readReceiptsSync === "synced") out.readReceiptsSync = v.readReceiptsSync;
  return out;
}

const differsFrom = (r: PrivacyRecord, s: ServicePrivacy) =>
  s.hideReadReceipts !== r.hideReadReceiptsGlobal || s.readReceiptToggle !== r.showReadReceiptToggle || s.hideMyViews === r.recordProfileViews;

/** The first sync of a profile: the stricter choice of either side wins. */
export function mergeFirstSync(local: PrivacyRecord, service: ServicePrivacy): PrivacyRecord {
  const merged: PrivacyRecord = {
    ...local,
    hideReadReceiptsGlobal: local.hideReadReceiptsGlobal || service.hideReadReceipts,
    showReadReceiptToggle: local.showReadReceiptToggle && service.readReceiptToggle,
    recordProfileViews: local.recordProfileViews && !service.hideMyViews,
    unsentChats: { ...local.unsentChats, ...Object.fromEntries(Object.keys(local.readReceiptsExceptions).map((id) => [id, true as const])) },
  };
  merged.readReceiptsSync = differsFrom(merged, service) ? "dirty" : "synced";
  return merged;
}

/** Whether a refusal can never succeed, so the change is not sent again. */
function isFinalRefusal(error: unknown): boolean {
  const status = error instanceof ApiFunctionError ? error.status : 0;
  return status >= 400 && status <= 499 && ![401, 408, 429].includes(status);
}

export class PrivacySync {
  readonly record = createStore<PrivacyRecord>(DEFAULT_PRIVACY);
  private service: PrivacyService | null = null;
  private isCurrent: () => boolean = () => false;
  private readonly sends = new SerialChain();
  private attaching: Promise<void> = Promise.resolve();
  private version = 0;

  constructor(private readonly storage = { read: () => readSetting(PRIVACY_KEY), write: (r: PrivacyRecord) => writeSetting(PRIVACY_KEY, r) }) {}

  async load(): Promise<void> {
    this.detach();
    try {
      this.record.set(readPrivacy(await this.storage.read()));
    } catch (error) {
      logger.warn("[privacy] loading the privacy record failed", error);
      this.record.set(DEFAULT_PRIVACY);
    }
  }

  detach(): void {
    this.service = null;
    this.isCurrent = () => false;
  }

  /** Connects the loaded record to the signed-in member's service copy. */
  attach(service: PrivacyService, isCurrent: () => boolean): Promise<void> {
    const run = this.attachNow(service, isCurrent);
    this.attaching = run.catch(() => {});
    return run;
  }

  /** Resolves once a synchronisation already under way (the first comparison, or a send) is done. */
  async idle(): Promise<void> {
    await this.attaching;
    await this.sends.idle();
  }

  private async attachNow(service: PrivacyService, isCurrent: () => boolean): Promise<void> {
    this.service = service;
    this.isCurrent = isCurrent;
    const live = () => this.service === service && isCurrent();
    if (this.record.get().readReceiptsSync === "dirty") return this.send();
    await this.sends.idle();
    try {
      const remote = await service.fetch();
      const local = this.record.get();
      if (!live() || local.readReceiptsSync === "dirty") return;
      if (local.readReceiptsSync === "synced") {
        if (differsFrom(local, remote)) {
          await this.store({
            ...local, hideReadReceiptsGlobal: remote.hideReadReceipts, showReadReceiptToggle: remote.readReceiptToggle, recordProfileViews: !remote.hideMyViews,
          });
        }
        return this.send();
      }
      await this.store(mergeFirstSync(local, remote));
      return this.send();
    } catch (error) {
      logger.warn("[privacy] comparing the read-receipt settings with the server failed", error);
    }
  }

  /** A change of the member's: stored at once, sent when connected. */
  async change(update: Partial<Pick<PrivacyRecord, "hideReadReceiptsGlobal" | "showReadReceiptToggle" | "recordProfileViews" | "incognitoMode">>): Promise<void> {
    const synced = "hideReadReceiptsGlobal" in update || "showReadReceiptToggle" in update || "recordProfileViews" in update;
    await this.store({ ...this.record.get(), ...update, ...(synced ? { readReceiptsSync: "dirty" as const } : {}) });
    if (synced) await this.send();
  }

  /** Whether read receipts are hidden in a conversation: its own setting, else the account's. */
  hidesReceipts(id: string, record = this.record.get()): boolean {
    return record.readReceiptsExceptions[id] ?? record.hideReadReceiptsGlobal;
  }

  /** Hidden receipts or incognito mode: the other side learns neither reading nor typing. */
  quiet(id: string, record = this.record.get()): boolean {
    return this.hidesReceipts(id, record) || record.incognitoMode;
  }

  /** The member turns one conversation's receipts the other way: kept as its own setting, then sent. */
  async toggleChat(id: string): Promise<boolean> {
    const record = this.record.get();
    const hide = !this.hidesReceipts(id, record);
    await this.store({
      ...record, readReceiptsExceptions: { ...record.readReceiptsExceptions, [id]: hide }, unsentChats: { ...record.unsentChats, [id]: true },
    });
    await this.send();
    return hide;
  }

  /** Back to the defaults; the service is set back too, every conversation exception included. */
  async reset(): Promise<void> {
    const old = this.record.get();
    const unsent = Object.fromEntries(Object.keys(old.readReceiptsExceptions).map((id) => [id, true as const]));
    await this.store({ ...DEFAULT_PRIVACY, unsentChats: { ...old.unsentChats, ...unsent }, readReceiptsSync: "dirty" });
    await this.send();
  }

  send(): Promise<void> {
    return this.sends.run(() => this.sendNow());
  }

  private async sendNow(): Promise<void> {
    const service = this.service;
    const live = () => service !== null && this.service === service && this.isCurrent();
    if (!live() || !service) return;
    const record = this.record.get();
    if (record.readReceiptsSync === "dirty") {
      const version = this.version;
      try {
        await service.send({
          privacy: { hideReadReceipts: record.hideReadReceiptsGlobal, hideMyViews: !record.recordProfileViews },
          chat: { readReceiptToggle: record.showReadReceiptToggle },
        });
        if (live() && this.version === version) await this.store({ ...this.record.get(), readReceiptsSync: "synced" });
      } catch (error) {
        logger.warn("[privacy] sending the privacy settings failed; they are sent again on the next start", error);
      }
    }
    for (const id of Object.keys(this.record.get().unsentChats)) {
      if (!live()) return;
      const exception = this.record.get().readReceiptsExceptions[id];
      try {
        await service.sendChat(id, exception ?? null);
      } catch (error) {
        if (!isFinalRefusal(error)) {
          logger.warn("[privacy] sending a chat's read-receipt setting failed; it is sent again later", error);
          continue;
        }
      }
      const now = this.record.get();
      if (now.readReceiptsExceptions[id] !== exception) continue;
      const { [id]: _sent, ...rest } = now.unsentChats;
      await this.store({ ...now, unsentChats: rest }, false);
    }
  }

  private async store(record: PrivacyRecord, bump = true): Promise<void> {
    if (bump) this.version++;
    this.record.set(record);
    if (typeof window !== "undefined") window.dispatchEvent(new Event(PRIVACY_CHANGED_EVENT));
    try {
      await this.storage.write(record);
    } catch (error) {
      logger.warn("[privacy] storing the privacy record failed", error);
    }
  }
}

let shared: PrivacySync | null = null;

export function privacySync(): PrivacySync {
  shared ??= new PrivacySync();
  return shared;
}
