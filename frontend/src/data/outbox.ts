import { isTransientFailure } from "../lib/errors";
import { logger } from "../state/logger";
import { parseJson, toOutgoing, type ChatMessage, type OutgoingMessage } from "./chatRecords";
import type { ConversationsStore } from "./conversationsStore";
import type { ChatLog, MessagesStore } from "./messagesStore";
import { pageDatabases, type PageDatabases } from "./profileDb";

// What the user sent while offline, and texts whose send failed on the way:
// text messages and favourite and tap actions, kept until a flush sends them.
// The reconnect controller flushes whenever the page is back online; a
// message that met a transient failure (no connection, a time-out, the
// service failing) keeps the queue and sets up the next try by itself. Any
// other failure drops the entry.

export type QueuedAction =
  | { kind: "favorite"; profileId: string; favorite: boolean }
  | { kind: "tap"; profileId: string; tapType: number };

/** A client id from the local message id: safe characters, the last 64, at least 8 else a random UUID. */
export function clientIdFor(localId: string, uuid: () => string = () => crypto.randomUUID()): string {
  const safe = localId.replace(/[^A-Za-z0-9_-]/g, "-").slice(-64);
  return safe.length < 8 ? uuid() : safe;
}

function dispatch(name: string, detail?: unknown): void {
  if (typeof window === "undefined") return;
  window.dispatchEvent(detail === undefined ? new Event(name) : new CustomEvent(name, { detail }));
}

export interface OutboxDeps {
  messages: MessagesStore;
  chatLog: ChatLog;
  /** Where the queued message becomes the conversation's preview. */
  conversations?: ConversationsStore;
  sendMessage(payload: OutgoingMessage): Promise<ChatMessage>;
  setFavorite(profileId: string, favorite: boolean): Promise<void>;
  sendTap(profileId: string, tapType: number): Promise<unknown>;
  /** While the page reads offline no try is set up: the flush on the way back sends the queue. */
  isOffline?(): boolean;
}

// The next try comes after 5 s, then after twice as long each time, up to a minute.
const RETRY_FIRST_MS = 5_000;
const RETRY_LONGEST_MS = 60_000;

export class Outbox {
  private flushing: Promise<void> | null = null;
  private replaying: Promise<void> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retryMs = 0;

  constructor(
    private readonly deps: OutboxDeps,
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  async queueMessage(message: ChatMessage, payload: OutgoingMessage): Promise<void> {
    await this.deps.messages.upsert(message.conversationId, [message]);
    const queued = { ...payload, clientId: payload.clientId ?? clientIdFor(message.id) };
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "insert-outbox-message", (d) =>
      d.execute(
        "INSERT INTO outbox_messages (message_id, conversation_id, payload_json, created_at) VALUES ($1, $2, $3, $4) " +
          "ON CONFLICT(message_id) DO UPDATE SET payload_json = excluded.payload_json",
        [message.id, message.conversationId, JSON.stringify(queued), this.now()],
      ));
    dispatch("qv:outbox-changed");
    if (this.deps.conversations) {
      const text = typeof message.body?.text === "string" ? message.body.text : null;
      await this.deps.conversations
        .setPreview(message.conversationId, {
          messageId: message.id, senderId: message.senderId, type: message.type, text, image: null, location: null,
          albumId: null, albumItemId: null, durationMs: null, groupEvent: null,
        }, message.sentAt)
        .catch((error) => logger.warn("[outbox] could not store the preview", error));
    }
  }

  /** Tries the queue again later through `flush`; each try set up before the queue empties waits longer. */
  flushLater(): void {
    if (this.retryTimer !== null || this.deps.isOffline?.()) return;
    this.retryMs = Math.min(Math.max(this.retryMs * 2, RETRY_FIRST_MS), RETRY_LONGEST_MS);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      void this.flush();
    }, this.retryMs);
  }

  /** No further try by itself (the queue is empty, or the service calls are going away). */
  stopRetrying(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.retryMs = 0;
  }

  async removeMessage(localId: string): Promise<void> {
    await this.dropRow(localId);
    dispatch("qv:outbox-changed");
  }

  private async dropRow(localId: string): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-outbox-message", (d) => d.execute("DELETE FROM outbox_messages WHERE message_id = $1", [localId]));
    await this.deps.messages.delete(localId);
  }

  /** Sends the queued messages, oldest first; a second call while one runs joins it. */
  flush(): Promise<void> {
    if (!this.flushing) this.flushing = this.runFlush().finally(() => (this.flushing = null));
    return this.flushing;
  }

  private async runFlush(): Promise<void> {
    let rows;
    try {
      const db = await this.dbs.profileDb();
      rows = await db.select("SELECT message_id, conversation_id, payload_json FROM outbox_messages ORDER BY created_at ASC");
    } catch (error) {
      logger.warn("[outbox] could not read the queue", error);
      return;
    }
    if (rows.length === 0) {
      this.stopRetrying();
      return;
    }
    logger.warn("[outbox] sending queued messages", { count: rows.length });
    try {
      for (const row of rows) {
        const localMessageId = String(row.message_id);
        const conversationId = String(row.conversation_id);
        const payload = toOutgoing(parseJson(row.payload_json));
        if (!payload) {
          await this.dropRow(localMessageId);
          continue;
        }
        try {
          const sent = await this.deps.sendMessage(payload);
          await this.dropRow(localMessageId);
          await this.deps.chatLog.appendMessages(conversationId, [sent]);
          dispatch("qv:outbox-sent", { localMessageId, conversationId, message: sent });
        } catch (error) {
          if (isTransientFailure(error)) {
            logger.warn("[outbox] connection lost while sending, keeping the queue");
            this.flushLater();
            return;
          }
          logger.warn("[outbox] queued message refused", localMessageId, error);
          await this.dropRow(localMessageId);
          dispatch("qv:outbox-failed", { localMessageId, conversationId, error });
        }
      }
      // A message queued while this flush ran is tried later; otherwise the tries stop.
      if (await this.queueIsEmpty()) this.stopRetrying();
      else this.flushLater();
    } finally {
      dispatch("qv:outbox-changed");
    }
  }

  /** An unreadable queue counts as not empty: the next try reads it again. */
  private async queueIsEmpty(): Promise<boolean> {
    try {
      const db = await this.dbs.profileDb();
      const [row] = await db.select("SELECT COUNT(*) AS queued FROM outbox_messages");
      return Number(row?.queued ?? 0) === 0;
    } catch {
      return false;
    }
  }

  /** The newest action per kind and profile wins. */
  async queueAction(action: QueuedAction): Promise<void> {
    const key = `${action.kind}:${action.profileId}`;
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "upsert-outbox-action", (d) =>
      d.execute(
        "INSERT INTO outbox_actions (action_key, kind, payload_json, created_at) VALUES ($1, $2, $3, $4) " +
          "ON CONFLICT(action_key) DO UPDATE SET kind = excluded.kind, payload_json = excluded.payload_json, created_at = excluded.created_at",
        [key, action.kind, JSON.stringify(action), this.now()],
      ));
    logger.warn("[outbox] action queued", key);
  }

  replayActions(): Promise<void> {
    if (!this.replaying) this.replaying = this.runReplay().finally(() => (this.replaying = null));
    return this.replaying;
  }

  private async runReplay(): Promise<void> {
    let rows;
    const db = await this.dbs.profileDb().catch(() => null);
    try {
      if (!db) throw new Error("no database");
      rows = await db.select("SELECT action_key, payload_json FROM outbox_actions ORDER BY created_at ASC");
    } catch (error) {
      logger.warn("[outbox] could not read the action queue", error);
      return;
    }
    if (rows.length === 0) return;
    logger.warn("[outbox] replaying queued actions", { count: rows.length });
    const drop = (key: string) =>
      this.dbs.write(db, "delete-outbox-action", (d) => d.execute("DELETE FROM outbox_actions WHERE action_key = $1", [key]));
    for (const row of rows) {
      const key = String(row.action_key);
      const action = parseJson(row.payload_json) as QueuedAction | null;
      if (!action || (action.kind !== "favorite" && action.kind !== "tap")) {
        await drop(key);
        continue;
      }
      try {
        if (action.kind === "favorite") await this.deps.setFavorite(action.profileId, action.favorite);
        else await this.deps.sendTap(action.profileId, action.tapType);
        await drop(key);
      } catch (error) {
        // Like a message, an action the service failed to take (not refused) waits for the next replay.
        if (isTransientFailure(error)) {
          logger.warn("[outbox] connection lost while replaying, keeping the queue");
          return;
        }
        logger.warn("[outbox] queued action refused", key, error);
        await drop(key);
      }
    }
  }
}
