import { readSetting, writeSetting } from "../data/settingsTable";
import { mergeRules, mergeWords, normalizeRules, LIMITS, type AutomationRule } from "../lib/automationRules";
import { SerialChain } from "../lib/serialChain";
import { createStore } from "../lib/store";
import { logger } from "./logger";

// The member's chat automation rules and forbidden words: kept in the profile
// database with their sync state and mirrored to the service.

export interface AutomationState {
  rules: AutomationRule[];
  forbiddenWords: string;
  sync: "synced" | "dirty" | null;
}

export interface AutomationService {
  fetch(): Promise<{ rules: AutomationRule[]; forbiddenWords: string }>;
  save(rules: AutomationRule[], forbiddenWords: string): Promise<{ rules: AutomationRule[] } | null>;
}

export interface AutomationStorage {
  read(key: string): Promise<unknown>;
  write(key: string, value: unknown): Promise<void>;
}

export const AUTOMATION_CHANGED_EVENT = "qv-automation-changed";
const EMPTY: AutomationState = { rules: [], forbiddenWords: "", sync: null };

/** The service's word list (or text) as the page's text. */
export function wordsText(value: unknown): string {
  if (Array.isArray(value)) return mergeWords(value.map(String).join(","));
  return typeof value === "string" ? value.slice(0, LIMITS.words) : "";
}

/** The page's text as the service's word list. */
export function wordList(text: string): string[] {
  return mergeWords(text).split(", ").filter((w) => w !== "");
}

const sameRules = (a: AutomationRule[], b: AutomationRule[]) => JSON.stringify(a) === JSON.stringify(b);

export class AutomationSync {
  readonly state = createStore<AutomationState>(EMPTY);
  private service: AutomationService | null = null;
  private isCurrent: () => boolean = () => false;
  private readonly sends = new SerialChain();
  private version = 0;

  constructor(private readonly storage: AutomationStorage = { read: readSetting, write: writeSetting }) {}

  async load(): Promise<void> {
    this.service = null;
    try {
      const [rules, words, sync] = await Promise.all([
        this.storage.read("automation_rules"), this.storage.read("automation"), this.storage.read("automation_server_sync"),
      ]);
      this.state.set({
        rules: normalizeRules(rules),
        forbiddenWords: wordsText((words as { forbiddenWords?: unknown } | null)?.forbiddenWords),
        sync: sync === "synced" || sync === "dirty" ? sync : null,
      });
    } catch (error) {
      logger.warn("[AutomationRules] failed to load rules", error);
      this.state.set(EMPTY);
    }
  }

  async attach(service: AutomationService, isCurrent: () => boolean): Promise<void> {
    this.service = service;
    this.isCurrent = isCurrent;
    if (this.state.get().sync === "dirty") return this.send();
    await this.sends.idle();
    try {
      const remote = await service.fetch();
      const local = this.state.get();
      if (this.service !== service || !isCurrent() || local.sync === "dirty") return;
      const remoteRules = normalizeRules(remote.rules);
      if (remoteRules.length === 0 && local.sync === "synced") return;
      if (local.sync === "synced") {
        if (!sameRules(remoteRules, local.rules)) await this.store({ ...local, rules: remoteRules, forbiddenWords: wordsText(remote.forbiddenWords) });
        return;
      }
      if (remoteRules.length === 0 && local.rules.length === 0 && local.forbiddenWords === "") {
        await this.store({ ...local, forbiddenWords: wordsText(remote.forbiddenWords), sync: "synced" });
        return;
      }
      await this.store({
        rules: mergeRules(remoteRules, local.rules), forbiddenWords: mergeWords(wordsText(remote.forbiddenWords), local.forbiddenWords), sync: "dirty",
      });
      return this.send();
    } catch (error) {
      logger.warn("[AutomationRules] comparing the rules with the server failed", error);
    }
  }

  /** An edit: normalised, stored at once and sent. */
  async edit(change: { rules?: AutomationRule[]; forbiddenWords?: string }): Promise<void> {
    const now = this.state.get();
    await this.store({
      rules: change.rules ? normalizeRules(change.rules) : now.rules,
      forbiddenWords: change.forbiddenWords !== undefined ? change.forbiddenWords.slice(0, LIMITS.words) : now.forbiddenWords,
      sync: "dirty",
    });
    await this.send();
  }

  reset(): Promise<void> {
    return this.edit({ rules: [], forbiddenWords: "" });
  }

  send(): Promise<void> {
    return this.sends.run(() => this.sendNow());
  }

  private async sendNow(): Promise<void> {
    const service = this.service;
    const state = this.state.get();
    if (!service || !this.isCurrent() || state.sync !== "dirty") return;
    const version = this.version;
    try {
      const answer = await service.save(state.rules, state.forbiddenWords);
      if (this.service !== service || this.version !== version) return;
      const answered = answer ? normalizeRules(answer.rules) : null;
      await this.store({ ...this.state.get(), rules: answered && !sameRules(answered, state.rules) ? answered : state.rules, sync: "synced" });
    } catch (error) {
      logger.warn("[AutomationRules] sending the rules to the server failed; they are sent again on the next start", error);
    }
  }

  private async store(next: AutomationState): Promise<void> {
    this.version++;
    this.state.set(next);
    if (typeof window !== "undefined") window.dispatchEvent(new Event(AUTOMATION_CHANGED_EVENT));
    try {
      await this.storage.write("automation_rules", next.rules);
      await this.storage.write("automation", { forbiddenWords: next.forbiddenWords });
      await this.storage.write("automation_server_sync", next.sync);
    } catch (error) {
      logger.warn("[AutomationRules] storing the rules failed", error);
    }
  }
}

let shared: AutomationSync | null = null;

export function automationSync(): AutomationSync {
  shared ??= new AutomationSync();
  return shared;
}
