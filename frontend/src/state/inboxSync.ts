import type { ChatApi } from "../api/chatApi";
import { toParticipants } from "../data/chatRecords";
import type { ContactStatusStore } from "../data/contactStatus";
import { otherParticipant, type ConversationsStore, type ServiceConversation } from "../data/conversationsStore";
import type { ChatLog, MessagesStore } from "../data/messagesStore";
import { isConnectionFailure } from "../lib/errors";
import { createStore } from "../lib/store";
import { logger } from "./logger";
import { GAP_SINCE_KEY } from "./chatFollower";

// The inbox synchronisation: walks the conversation list, stores what
// changed, then fetches the recent messages of each changed conversation;
// afterwards a slower pass loads every conversation's older messages.

export const COMPLETED_KEY = "inboxSyncCompletedV1";
export const RESUME_KEY = "inboxSyncResumeCursorV1";
const PAGE = 100;

export type SyncPhase =
  | { phase: "idle" }
  | { phase: "syncing_list"; conversationsSoFar: number; changedSoFar: number }
  | { phase: "syncing_messages"; completed: number; total: number }
  | { phase: "syncing_history"; completed: number; total: number }
  | { phase: "done"; conversations: number; changed: number }
  | { phase: "error"; message: string };

export const syncPhase = createStore<SyncPhase>({ phase: "idle" });

export interface InboxSyncDeps {
  api: Pick<ChatApi, "listConversations" | "listMessages">;
  conversations: ConversationsStore;
  messages: Pick<MessagesStore, "storedTimes">;
  chatLog: Pick<ChatLog, "appendFetched">;
  contacts: Pick<ContactStatusStore, "recordInbox">;
  readSetting<T>(key: string): Promise<T | null>;
  writeSetting(key: string, value: unknown): Promise<void>;
  userId: string;
  isCurrent(): boolean;
  /** Pauses between calls; tests pass one that does not wait. */
  pause?(ms: number): Promise<void>;
  now?: () => number;
}

let runs = 0;

/** One run; a newer run makes older ones stop at their next check. */
export async function syncInbox(deps: InboxSyncDeps): Promise<void> {
  const run = ++runs;
  const live = () => run === runs && deps.isCurrent();
  const pause = deps.pause ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const now = deps.now ?? Date.now;
  try {
    const gapSince = await deps.readSetting<number>(GAP_SINCE_KEY);
    const completed = (await deps.readSetting<boolean>(COMPLETED_KEY)) === true;
    let cursor = completed ? null : await deps.readSetting<string>(RESUME_KEY);
    logger.info("[inbox-sync] starting sync", { userId: deps.userId, hasCompletedFullSync: completed, resumeCursor: cursor });
    syncPhase.set({ phase: "syncing_list", conversationsSoFar: 0, changedSoFar: 0 });
    const changed: { id: string; activity: number }[] = [];
    let seen = 0;
    for (;;) {
      if (!live()) return;
      const page = await deps.api.listConversations(cursor);
      if (page.conversations.length === 0) break;
      await deps.contacts.recordInbox(page.conversations.map((c) => {
        const other = otherParticipant(toParticipants(c.participants), deps.userId);
        return { profileId: String(c.type === "group" ? "" : other ?? ""), conversationId: String(c.id), lastMessageTimestamp: Number(c.lastActivityAt ?? 0) || null, unreadCount: Number(c.unreadCount ?? 0) };
      })).catch((error) => logger.warn("[inbox-sync] failed to persist chat contact index", error));
      let changedHere = 0;
      for (const raw of page.conversations) {
        const record = raw as unknown as ServiceConversation;
        if (typeof record.id !== "string") continue;
        seen++;
        const activity = Number(record.lastActivityAt ?? 0);
        const stored = await deps.conversations.get(record.id);
        const isChanged = !stored || stored.entry.lastActivityAt !== activity || stored.messagesSyncedActivityTimestamp !== activity;
        try {
          await deps.conversations.upsert(record, otherParticipant(toParticipants(record.participants), deps.userId));
        } catch (error) {
          logger.warn("[inbox-sync] failed to persist conversation", error);
        }
        if (isChanged) {
          changed.push({ id: record.id, activity });
          changedHere++;
        }
      }
      syncPhase.set({ phase: "syncing_list", conversationsSoFar: seen, changedSoFar: changed.length });
      if ((completed && changedHere === 0) || !page.nextCursor) break;
      cursor = page.nextCursor;
      if (!completed) await deps.writeSetting(RESUME_KEY, cursor);
      await pause(400);
    }
    logger.info("[inbox-sync] chat list sync complete, fetching latest messages", { conversationsSeen: seen, changed: changed.length });
    let failures = 0;
    for (const [index, conversation] of changed.entries()) {
      if (!live()) return;
      syncPhase.set({ phase: "syncing_messages", completed: index, total: changed.length });
      try {
        await recentMessages(deps, conversation.id, gapSince, pause, now);
        await deps.conversations.markMessagesSynced(conversation.id, conversation.activity);
      } catch (error) {
        failures++;
        logger.warn("[inbox-sync] failed to fetch/persist latest messages", error);
      }
      if (index < changed.length - 1) await pause(2_500);
    }
    if (!live()) return;
    if (!completed) {
      await deps.writeSetting(COMPLETED_KEY, true);
      await deps.writeSetting(RESUME_KEY, null);
    }
    if (gapSince !== null && failures === 0 && (await deps.readSetting<number>(GAP_SINCE_KEY)) === gapSince) await deps.writeSetting(GAP_SINCE_KEY, null);
    syncPhase.set({ phase: "done", conversations: seen, changed: changed.length });
    logger.info("[inbox-sync] sync finished");
    void loadOlderMessages(deps);
  } catch (error) {
    logger.warn("[inbox-sync] sync failed", error);
    if (run === runs) syncPhase.set({ phase: "error", message: error instanceof Error ? error.message : String(error) });
  }
}

const HISTORY_PAGE_PAUSE_MS = 700;
const HISTORY_CONVERSATION_PAUSE_MS = 300;
const historyRunning = new Set<string>();
/** Conversations whose older messages failed in this page run, by profile: not tried again until the page reloads. */
const historyFailed = new Map<string, Set<string>>();

/** The phase the history pass showed its progress over, put back when it ends. */
let beneathHistory: SyncPhase = { phase: "idle" };

/** The history phase never hides a running walk or a failed one. */
function setHistoryPhase(next: SyncPhase): void {
  const current = syncPhase.get();
  if (current.phase === "syncing_list" || current.phase === "syncing_messages" || current.phase === "error") return;
  if (current.phase !== "syncing_history") beneathHistory = current;
  syncPhase.set(next);
}

/** The history pass: each conversation's older messages until its beginning, one pass per profile at a time. */
export async function loadOlderMessages(deps: InboxSyncDeps): Promise<void> {
  if (historyRunning.has(deps.userId)) return;
  historyRunning.add(deps.userId);
  const pause = deps.pause ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const now = deps.now ?? Date.now;
  const failed = historyFailed.get(deps.userId) ?? new Set<string>();
  historyFailed.set(deps.userId, failed);
  try {
    const { missing: all, total } = await deps.conversations.missingHistory();
    const missing = all.filter((c) => !failed.has(c.id));
    if (missing.length === 0) return;
    logger.info("[inbox-sync] loading older messages", { missing: missing.length, total });
    let completed = total - missing.length;
    setHistoryPhase({ phase: "syncing_history", completed, total });
    for (const [index, conversation] of missing.entries()) {
      if (!deps.isCurrent()) return;
      try {
        let cursor = conversation.cursor;
        for (;;) {
          const fetchedAt = now();
          const page = await deps.api.listMessages(conversation.id, { before: cursor ?? undefined, limit: PAGE });
          if (page.items.length > 0) {
            await deps.chatLog.appendFetched(conversation.id, page.items, fetchedAt);
            cursor = page.items[0].id;
          }
          const complete = page.items.length === 0 || !page.hasMore;
          await deps.conversations.setHistoryState(conversation.id, complete, cursor);
          if (complete || !deps.isCurrent()) break;
          await pause(HISTORY_PAGE_PAUSE_MS);
        }
      } catch (error) {
        if (isConnectionFailure(error)) {
          logger.warn("[inbox-sync] history pass paused, no connection", error);
          return;
        }
        logger.warn("[inbox-sync] could not load older messages", error);
        failed.add(conversation.id);
        continue;
      }
      completed++;
      setHistoryPhase({ phase: "syncing_history", completed, total });
      if (index < missing.length - 1) await pause(HISTORY_CONVERSATION_PAUSE_MS);
    }
    logger.info("[inbox-sync] older messages loaded");
  } catch (error) {
    logger.warn("[inbox-sync] could not load older messages", error);
  } finally {
    historyRunning.delete(deps.userId);
    if (syncPhase.get().phase === "syncing_history") syncPhase.set(beneathHistory);
  }
}

/** Pages back from the newest message until the page overlaps what is stored. */
async function recentMessages(deps: InboxSyncDeps, id: string, gapSince: number | null, pause: (ms: number) => Promise<void>, now: () => number) {
  let before: string | undefined;
  let first = true;
  for (;;) {
    const fetchedAt = now();
    const page = await deps.api.listMessages(id, { before, limit: PAGE });
    if (page.items.length === 0) return;
    const oldest = page.items[0];
    const storedAt = (await deps.messages.storedTimes([oldest.id])).get(oldest.id)?.storedAt ?? null;
    await deps.chatLog.appendFetched(id, page.items, fetchedAt);
    const history = await deps.conversations.historyState(id);
    if (!page.hasMore) {
      if (history && !history.complete) await deps.conversations.setHistoryState(id, true, oldest.id);
      return;
    }
    if (history && !history.complete && history.cursor === null) {
      if (first) await deps.conversations.startHistory(id, oldest.id);
      return;
    }
    if (storedAt !== null && (gapSince === null || storedAt <= gapSince)) return;
    before = oldest.id;
    first = false;
    await pause(400);
  }
}
