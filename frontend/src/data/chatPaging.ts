import { logger } from "../state/logger";
import type { ChatMessage } from "./chatRecords";
import type { MessagesStore, SearchHit } from "./messagesStore";

// How the chat screens read the store: a conversation 20 messages at a time,
// newest first, and the message search as the user types.

export const LOCAL_PAGE_SIZE = 20;
export const SEARCH_DELAY_MS = 200;
export const SEARCH_MIN_CHARS = 2;
export const SEARCH_LIMIT = 80;

export interface LocalPage {
  messages: ChatMessage[];
  /** "local:" + the oldest time on a full page; null once the store has nothing older. */
  nextCursor: string | null;
}

export async function readLocalPage(store: MessagesStore, conversationId: string, cursor: string | null = null): Promise<LocalPage> {
  const before = cursor?.startsWith("local:") ? Number(cursor.slice("local:".length)) : undefined;
  const messages = await store.page(conversationId, LOCAL_PAGE_SIZE, Number.isFinite(before) ? before : undefined);
  const nextCursor = messages.length === LOCAL_PAGE_SIZE ? `local:${messages[0].sentAt}` : null;
  return { messages, nextCursor };
}

/** What is shown plus a page, one copy per id (the page's copy wins), by send time. */
export function mergeShown(shown: ChatMessage[], page: ChatMessage[]): ChatMessage[] {
  const byId = new Map(shown.map((m) => [m.id, m]));
  for (const m of page) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => a.sentAt - b.sentAt);
}

/** Searches once the user pauses typing; a newer query makes an older answer stale. */
export class MessageSearcher {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(
    private readonly store: MessagesStore,
    private readonly onResults: (hits: SearchHit[]) => void,
    private readonly conversationId?: string,
  ) {}

  type(text: string): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const run = ++this.generation;
    if (text.trim().length < SEARCH_MIN_CHARS) {
      this.onResults([]);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.store.search(text, SEARCH_LIMIT, this.conversationId).then(
        (hits) => run === this.generation && this.onResults(hits),
        (error) => {
          logger.warn("[chat-search] db message search failed", error);
          if (run === this.generation) this.onResults([]);
        },
      );
    }, SEARCH_DELAY_MS);
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.generation++;
  }
}
