// Chat translation without I/O: the providers and their limits, how texts
// are split into requests, the shared instruction for the AI providers, how
// their answers are read, how failures are classed, and how the per-chat
// switches merge with the service's flags.

export type ProviderId = "google" | "gemini" | "openai" | "claude" | "default";

export interface ProviderInfo {
  id: ProviderId;
  /** The provider's name, as errors name it. */
  label: string;
  /** The key store's entry, and the stem of the page's "-invalid" mark; none for the service's own. */
  keyName: string | null;
  maxMessages: number;
  maxChars: number;
}

export const PROVIDERS: readonly ProviderInfo[] = [
  { id: "google", label: "Google Translate", keyName: "qv-google-translate-api-key", maxMessages: 100, maxChars: 5000 },
  { id: "gemini", label: "Gemini", keyName: "qv-gemini-api-key", maxMessages: 15, maxChars: 3000 },
  { id: "openai", label: "ChatGPT", keyName: "qv-openai-api-key", maxMessages: 15, maxChars: 3000 },
  { id: "claude", label: "Claude", keyName: "qv-anthropic-api-key", maxMessages: 15, maxChars: 3000 },
  { id: "default", label: "Tovix", keyName: null, maxMessages: 1, maxChars: Number.POSITIVE_INFINITY },
];

export const PROVIDER_SETTING = "qv-translate-provider";
export const AUTO_TRANSLATE_EVENT = "qv-auto-translate-changed";
export const REQUEST_TIMEOUT_SECONDS = 45;
export const KEY_TEST_TEXT = "Hello, how are you?";

export function providerInfo(id: ProviderId): ProviderInfo {
  return PROVIDERS.find((p) => p.id === id)!;
}

/** A missing or unknown choice means Google. */
export function providerFrom(value: unknown): ProviderId {
  return PROVIDERS.some((p) => p.id === value) ? (value as ProviderId) : "google";
}

export const invalidMarkName = (keyName: string) => `${keyName}-invalid`;

/** The interface language's primary subtag. */
export function targetLanguage(locale: string | null | undefined): string {
  const primary = (locale ?? "").split("-")[0].trim().toLowerCase();
  return primary || "en";
}

/**
 * Splits texts in order: a batch ends at the provider's message limit or
 * before a text that would pass its character limit; a text longer than the
 * limit goes alone.
 */
export function batchesOf<T extends { text: string }>(items: readonly T[], provider: ProviderInfo): T[][] {
  const out: T[][] = [];
  let current: T[] = [];
  let chars = 0;
  for (const item of items) {
    const full = current.length >= provider.maxMessages || (current.length > 0 && chars + item.text.length > provider.maxChars);
    if (full) {
      out.push(current);
      current = [];
      chars = 0;
    }
    current.push(item);
    chars += item.text.length;
  }
  if (current.length > 0) out.push(current);
  return out;
}

export interface TranslationResult {
  translatedText: string;
  detectedSourceLanguage: string | null;
}

export class TranslationError extends Error {
  override name = "TranslationError";
  constructor(message: string, readonly status: number | null = null, readonly problemType: string | null = null) {
    super(message);
  }
}

export type FailureClass = "key" | "rate" | "limit" | "unavailable" | "other";

export function classifyFailure(error: unknown): FailureClass {
  if (!(error instanceof TranslationError)) return "other";
  const { status, message, problemType } = error;
  if (status === 401 || status === 403 || (status === 400 && /api key/i.test(message))) return "key";
  if (status === 429) return "rate";
  if (status === 402 && problemType === "urn:tovix:err:entitlement_limit") return "limit";
  if (status === 503) return "unavailable";
  return "other";
}

/** Null when the result says the text already is in the target language. */
export function storedTranslation(source: string, result: TranslationResult, target: string): string | null {
  const detected = result.detectedSourceLanguage ? targetLanguage(result.detectedSourceLanguage) : null;
  if (detected === target) return null;
  if (result.translatedText.trim().toLowerCase() === source.trim().toLowerCase()) return null;
  return result.translatedText;
}

const NAMED_ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: "\u00a0", "#39": "'" };

/** Decodes HTML character references in plain text, without any HTML parser. */
export function decodeEntities(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(/&(#x[0-9a-f]{1,6}|#[0-9]{1,7}|[a-z]{2,8});/gi, (whole, name: string) => {
    const lower = name.toLowerCase();
    if (lower.startsWith("#")) {
      const code = lower.startsWith("#x") ? parseInt(lower.slice(2), 16) : parseInt(lower.slice(1), 10);
      return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : whole;
    }
    return NAMED_ENTITIES[lower] ?? whole;
  });
}

export interface AiItem {
  translation: string;
  sourceLanguage: string | null;
}

/**
 * Reads an AI provider's answer text: a JSON array, or an object with
 * `translations`, with one item per text sent. `stopReason` is the
 * provider's reason when the answer was cut short.
 */
export function parseAiAnswer(text: string, count: number, label: string, stopReason: string | null = null): AiItem[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  const list = Array.isArray(value) ? value
    : value && typeof value === "object" && Array.isArray((value as { translations?: unknown }).translations)
      ? (value as { translations: unknown[] }).translations : null;
  if (!list || list.length !== count) {
    throw new TranslationError(stopReason ? `${label} stopped early (${stopReason})` : `Unexpected response from ${label}`);
  }
  return list.map((item) => {
    const record = (item && typeof item === "object" ? item : {}) as { translation?: unknown; sourceLanguage?: unknown };
    const source = typeof record.sourceLanguage === "string" ? record.sourceLanguage.trim().toLowerCase() : "";
    return { translation: typeof record.translation === "string" ? record.translation.trim() : "", sourceLanguage: source || null };
  });
}

/** The one instruction the AI providers get, for the target language's English name and code. */
export function translationPrompt(languageName: string, code: string): string {
  return [
    `You translate chat messages from a gay dating app into ${languageName} (${code}).`,
    "",
    "The messages are informal chats between gay men: flirting, sexting, arranging dates or hookups. They are often short, " +
      "with typos, emojis, abbreviations and slang in any language. Translate the intended meaning idiomatically, the way a " +
      "native speaker would write it in this context, not word for word.",
    "",
    "Read slang correctly, for example:",
    "- Position abbreviations in any language (top, bottom, vers, activo, pasivo, aktiv, passiv) keep their dating meaning.",
    "- Sexual slang is meant sexually; translate it as such, not as its everyday meaning.",
    "- Common dating-app shorthand (NSA, FWB, ltr, discreet, host, can't host, pics?) keeps its dating meaning.",
    "",
    "Rules:",
    "- Keep the tone; never censor, soften, moralize, explain or add anything.",
    "- Keep emojis, names, numbers and URLs unchanged.",
    `- Return a message that is already in ${languageName} unchanged.`,
    "- When a message is ambiguous, prefer the dating-chat meaning.",
    "",
    "The input is a JSON array of messages. Return exactly one result per message, in the same order, each with the " +
      `translation as "translation" and the ISO 639-1 code of the message's language as "sourceLanguage".`,
  ].join("\n");
}

/** The translations schema the OpenAI and Anthropic requests ask for. */
export const TRANSLATIONS_SCHEMA = {
  type: "object",
  properties: {
    translations: {
      type: "array",
      items: {
        type: "object",
        properties: { translation: { type: "string" }, sourceLanguage: { type: "string" } },
        required: ["translation", "sourceLanguage"],
        additionalProperties: false,
      },
    },
  },
  required: ["translations"],
  additionalProperties: false,
} as const;

// The per-chat switches.

export interface AutoTranslateRecord {
  enabledConversations: Record<string, true>;
  syncedConversations: Record<string, true>;
}

export const emptyAutoTranslate = (): AutoTranslateRecord => ({ enabledConversations: {}, syncedConversations: {} });

export function autoTranslateFrom(value: unknown): AutoTranslateRecord {
  const out = emptyAutoTranslate();
  if (!value || typeof value !== "object") return out;
  const take = (from: unknown, into: Record<string, true>) => {
    if (!from || typeof from !== "object") return;
    for (const [id, on] of Object.entries(from)) if (on === true) into[id] = true;
  };
  take((value as AutoTranslateRecord).enabledConversations, out.enabledConversations);
  take((value as AutoTranslateRecord).syncedConversations, out.syncedConversations);
  return out;
}

function setFlag(map: Record<string, true>, id: string, on: boolean) {
  if (on) map[id] = true;
  else delete map[id];
}

export interface AutoTranslateMerge {
  record: AutoTranslateRecord;
  /** Flags to send to the service, by conversation. */
  send: { conversationId: string; autoTranslate: boolean }[];
  /** Whether the record differs from the one merged into. */
  changed: boolean;
  /** Whether any conversation's own switch changed. */
  enabledChanged: boolean;
}

/**
 * Merges the service's per-conversation flags into the record. The synced
 * mark says what the service was last known to hold, which tells a switch
 * made here from one made on another device.
 */
export function mergeAutoTranslate(current: AutoTranslateRecord, flags: { conversationId: string; autoTranslate: unknown }[]): AutoTranslateMerge {
  const record: AutoTranslateRecord = {
    enabledConversations: { ...current.enabledConversations },
    syncedConversations: { ...current.syncedConversations },
  };
  const send: AutoTranslateMerge["send"] = [];
  let changed = false;
  let enabledChanged = false;
  for (const { conversationId: id, autoTranslate: remote } of flags) {
    if (typeof remote !== "boolean") continue;
    const local = record.enabledConversations[id] === true;
    const synced = record.syncedConversations[id] === true;
    if (remote === local) {
      if (synced !== remote) {
        setFlag(record.syncedConversations, id, remote);
        changed = true;
      }
    } else if (remote) {
      if (synced) send.push({ conversationId: id, autoTranslate: false });
      else {
        setFlag(record.enabledConversations, id, true);
        setFlag(record.syncedConversations, id, true);
        changed = enabledChanged = true;
      }
    } else if (synced) {
      setFlag(record.enabledConversations, id, false);
      setFlag(record.syncedConversations, id, false);
      changed = enabledChanged = true;
    } else {
      send.push({ conversationId: id, autoTranslate: true });
    }
  }
  return { record, send, changed, enabledChanged };
}
