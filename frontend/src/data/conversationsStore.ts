import { logger } from "../state/logger";
import {
  isGroupId, parseJson, toGroup, toParticipants, toPreview, type GroupRecord, type Participant, type Preview,
} from "./chatRecords";
import { mediaRowsRemoved, pageDatabases, type PageDatabases } from "./profileDb";
import { chunks, placeholders, type Row } from "./sqlHandle";

// Conversations of the signed-in profile: the inbox rows, their last-read
// marks and the bookkeeping of archiving, hiding, blocking and history.

export type ArchiveReason = "ws_delete" | "not_found" | "group_removed";
export type BlockState = "blocked_by_me" | "blocked_by_other";

export interface ConversationRecord {
  id: string;
  type: "group" | "direct";
  name: string;
  participants: Participant[];
  lastActivityAt: number;
  unreadCount: number;
  readAt: number | null;
  lastMessage: Preview | null;
  muted: boolean;
  pinned: boolean;
  favorite: boolean;
  rightNow: null;
  group: GroupRecord | null;
}

export interface InboxEntry {
  conversationId: string;
  otherProfileId: string | null;
  archived: boolean;
  archivedReason: ArchiveReason | null;
  archivedAt: number | null;
  hidden: boolean;
  blockState: BlockState | null;
  lastSeenInInboxAt: number | null;
  messagesSyncedActivityTimestamp: number | null;
  createdAt: number;
  updatedAt: number;
  entry: ConversationRecord;
}

/** What the service sends for a conversation; missing parts take their defaults. */
export interface ServiceConversation {
  id: string;
  name?: string | null;
  participants?: unknown[];
  lastActivityAt?: number | null;
  unreadCount?: number | null;
  readAt?: number | null;
  lastMessage?: unknown;
  muted?: boolean;
  pinned?: boolean;
  favorite?: boolean;
  group?: unknown;
}

const NOT_PLACEHOLDER = "NOT (c.participants_json = '[]' AND c.preview_json IS NULL)";
const SELECT_ENTRY =
  "SELECT c.*, m.last_read_timestamp FROM conversations c LEFT JOIN conversation_meta m ON m.conversation_id = c.conversation_id";
const ORDER = "ORDER BY c.pinned DESC, c.last_activity_timestamp DESC";
const flag = (value: boolean | undefined) => (value ? 1 : 0);
const numOrNull = (value: unknown) => (typeof value === "number" ? value : null);

export function entryFromRow(row: Row): InboxEntry {
  const id = String(row.conversation_id);
  const group = isGroupId(id);
  return {
    conversationId: id,
    otherProfileId: group ? null : (row.other_profile_id as string | null) ?? null,
    archived: row.archived === 1,
    archivedReason: (row.archived_reason as ArchiveReason | null) ?? null,
    archivedAt: numOrNull(row.archived_at),
    hidden: row.hidden === 1,
    blockState: (row.block_state as BlockState | null) ?? null,
    lastSeenInInboxAt: numOrNull(row.last_seen_in_inbox_at),
    messagesSyncedActivityTimestamp: numOrNull(row.messages_synced_activity_timestamp),
    createdAt: Number(row.created_at),
    updatedAt: Number(row.updated_at),
    entry: {
      id,
      type: group ? "group" : "direct",
      name: typeof row.name === "string" ? row.name : "",
      participants: toParticipants(parseJson(row.participants_json)),
      lastActivityAt: numOrNull(row.last_activity_timestamp) ?? 0,
      unreadCount: Number(row.unread_count ?? 0),
      readAt: numOrNull(row.last_read_timestamp),
      lastMessage: toPreview(parseJson(row.preview_json)),
      muted: row.muted === 1,
      pinned: row.pinned === 1,
      favorite: row.favorite === 1,
      rightNow: null,
      group: toGroup(parseJson(row.group_json)),
    },
  };
}

/** The other participant of a direct conversation: the first that is not the user, else the first. */
export function otherParticipant(participants: Participant[], userId: string | null): string | null {
  return (participants.find((p) => p.profileId !== userId) ?? participants[0])?.profileId ?? null;
}

export class ConversationsStore {
  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  async upsert(record: ServiceConversation, otherProfileId: string | null): Promise<void> {
    const db = await this.dbs.profileDb();
    const now = this.now();
    const participants = JSON.stringify(toParticipants(record.participants ?? []));
    const preview = toPreview(record.lastMessage);
    const group = toGroup(record.group);
    await this.dbs.write(db, "upsert-conversation", async (d) => {
      await d.execute(
        "INSERT INTO conversations (conversation_id, other_profile_id, name, participants_json, last_activity_timestamp, " +
          "unread_count, pinned, muted, favorite, preview_json, group_json, archived, created_at, updated_at) " +
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, 0, $12, $12) " +
          "ON CONFLICT(conversation_id) DO UPDATE SET group_json = excluded.group_json, other_profile_id = excluded.other_profile_id, " +
          "name = excluded.name, participants_json = excluded.participants_json, " +
          "last_activity_timestamp = excluded.last_activity_timestamp, unread_count = excluded.unread_count, " +
          "pinned = excluded.pinned, muted = excluded.muted, favorite = excluded.favorite, " +
          "preview_json = excluded.preview_json, updated_at = excluded.updated_at",
        [
          record.id, isGroupId(record.id) ? null : otherProfileId, record.name ?? "", participants,
          record.lastActivityAt ?? null, record.unreadCount ?? 0, flag(record.pinned), flag(record.muted),
          flag(record.favorite), preview ? JSON.stringify(preview) : null, group ? JSON.stringify(group) : null, now,
        ],
      );
      if (typeof record.readAt === "number") await this.upsertLastRead(d, record.id, record.readAt);
    });
  }

  private upsertLastRead(d: { execute(q: string, v: (string | number | null)[]): Promise<number> }, id: string, time: number) {
    return d.execute(
      "INSERT INTO conversation_meta (conversation_id, last_read_timestamp) VALUES ($1, $2) " +
        "ON CONFLICT(conversation_id) DO UPDATE SET last_read_timestamp = excluded.last_read_timestamp",
      [id, time],
    );
  }

  async get(id: string): Promise<InboxEntry | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select(`${SELECT_ENTRY} WHERE c.conversation_id = $1`, [id]);
    return row ? entryFromRow(row) : null;
  }

  async list(options: { includeArchived?: boolean; includePlaceholders?: boolean } = {}): Promise<InboxEntry[]> {
    const where: string[] = [];
    if (!options.includeArchived) where.push("c.archived = 0");
    if (!options.includePlaceholders) where.push(NOT_PLACEHOLDER);
    const db = await this.dbs.profileDb();
    const rows = await db.select(`${SELECT_ENTRY}${where.length ? ` WHERE ${where.join(" AND ")}` : ""} ${ORDER}`);
    return rows.map(entryFromRow);
  }

  async listRecent(since: number): Promise<InboxEntry[]> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(
      `${SELECT_ENTRY} WHERE c.archived = 0 AND ${NOT_PLACEHOLDER} AND (c.pinned = 1 OR c.last_activity_timestamp >= $1) ${ORDER}`,
      [since],
    );
    return rows.map(entryFromRow);
  }

  async findDirectWith(profileId: string): Promise<InboxEntry | null> {
    const db = await this.dbs.profileDb();
    const rows = await db.select(`${SELECT_ENTRY} WHERE c.other_profile_id = $1 ORDER BY c.updated_at DESC`, [profileId]);
    const row = rows.find((r) => !isGroupId(String(r.conversation_id)));
    return row ? entryFromRow(row) : null;
  }

  async blockStatesOf(profileIds: string[]): Promise<Map<string, BlockState>> {
    const out = new Map<string, BlockState>();
    const db = await this.dbs.profileDb();
    for (const part of chunks(profileIds, 200)) {
      const rows = await db.select(
        `SELECT other_profile_id, block_state FROM conversations WHERE block_state IS NOT NULL AND other_profile_id IN (${placeholders(part.length)})`,
        part,
      );
      for (const row of rows) out.set(String(row.other_profile_id), row.block_state as BlockState);
    }
    return out;
  }

  async setPreview(id: string, preview: Preview, time: number): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "set-conversation-preview", (d) =>
      d.execute(
        "UPDATE conversations SET preview_json = $1, last_activity_timestamp = MAX(COALESCE(last_activity_timestamp, 0), $2), " +
          "updated_at = $3 WHERE conversation_id = $4",
        [JSON.stringify(preview), time, this.now(), id],
      ),
    );
  }

  async updatePreviewText(id: string, messageId: string, text: string): Promise<void> {
    const entry = await this.get(id);
    const preview = entry?.entry.lastMessage;
    if (!entry || !preview || preview.messageId !== messageId || preview.text === text) return;
    await this.setPreview(id, { ...preview, text }, entry.entry.lastActivityAt);
  }

  private async update(label: string, sql: string, values: (string | number | null)[]): Promise<number> {
    const db = await this.dbs.profileDb();
    return this.dbs.write(db, label, (d) => d.execute(sql, values));
  }

  markMessagesSynced(id: string, activityTime: number) {
    return this.update("mark-conversation-messages-synced",
      "UPDATE conversations SET messages_synced_activity_timestamp = $1 WHERE conversation_id = $2", [activityTime, id]);
  }

  async historyState(id: string): Promise<{ complete: boolean; cursor: string | null } | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select("SELECT history_complete, history_cursor FROM conversations WHERE conversation_id = $1", [id]);
    return row ? { complete: row.history_complete === 1, cursor: (row.history_cursor as string | null) ?? null } : null;
  }

  /** Conversations whose beginning is not loaded yet, newest activity first, and how many are listed at all. */
  async missingHistory(): Promise<{ missing: { id: string; cursor: string | null }[]; total: number }> {
    const db = await this.dbs.profileDb();
    const listed = `c.archived = 0 AND ${NOT_PLACEHOLDER}`;
    const rows = await db.select(
      `SELECT c.conversation_id, c.history_cursor FROM conversations c WHERE ${listed} AND c.history_complete = 0 ORDER BY c.last_activity_timestamp DESC`);
    const [count] = await db.select(`SELECT COUNT(*) AS total FROM conversations c WHERE ${listed}`);
    return {
      missing: rows.map((r) => ({ id: String(r.conversation_id), cursor: (r.history_cursor as string | null) ?? null })),
      total: Number(count?.total ?? 0),
    };
  }

  setHistoryState(id: string, complete: boolean, cursor: string | null) {
    return this.update("set-conversation-history-state",
      "UPDATE conversations SET history_complete = $1, history_cursor = $2 WHERE conversation_id = $3", [flag(complete), cursor, id]);
  }

  startHistory(id: string, cursor: string) {
    return this.update("start-conversation-history",
      "UPDATE conversations SET history_cursor = $1 WHERE conversation_id = $2 AND history_cursor IS NULL AND history_complete = 0",
      [cursor, id]);
  }

  async setArchived(id: string, archived: boolean, reason: ArchiveReason | null = null): Promise<void> {
    const now = this.now();
    if (archived) {
      await this.update("set-conversation-archived",
        "UPDATE conversations SET archived = 1, archived_reason = $1, archived_at = $2, pinned = 0, updated_at = $2 WHERE conversation_id = $3",
        [reason, now, id]);
    } else {
      await this.update("set-conversation-archived",
        "UPDATE conversations SET archived = 0, archived_reason = NULL, archived_at = NULL, updated_at = $1 WHERE conversation_id = $2",
        [now, id]);
    }
  }

  setHidden(id: string, hidden: boolean) {
    return this.update("set-conversation-hidden", "UPDATE conversations SET hidden = $1, updated_at = $2 WHERE conversation_id = $3",
      [flag(hidden), this.now(), id]);
  }

  async unhideIfHidden(id: string): Promise<boolean> {
    const changed = await this.update("unhide-conversation-if-hidden",
      "UPDATE conversations SET hidden = 0, updated_at = $1 WHERE conversation_id = $2 AND hidden = 1", [this.now(), id]);
    return changed > 0;
  }

  async hiddenIds(): Promise<string[]> {
    const db = await this.dbs.profileDb();
    return (await db.select("SELECT conversation_id FROM conversations WHERE hidden = 1")).map((r) => String(r.conversation_id));
  }

  setPinned(id: string, pinned: boolean) {
    return this.update("set-conversation-pinned", "UPDATE conversations SET pinned = $1, updated_at = $2 WHERE conversation_id = $3",
      [flag(pinned), this.now(), id]);
  }

  setMuted(id: string, muted: boolean) {
    return this.update("set-conversation-muted", "UPDATE conversations SET muted = $1, updated_at = $2 WHERE conversation_id = $3",
      [flag(muted), this.now(), id]);
  }

  setBlockState(id: string, state: BlockState | null) {
    return this.update("set-block-state", "UPDATE conversations SET block_state = $1, updated_at = $2 WHERE conversation_id = $3",
      [state, this.now(), id]);
  }

  setUnreadCount(id: string, count: number) {
    return this.update("set-conversation-unread-count",
      "UPDATE conversations SET unread_count = $1, updated_at = $2 WHERE conversation_id = $3", [count, this.now(), id]);
  }

  async lastRead(id: string): Promise<number | null> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select("SELECT last_read_timestamp FROM conversation_meta WHERE conversation_id = $1", [id]);
    return numOrNull(row?.last_read_timestamp);
  }

  async setLastRead(id: string, time: number): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "set-last-read-timestamp", (d) => this.upsertLastRead(d, id, time));
  }

  async hasAny(): Promise<boolean> {
    const db = await this.dbs.profileDb();
    const [row] = await db.select("SELECT EXISTS(SELECT 1 FROM conversations) AS present");
    return Number(row?.present ?? 0) > 0;
  }

  async delete(id: string): Promise<void> {
    const db = await this.dbs.profileDb();
    await this.dbs.write(db, "delete-conversation-cascade", async (d) => {
      await d.execute("DELETE FROM messages WHERE conversation_id = $1", [id]);
      await d.execute("DELETE FROM media_files WHERE conversation_id = $1", [id]);
      await d.execute("DELETE FROM album_media WHERE album_id IN (SELECT album_id FROM albums WHERE conversation_id = $1)", [id]);
      await d.execute("DELETE FROM albums WHERE conversation_id = $1", [id]);
      await d.execute("DELETE FROM conversation_meta WHERE conversation_id = $1", [id]);
      await d.execute("DELETE FROM message_translations WHERE conversation_id = $1", [id]);
      await d.execute("DELETE FROM conversations WHERE conversation_id = $1", [id]);
    });
    mediaRowsRemoved();
  }

  /** Moves an archived conversation's messages, media and albums into another one, then removes it. */
  async merge(sourceId: string, targetId: string): Promise<number> {
    if (sourceId === targetId) throw new Error("Cannot merge a conversation into itself");
    const source = await this.get(sourceId);
    if (!source) throw new Error("Source conversation not found");
    if (!source.archived) throw new Error("Only archived conversations can be merged");
    const target = await this.get(targetId);
    if (!target) throw new Error("Target conversation not found");
    if (target.archived) throw new Error("Cannot merge into an archived conversation");
    const db = await this.dbs.profileDb();
    const now = this.now();
    const moved = await this.dbs.write(db, "merge-conversation-into", async (d) => {
      const [count] = await d.select("SELECT COUNT(*) AS n FROM messages WHERE conversation_id = $1", [sourceId]);
      await d.execute("UPDATE messages SET conversation_id = $1, updated_at = $2 WHERE conversation_id = $3", [targetId, now, sourceId]);
      await d.execute("UPDATE media_files SET conversation_id = $1 WHERE conversation_id = $2", [targetId, sourceId]);
      await d.execute("UPDATE albums SET conversation_id = $1, updated_at = $2 WHERE conversation_id = $3", [targetId, now, sourceId]);
      await d.execute("UPDATE message_translations SET conversation_id = $1 WHERE conversation_id = $2", [targetId, sourceId]);
      await d.execute(
        "UPDATE conversations SET last_activity_timestamp = MAX(COALESCE(last_activity_timestamp, 0), " +
          "COALESCE((SELECT MAX(timestamp) FROM messages WHERE conversation_id = $1), 0)), updated_at = $2 WHERE conversation_id = $1",
        [targetId, now],
      );
      await d.execute("DELETE FROM conversation_meta WHERE conversation_id = $1", [sourceId]);
      await d.execute("DELETE FROM conversations WHERE conversation_id = $1", [sourceId]);
      return Number(count?.n ?? 0);
    });
    logger.warn(`[conversation-merge] moved ${moved} message(s) from ${sourceId} into ${targetId}`);
    if (typeof window !== "undefined") {
      window.dispatchEvent(new CustomEvent("qv:chat-merge", {
        detail: { sourceConversationId: sourceId, targetConversationId: targetId, movedMessages: moved },
      }));
    }
    return moved;
  }
}
