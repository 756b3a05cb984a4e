import type { ChatApi } from "../api/chatApi";
import { isPageMadeId, type ChatMessage } from "../data/chatRecords";
import type { StoredTranslation } from "../data/messagesStore";
import {
  batchesOf, classifyFailure, KEY_TEST_TEXT, providerInfo, storedTranslation, TranslationError, type ProviderId, type TranslationResult,
} from "../lib/translation";
import { logger } from "./logger";
import { serviceTranslation, translateBatch, type TranslatorDeps } from "./translators";
import type { TranslationSettings } from "./translationSettings";

// Translation inside one open conversation: the stored translations for the
// target language, the automatic queue (newest first, each message in flight
// at most once, a failed batch left alone for the rest of the view) and the
// on-demand "Translate".

export interface Candidate {
  messageId: string;
  text: string;
}

export interface TranslationStore {
  translationsOf(conversationId: string, targetLang: string): Promise<StoredTranslation[]>;
  storeTranslations(conversationId: string, targetLang: string, list: StoredTranslation[]): Promise<void>;
}

type Translate = (key: string, defaultValue: string, options?: Record<string, unknown>) => string;

export interface ChatTranslationDeps {
  translators: TranslatorDeps;
  /** The service provider's call; the outside ones go through `translators`. */
  translateChatMessage: ChatApi["translateChatMessage"];
  store: TranslationStore;
  settings: () => TranslationSettings;
  markInvalid: (provider: ProviderId, invalid: boolean) => void;
  toast: (text: string) => void;
  t: Translate;
}

/** The messages of others, sent and with text, that translation applies to. */
export function candidatesOf(messages: readonly ChatMessage[], isOwn: (senderId: string) => boolean): Candidate[] {
  const out: Candidate[] = [];
  for (const m of messages) {
    if (m.unsent || isPageMadeId(m.id) || isOwn(m.senderId)) continue;
    const text = typeof m.body?.text === "string" ? m.body.text.trim() : "";
    if (text) out.push({ messageId: m.id, text });
  }
  return out;
}

/** The toast for a failed translation, by provider kind and failure class. */
export function failureText(provider: ProviderId, error: unknown, t: Translate): string {
  const message = error instanceof Error ? error.message : String(error);
  const kind = classifyFailure(error);
  if (provider === "default") {
    if (kind === "limit") return t("auto_translate.error_service_limit", "You've reached your translation limit. Try again later.");
    if (kind === "unavailable") {
      return t("auto_translate.error_service_unavailable", "Translation isn't available right now. Pick another provider in Settings → Translation.");
    }
  } else {
    if (kind === "key") return t("auto_translate.error_key", "Translation failed. Check your API key. ({{message}})", { message });
    if (kind === "rate") return t("auto_translate.error_rate_limit", "Translation limit reached. Try again later. ({{message}})", { message });
  }
  return t("auto_translate.error_generic", "Translation failed: {{message}}", { message });
}

/** Translates texts with the chosen provider; the service provider works by message id. */
export async function translateWith(deps: ChatTranslationDeps, items: readonly Candidate[], target: string): Promise<TranslationResult[]> {
  const settings = deps.settings();
  const provider = settings.provider;
  if (provider === "default") return Promise.all(items.map((item) => serviceTranslation(deps.translateChatMessage, item.messageId, target)));
  const key = settings.keys[provider];
  if (!key) throw new TranslationError("No API key");
  try {
    const results = await translateBatch(deps.translators, provider, key, items.map((i) => i.text), target);
    deps.markInvalid(provider, false);
    return results;
  } catch (error) {
    if (classifyFailure(error) === "key") deps.markInvalid(provider, true);
    throw error;
  }
}

/** The key test of the settings screen: the test sentence into the target language. */
export async function testKey(deps: TranslatorDeps, provider: Exclude<ProviderId, "default">, key: string, target: string): Promise<string> {
  const [result] = await translateBatch(deps, provider, key, [KEY_TEST_TEXT], target);
  return result?.translatedText ?? "";
}

export type Shown = { kind: "translated"; text: string } | { kind: "same" };

export class ChatTranslationView {
  private stored = new Map<string, StoredTranslation>();
  private inFlight = new Set<string>();
  private failed = new Set<string>();
  private toastShown = false;
  private closed = false;
  private listeners = new Set<() => void>();
  /** Messages whose translation the member asked to see. */
  readonly shown = new Map<string, Shown>();

  constructor(readonly conversationId: string, readonly target: string, private readonly deps: ChatTranslationDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  close(): void {
    this.closed = true;
    this.listeners.clear();
  }

  private changed() {
    if (this.closed) return;
    for (const listener of [...this.listeners]) listener();
  }

  /** A stored translation of the message's current text, if any. */
  storedFor(candidate: Candidate): StoredTranslation | null {
    const found = this.stored.get(candidate.messageId);
    return found && found.sourceText === candidate.text ? found : null;
  }

  async loadStored(): Promise<void> {
    try {
      for (const t of await this.deps.store.translationsOf(this.conversationId, this.target)) this.stored.set(t.messageId, t);
    } catch (error) {
      logger.warn("[auto-translate] failed to load stored translations", error);
    }
    this.changed();
  }

  private async runBatch(batch: Candidate[]): Promise<void> {
    const results = await translateWith(this.deps, batch, this.target);
    const rows: StoredTranslation[] = batch.map((item, i) => ({
      messageId: item.messageId,
      sourceText: item.text,
      translatedText: storedTranslation(item.text, results[i] ?? { translatedText: "", detectedSourceLanguage: null }, this.target),
      detectedSourceLang: results[i]?.detectedSourceLanguage ?? null,
    }));
    // Stored even when the view has moved on; shown only while it is open.
    await this.deps.store.storeTranslations(this.conversationId, this.target, rows);
    for (const row of rows) this.stored.set(row.messageId, row);
  }

  private failBatch(batch: Candidate[], error: unknown, log: string) {
    logger.warn(log, error);
    for (const item of batch) this.failed.add(item.messageId);
    if (!this.toastShown && !this.closed) {
      this.toastShown = true;
      this.deps.toast(failureText(this.deps.settings().provider, error, this.deps.t));
    }
  }

  /** Queues every candidate without a stored translation, newest first, and works the queue. */
  async autoTranslate(candidates: readonly Candidate[]): Promise<void> {
    const queue = candidates.filter((c) => !this.storedFor(c) && !this.inFlight.has(c.messageId) && !this.failed.has(c.messageId)).reverse();
    if (queue.length === 0) return;
    for (const c of queue) this.inFlight.add(c.messageId);
    const provider = providerInfo(this.deps.settings().provider);
    try {
      for (const batch of batchesOf(queue, provider)) {
        if (this.closed) break;
        try {
          await this.runBatch(batch);
        } catch (error) {
          this.failBatch(batch, error, "[auto-translate] translation failed");
          // A rejected key fails every later batch the same way.
          if (classifyFailure(error) === "key") break;
        }
        this.changed();
      }
    } finally {
      for (const c of queue) this.inFlight.delete(c.messageId);
    }
  }

  /** "Translate" on one message: the stored result, or a translation now. */
  async translateOne(candidate: Candidate): Promise<void> {
    let found = this.storedFor(candidate);
    if (!found && !this.inFlight.has(candidate.messageId)) {
      this.inFlight.add(candidate.messageId);
      try {
        await this.runBatch([candidate]);
        found = this.storedFor(candidate);
      } catch (error) {
        logger.warn("[auto-translate] manual translation failed", error);
        this.deps.toast(failureText(this.deps.settings().provider, error, this.deps.t));
      } finally {
        this.inFlight.delete(candidate.messageId);
      }
    }
    if (found) this.shown.set(candidate.messageId, found.translatedText === null ? { kind: "same" } : { kind: "translated", text: found.translatedText });
    this.changed();
  }

  /** What automatic translation shows under a message, when its chat has it on. */
  autoShown(candidate: Candidate): Shown | null {
    const found = this.storedFor(candidate);
    if (!found) return null;
    return found.translatedText === null ? null : { kind: "translated", text: found.translatedText };
  }
}
