import { invoke as bridgeInvoke } from "../bridge";
import { logger } from "../state/logger";
import { isObject, isViewLimited, parseJson, type ChatMessage } from "./chatRecords";
import { MESSAGE_COLUMNS, messageFromRow, messageValues } from "./messageRows";
import { mediaRowsRemoved, pageDatabases, type PageDatabases } from "./profileDb";
import { chunks, placeholders, type Invoke, type SqlValue } from "./sqlHandle";

// Messages of the signed-in profile's conversations, and `chatLog`: the one
// road by which fetched and pushed messages reach the store, with the rules
// that decide which copy of a message wins.

const UPSERT_CHUNK = 40;
const READ_CHUNK = 200;
const TOMBSTONE_LIMIT = 2000;

export interface StoredTranslation {
  messageId: string;
  sourceText: string;
  translatedText: string | null;
  detectedSourceLang: string | null;
}

export interface SearchHit {
  messageId: string;
  conversationId: string;
  senderId: string;
  timestamp: number;
  text: string;
  searchText: string;
}

/** The text search matches against: the body's text, or a word for what the message shows. */
export function displayText(message: ChatMessage): string {
  if (typeof message.body?.text === "string") return message.body.text;
  if (!message.body) return message.unsent ? "This message was unsent" : "";
  if (message.type === "Album") return "Shared an album";
  if (message.type === "Image") return "Shared an image";
  return "";
}

/** LIKE treats "%" and "_" as wildcards; searched text means them literally. */
export function likePattern(text: string): string {
  return `%${text.replace(/[\\%_]/g, (c) => `\\${c}`)}%`;
}

export class MessagesStore {
  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  async upsert(conversationId: string, messages: ChatMessage[]): Promise<void> {
    if (messages.length === 0) return;
    const db = await this.dbs.profileDb();
    const now = this.now();
    await this.dbs.write(db, "upsert-messages", async (d) => {
      for (const part of chunks(messages, UPSERT_CHUNK)) {
        const values: SqlValue[] = [];
        const rows = part.map((message, i) => {
          values.push(...messageValues(conversationId, message, now));
          const p = (n: number) => `$${i * 13 + n}`;
          return `(${p(1)}, ${p(2)}, ${p(3)}, ${p(4)}, ${p(5)}, NULL, ${p(6)}, ${p(7)}, 0, ${p(8)}, ${p(9)}, ${p(10)}, ${p(11)}, ${p(12)}, ${p(13)})`;
        });
        await d.execute(
          "INSERT INTO messages (message_id, conversation_id, sender_id, timestamp, type, chat1_type, body_json, unsent, " +
            "local_history, reply_to_message_id, reply_preview_json, reactions_json, created_at, updated_at, edited_at) " +
            `VALUES ${rows.join(", ")} ON CONFLICT(message_id) DO UPDATE SET sender_id = excluded.sender_id, ` +
            "timestamp = excluded.timestamp, type = excluded.type, chat1_type = excluded.chat1_type, body_json = excluded.body_json, " +
            "unsent = excluded.unsent, reply_to_message_id = excluded.reply_to_message_id, " +
            "reply_preview_json = excluded.reply_preview_json, reactions_json = excluded.reactions_json, " +
            "updated_at = excluded.updated_at, edited_at = COALESCE(excluded.edited_at, messages.edited_at)",
          values,
        );
      }
    });
  }

  /** A block or group marker the page adds itself. */
  async addLocalSystemMessage(conversationId: string, type: string, time = this.now()): Promise<ChatMessage> {
    const message: ChatMessage = {
      id: `local-system:${type}:${conversationId}:${time}`, conversationId, senderId: "0", sentAt: time, editedAt: null,
      unsent: false, type, body: null, reactions: [], dynamic: false, replyTo: null,
    };
    await this.upsert(conversationId, [message]);
    return message;
  }

  async get(id: string): Promise<ChatMessage | null> {
    return (await this.getMany([id]))[0] ?? null;
  }

  async getMany(ids: string[]): Promise<ChatMessage[]> {
    const db = await this.dbs.profileDb();
    const out: ChatMessage[] = [];
    for (const part of chunks(ids, READ_CHUNK)) {
      const rows = await db.select(`SELECT ${MESSAGE_COLUMNS} FROM messages WHERE message_id IN (${placeholders(part.length)})`, part);
      out.push(...rows.map(messageFromRow));
    }
    return out;
  }

  async exists(id: string): Promise<boolean> {
    return (await this.get(id)) !== null;
  }

  /** When each stored message was first stored and last written. */
  async storedTimes(ids: string[]): Promise<Map<string, { storedAt: number; updatedAt: number }>> {
    const db = await this.dbs.profileDb();
    const out = new Map<string, { storedAt: number; updatedAt: number }>();
    for (const part of chunks(ids, READ_CHUNK)) {
      const rows = await db.select(
        `SELECT message_id, created_at, updated_at FROM messages WHERE message_id IN (${placeholders(part.length)})`, part);
      for (const row of rows) out.set(String(row.message_id), { storedAt: Number(row.created_at), updatedAt: Number(row.updated_at) });
    }
    return out;
  }

  async allOf(conversationId: string): Promise<ChatMessage[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(`SELECT ${MESSAGE_COLUMNS} FROM messages WHERE conversation_id = $1 ORDER BY timestamp ASC`, [conversationId]);
    return rows.map(messageFromRow);
  }

  /** The newest `limit` messages (older than `before` when given), oldest first. */
  async page(conversationId: string, limit: number, before?: number): Promise<ChatMessage[]> {
    const db = await this.dbs.profileDb();
    const rows = before === undefined
      ? await db.select(`SELECT ${MESSAGE_COLUMNS} FROM messages WHERE conversation_id = $1 ORDER BY timestamp DESC LIMIT $2`, [conversationId, limit])
      : await db.select(
        `SELECT ${MESSAGE_COLUMNS} FROM messages WHERE conversation_id = $1 AND timestamp < $2 ORDER BY timestamp DESC LIMIT $3`,
        [conversationId, before, limit]);
    return rows.map(messageFromRow).reverse();
  }

  async search(text: string, limit: number, conversationId?: string): Promise<SearchHit[]> {
    const query = text.trim();
    if (query === "") return [];
    const needle = query.toLowerCase();
    const db = await this.dbs.profileDb();
    const values: SqlValue[] = [likePattern(query), limit * 3];
    let where = "unsent = 0 AND body_json LIKE $1 ESCAPE '\\'";
    if (conversationId !== undefined) {
      where += " AND conversation_id = $3";
      values.push(conversationId);
    }
    const rows = await db.select(`SELECT ${MESSAGE_COLUMNS} FROM messages WHERE ${where} ORDER BY timestamp DESC LIMIT $2`, values);
    const hits: SearchHit[] = [];
    for (const message of rows.map(messageFromRow)) {
      const shown = displayText(message);
      if (!shown.toLowerCase().includes(needle)) continue;
      hits.push({
        messageId: message.id, conversationId: message.conversationId, senderId: message.senderId,
        timestamp: message.sentAt, text: shown, searchText: shown.toLowerCase(),
      });
      if (hits.length >= limit) break;
    }
    return hits;
  }

  /** "albumId:albumContentId" of every album item the profile reacted to and did not take back. */
  async albumReactionsSentBy(profileId: string): Promise<string[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(
      "SELECT body_json FROM messages WHERE type = 'AlbumContentReaction' AND unsent = 0 AND CAST(sender_id AS TEXT) = $1",
      [profileId]);
    const out: string[] = [];
    for (const row of rows) {
      const body = parseJson(row.body_json);
      if (!isObject(body)) continue;
      const album = body.albumId;
      const item = body.albumContentId;
      if (typeof album === "number" && Number.isFinite(album) && typeof item === "number" && Number.isFinite(item)) {
        out.push(`${album}:${item}`);
      }
    }
    return out;
  }

  async translationsOf(conversationId: string, targetLang: string): Promise<StoredTranslation[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(
      "SELECT message_id, source_text, translated_text, detected_source_lang FROM message_translations " +
        "WHERE conversation_id = $1 AND target_lang = $2", [conversationId, targetLang]);
    return rows.map((row) => ({
      messageId: String(row.message_id),
      sourceText: String(row.source_text ?? ""),
      translatedText: typeof row.translated_text === "string" ? row.translated_text : null,
      detectedSourceLang: typeof row.detected_source_lang === "string" ? row.detected_source_lang : null,
    }));
  }

  /** A `translatedText` of null records that the message needs no translation. */
  async storeTranslations(conversationId: string, targetLang: string, list: StoredTranslation[]): Promise<void> {
    if (list.length === 0) return;
    const db = await this.dbs.profileDb();
    const now = this.now();
    await this.dbs.write(db, "upsert-message-translations", async (d) => {
      for (const t of list) {
        await d.execute(
          "INSERT INTO message_translations (message_id, target_lang, conversation_id, source_text, translated_text, " +
            "detected_source_lang, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT(message_id, target_lang) DO UPDATE SET " +
            "conversation_id = excluded.conversation_id, source_text = excluded.source_text, translated_text = excluded.translated_text, " +
            "detected_source_lang = excluded.detected_source_lang, created_at = excluded.created_at",
          [t.messageId, targetLang, conversationId, t.sourceText, t.translatedText, t.detectedSourceLang, now]);
      }
    });
  }

  markUnsentLocally(id: string) {
    return this.dbs.profileDb().then((db) =>
      this.dbs.write(db, "mark-message-unsent-locally", (d) =>
        d.execute("UPDATE messages SET unsent = 1, local_history = 1, updated_at = $1 WHERE message_id = $2", [this.now(), id])));
  }

  async delete(id: string): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-message", async (d) => {
      await d.execute("DELETE FROM messages WHERE message_id = $1", [id]);
      await d.execute("DELETE FROM message_translations WHERE message_id = $1", [id]);
    });
  }
}

/** Removes the stored copy of a message's media once the message was unsent. */
export type MediaRemover = (messageId: string) => Promise<void>;

export function mediaRemover(dbs: PageDatabases = pageDatabases(), invoke: Invoke = bridgeInvoke): MediaRemover {
  return async (messageId) => {
    const db = await dbs.profileDb();
    const [row] = await db.select(
      "SELECT media_key, file FROM media_files WHERE message_id = $1 AND fetch_status = 'ok' ORDER BY fetched_at DESC LIMIT 1",
      [messageId]);
    if (!row) return;
    await dbs.write(db, "delete-media-file", (d) => d.execute("DELETE FROM media_files WHERE media_key = $1", [String(row.media_key)]));
    mediaRowsRemoved();
    if (typeof row.file === "string" && row.file !== "") {
      try {
        await invoke("media_file_delete", { dir: dbs.mediaDir(), names: [row.file] });
      } catch (error) {
        logger.warn("[media-files] delete failed", error);
      }
    }
  };
}

export class ChatLog {
  /** Ids the service removed, oldest first; a late history page must not bring them back. */
  private readonly tombstones = new Set<string>();
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly messages: MessagesStore,
    private readonly setLastRead: (conversationId: string, time: number) => Promise<void>,
    private readonly removeMedia: MediaRemover,
  ) {}

  async readLog(conversationId: string, lastRead: () => Promise<number | null>): Promise<{ messages: ChatMessage[]; lastReadTimestamp: number | null }> {
    try {
      return { messages: await this.messages.allOf(conversationId), lastReadTimestamp: await lastRead() };
    } catch (error) {
      logger.warn(`[chatLog] readLog failed for ${conversationId}`, error);
      return { messages: [], lastReadTimestamp: null };
    }
  }

  /** Stores incoming copies of messages by the merge rules; never rejects. */
  appendMessages(conversationId: string, incoming: ChatMessage[], readTime?: number): Promise<void> {
    const fresh = incoming.filter((m) => !this.tombstones.has(m.id));
    if (fresh.length === 0 && readTime === undefined) return Promise.resolve();
    const job = this.chain.then(() => this.append(conversationId, fresh, readTime));
    this.chain = job;
    return job;
  }

  /** Appends fetched messages unless a newer copy was written after the fetch began. */
  async appendFetched(conversationId: string, fetched: ChatMessage[], fetchStartedAt: number): Promise<void> {
    let keep = fetched;
    try {
      const times = await this.messages.storedTimes(fetched.map((m) => m.id));
      keep = fetched.filter((m) => {
        const stored = times.get(m.id);
        return !stored || stored.updatedAt < fetchStartedAt;
      });
    } catch (error) {
      logger.warn(`[chatLog] could not check stored messages for ${conversationId}`, error);
    }
    await this.appendMessages(conversationId, keep);
  }

  async removeMessage(id: string): Promise<void> {
    if (this.tombstones.size >= TOMBSTONE_LIMIT) {
      // Evict the oldest rather than forgetting them all.
      const oldest = this.tombstones.values().next().value;
      if (oldest !== undefined) this.tombstones.delete(oldest);
    }
    this.tombstones.delete(id);
    this.tombstones.add(id);
    try {
      await this.messages.delete(id);
    } catch (error) {
      logger.warn(`[chatLog] removeMessage failed for ${id}`, error);
    }
  }

  private async append(conversationId: string, incoming: ChatMessage[], readTime?: number): Promise<void> {
    try {
      const stored = new Map((await this.messages.getMany(incoming.map((m) => m.id))).map((m) => [m.id, m]));
      const newlyUnsent: string[] = [];
      const merged: ChatMessage[] = [];
      for (const message of incoming) {
        const old = stored.get(message.id);
        if (!old) {
          merged.push(message);
          continue;
        }
        if (old.unsent && !message.unsent) continue;
        if (message.unsent && !message.body && !old.unsent) newlyUnsent.push(message.id);
        if (old.editedAt !== null && !message.unsent && (message.editedAt ?? 0) < old.editedAt) {
          merged.push({ ...message, body: old.body, editedAt: old.editedAt });
        } else if (
          isObject(old.body) && typeof old.body.url === "string" && !(message.body && "url" in message.body) &&
          !message.unsent && !isViewLimited(message)
        ) {
          merged.push({ ...message, body: { ...(message.body ?? {}), url: old.body.url } });
        } else {
          merged.push(message);
        }
      }
      await this.messages.upsert(conversationId, merged);
      for (const id of newlyUnsent) await this.removeMedia(id);
      if (readTime !== undefined) await this.setLastRead(conversationId, readTime);
    } catch (error) {
      logger.warn(`[chatLog] appendMessages failed for ${conversationId}`, error);
    }
  }
}
