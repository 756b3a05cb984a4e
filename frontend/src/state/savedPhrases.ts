import { readSetting, writeSetting } from "../data/settingsTable";
import { logger } from "./logger";

// The member's saved phrases: kept at the service, in the member's own order
// ("savedPhrasesOrder"); the last list is remembered for when the service
// cannot be reached.

export interface SavedPhrase {
  id: string;
  text: string;
}

export interface PhraseService {
  list(): Promise<unknown[]>;
  add(text: string): Promise<unknown>;
  remove(id: string): Promise<void>;
}

export const PHRASES_EVENT = "qv:saved-phrases-updated";
const ORDER_KEY = "savedPhrasesOrder";

function toPhrase(value: unknown): SavedPhrase | null {
  const v = (value ?? {}) as { id?: unknown; text?: unknown };
  const id = typeof v.id === "string" || typeof v.id === "number" ? String(v.id) : null;
  return id && typeof v.text === "string" ? { id, text: v.text } : null;
}

/** One phrase per text (the first wins), in the stored order; the others follow in the service's order. */
export function orderPhrases(items: unknown[], order: unknown): SavedPhrase[] {
  const seen = new Set<string>();
  const phrases = items.map(toPhrase).filter((p): p is SavedPhrase => p !== null && !seen.has(p.text) && (seen.add(p.text), true));
  const rank = new Map((Array.isArray(order) ? order : []).map((id, i) => [String(id), i]));
  return phrases.map((p, i) => ({ p, i })).sort((a, b) => (rank.get(a.p.id) ?? 1e9 + a.i) - (rank.get(b.p.id) ?? 1e9 + b.i)).map((x) => x.p);
}

/** Trimmed texts, without empties and repeats. */
export function cleanTexts(texts: string[]): string[] {
  return [...new Set(texts.map((t) => t.trim()).filter((t) => t !== ""))];
}

export class SavedPhrases {
  private remembered: SavedPhrase[] = [];
  private rememberedFor: string | null = null;

  constructor(
    private readonly service: PhraseService,
    private readonly profile: () => string | null,
    private readonly storage: { read(key: string): Promise<unknown>; write(key: string, value: unknown): Promise<void> } = { read: readSetting, write: writeSetting },
  ) {}

  private known(): SavedPhrase[] {
    return this.rememberedFor === this.profile() ? this.remembered : [];
  }

  private remember(list: SavedPhrase[]): void {
    this.remembered = list;
    this.rememberedFor = this.profile();
    if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(PHRASES_EVENT, { detail: list.map((p) => p.text) }));
  }

  async load(): Promise<SavedPhrase[]> {
    if (!this.profile()) throw new Error("saved phrases: not signed in");
    try {
      const [items, order] = await Promise.all([this.service.list(), this.storage.read(ORDER_KEY)]);
      const list = orderPhrases(items, order);
      this.remembered = list;
      this.rememberedFor = this.profile();
      return list;
    } catch (error) {
      logger.warn("[savedPhrases] loadSavedPhrases failed, showing the last known list", error);
      return this.known();
    }
  }

  /** Makes the service's list these texts, in this order. */
  async save(texts: string[]): Promise<SavedPhrase[]> {
    const wanted = cleanTexts(texts);
    let current: SavedPhrase[];
    try {
      current = this.rememberedFor === this.profile() && this.remembered.length > 0 ? this.remembered : await this.load();
    } catch (error) {
      logger.warn("[savedPhrases] saveSavedPhrases: list unavailable", error);
      return this.known();
    }
    const kept: SavedPhrase[] = [];
    const stuck: SavedPhrase[] = [];
    for (const phrase of current) {
      if (wanted.includes(phrase.text)) {
        kept.push(phrase);
        continue;
      }
      try {
        await this.service.remove(phrase.id);
      } catch (error) {
        logger.warn("[savedPhrases] delete failed", error);
        stuck.push(phrase);
      }
    }
    for (const text of wanted.filter((w) => !kept.some((k) => k.text === w))) {
      try {
        const added = toPhrase(await this.service.add(text));
        if (added) kept.push(added);
      } catch (error) {
        logger.warn("[savedPhrases] add failed", error);
      }
    }
    const list = [...wanted.flatMap((w) => kept.filter((k) => k.text === w).slice(0, 1)), ...stuck];
    await this.storage.write(ORDER_KEY, list.map((p) => p.id)).catch((error) => logger.warn("[savedPhrases] storing the order failed", error));
    this.remember(list);
    return list;
  }
}

let shared: SavedPhrases | null = null;

/** The signed-in member's phrases, through the given service calls (set up once). */
export function savedPhrases(service?: PhraseService, profile?: () => string | null): SavedPhrases | null {
  if (!shared && service && profile) shared = new SavedPhrases(service, profile);
  return shared;
}
