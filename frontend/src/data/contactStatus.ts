import { pageDatabases, type PageDatabases } from "./profileDb";
import { chunks, placeholders, type Row } from "./sqlHandle";

// The contact index of the shared contact status database: per account and
// other profile, the direct conversation, the last message time, an unread
// count and whether the two have chatted. Nothing is read or written while
// no account is set.

export interface ContactStatus {
  profileId: string;
  conversationId: string | null;
  lastMessageTimestamp: number | null;
  unreadCount: number;
  hasChatted: boolean;
  updatedAt: number;
}

const cleanIds = (ids: string[]) => ids.map((id) => id.trim()).filter((id) => id !== "");

export class ContactStatusStore {
  private accountId: string | null = null;

  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
  ) {}

  setAccount(profileId: string | null): void {
    this.accountId = profileId;
  }

  private async write(label: string, run: (account: string) => (d: Awaited<ReturnType<PageDatabases["contactDb"]>>) => Promise<unknown>) {
    const account = this.accountId;
    if (!account) return;
    const db = await this.dbs.contactDb();
    await this.dbs.write(db, label, run(account));
  }

  recordInbox(entries: { profileId: string; conversationId: string | null; lastMessageTimestamp: number | null; unreadCount: number }[]) {
    const rows = entries.map((e) => ({ ...e, profileId: e.profileId.trim() })).filter((e) => e.profileId !== "");
    if (rows.length === 0) return Promise.resolve();
    return this.write("upsert-from-inbox", (account) => async (d) => {
      const now = this.now();
      for (const e of rows) {
        await d.execute(
          "INSERT INTO chat_contact_status (account_id, profile_id, conversation_id, last_message_timestamp, unread_count, has_chatted, updated_at) " +
            "VALUES ($1, $2, $3, $4, $5, 1, $6) ON CONFLICT(account_id, profile_id) DO UPDATE SET " +
            "conversation_id = COALESCE(excluded.conversation_id, chat_contact_status.conversation_id), " +
            "last_message_timestamp = CASE WHEN excluded.last_message_timestamp IS NULL THEN chat_contact_status.last_message_timestamp " +
            "WHEN chat_contact_status.last_message_timestamp IS NULL THEN excluded.last_message_timestamp " +
            "ELSE MAX(excluded.last_message_timestamp, chat_contact_status.last_message_timestamp) END, " +
            "unread_count = excluded.unread_count, has_chatted = 1, updated_at = excluded.updated_at",
          [account, e.profileId, e.conversationId, e.lastMessageTimestamp, Math.max(0, e.unreadCount), now],
        );
      }
    });
  }

  recordGrid(entries: { profileId: string; unreadCount: number }[]) {
    const rows = entries.map((e) => ({ ...e, profileId: e.profileId.trim() })).filter((e) => e.profileId !== "");
    if (rows.length === 0) return Promise.resolve();
    return this.write("upsert-from-grid", (account) => async (d) => {
      const now = this.now();
      for (const e of rows) {
        const unread = Math.max(0, e.unreadCount);
        await d.execute(
          "INSERT INTO chat_contact_status (account_id, profile_id, conversation_id, last_message_timestamp, unread_count, has_chatted, updated_at) " +
            "VALUES ($1, $2, NULL, NULL, $3, $4, $5) ON CONFLICT(account_id, profile_id) DO UPDATE SET " +
            "unread_count = MAX(chat_contact_status.unread_count, excluded.unread_count), " +
            "has_chatted = CASE WHEN chat_contact_status.has_chatted = 1 OR excluded.unread_count > 0 THEN 1 ELSE 0 END, " +
            "updated_at = excluded.updated_at",
          [account, e.profileId, unread, unread > 0 ? 1 : 0, now],
        );
      }
    });
  }

  async statusesOf(profileIds: string[]): Promise<Map<string, ContactStatus>> {
    const out = new Map<string, ContactStatus>();
    const account = this.accountId;
    const ids = cleanIds(profileIds);
    if (!account || ids.length === 0) return out;
    const db = await this.dbs.contactDb();
    for (const part of chunks(ids, 200)) {
      const rows = await db.select(
        `SELECT * FROM chat_contact_status WHERE account_id = $1 AND profile_id IN (${placeholders(part.length, 1)})`, [account, ...part]);
      for (const row of rows) out.set(String(row.profile_id), statusFromRow(row));
    }
    return out;
  }

  incrementUnread(profileId: string, conversationId: string | null, messageTime: number) {
    const id = profileId.trim();
    if (id === "" || id === "undefined" || id === "null") return Promise.resolve();
    return this.write("increment-unread", (account) => (d) =>
      d.execute(
        "INSERT INTO chat_contact_status (account_id, profile_id, conversation_id, last_message_timestamp, unread_count, has_chatted, updated_at) " +
          "VALUES ($1, $2, $3, $4, 1, 1, $5) ON CONFLICT(account_id, profile_id) DO UPDATE SET " +
          "conversation_id = COALESCE(excluded.conversation_id, chat_contact_status.conversation_id), " +
          "last_message_timestamp = MAX(COALESCE(chat_contact_status.last_message_timestamp, 0), excluded.last_message_timestamp), " +
          "unread_count = chat_contact_status.unread_count + 1, has_chatted = 1, updated_at = excluded.updated_at",
        [account, id, conversationId, messageTime, this.now()],
      ));
  }

  clearUnread(profileId: string) {
    const id = profileId.trim();
    if (id === "") return Promise.resolve();
    return this.write("clear-unread", (account) => (d) =>
      d.execute("UPDATE chat_contact_status SET unread_count = 0, updated_at = $1 WHERE account_id = $2 AND profile_id = $3",
        [this.now(), account, id]));
  }
}

export type NicknameListener = () => void;

/** The user's private nicknames for other profiles, and the names last seen for them; shared by all accounts. */
export class LocalProfileMeta {
  private readonly listeners = new Set<NicknameListener>();

  constructor(
    private readonly dbs: PageDatabases = pageDatabases(),
    private readonly now: () => number = Date.now,
    /** Sends a user's edit to the service; set by the nickname sync. */
    public sendEdit: ((profileId: string, nickname: string | null) => Promise<void>) | null = null,
  ) {}

  subscribe(listener: NicknameListener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  /** Without options the change is the user's own edit, which also goes to the service. */
  async setNickname(profileId: string, nickname: string, options?: { updatedAt?: number }): Promise<void> {
    const id = profileId.trim();
    if (id === "") return;
    const text = nickname.trim().slice(0, 100);
    const db = await this.dbs.contactDb();
    await this.dbs.write(db, "set-local-nickname", (d) =>
      text === ""
        ? d.execute("DELETE FROM chat_local_profile_meta WHERE profile_id = $1", [id])
        : d.execute(
          "INSERT INTO chat_local_profile_meta (profile_id, local_nickname, updated_at) VALUES ($1, $2, $3) " +
            "ON CONFLICT(profile_id) DO UPDATE SET local_nickname = excluded.local_nickname, updated_at = excluded.updated_at",
          [id, text, options?.updatedAt ?? this.now()],
        ));
    this.notify();
    if (!options && this.sendEdit) await this.sendEdit(id, text === "" ? null : text);
  }

  async nicknames(profileIds?: string[]): Promise<Map<string, { nickname: string; updatedAt: number }>> {
    const db = await this.dbs.contactDb();
    const out = new Map<string, { nickname: string; updatedAt: number }>();
    const read = async (where: string, values: string[]) => {
      for (const row of await db.select(`SELECT profile_id, local_nickname, updated_at FROM chat_local_profile_meta${where}`, values)) {
        const nickname = String(row.local_nickname ?? "").trim();
        if (nickname !== "") out.set(String(row.profile_id), { nickname, updatedAt: Number(row.updated_at) });
      }
    };
    if (!profileIds) await read("", []);
    else for (const part of chunks(cleanIds(profileIds), 200)) await read(` WHERE profile_id IN (${placeholders(part.length)})`, part);
    return out;
  }

  async seenNames(profileIds: string[]): Promise<Map<string, { name: string; previousName: string | null }>> {
    const db = await this.dbs.contactDb();
    const out = new Map<string, { name: string; previousName: string | null }>();
    for (const part of chunks(cleanIds(profileIds), 200)) {
      const rows = await db.select(
        "SELECT profile_id, seen_display_name, previous_seen_display_name FROM chat_local_profile_meta " +
          `WHERE seen_display_name IS NOT NULL AND profile_id IN (${placeholders(part.length)})`, part);
      for (const row of rows) {
        out.set(String(row.profile_id), { name: String(row.seen_display_name), previousName: (row.previous_seen_display_name as string | null) ?? null });
      }
    }
    return out;
  }

  /** Only profiles with a nickname keep seen names. */
  async setSeenName(profileId: string, name: string, options: { onlyIfUnset?: boolean } = {}): Promise<void> {
    const id = profileId.trim();
    if (id === "") return;
    const db = await this.dbs.contactDb();
    const changed = await this.dbs.write(db, "set-seen-display-name", (d) =>
      options.onlyIfUnset
        ? d.execute("UPDATE chat_local_profile_meta SET seen_display_name = $1 WHERE profile_id = $2 AND seen_display_name IS NULL", [name, id])
        : d.execute(
          "UPDATE chat_local_profile_meta SET previous_seen_display_name = CASE WHEN seen_display_name IS NOT NULL AND seen_display_name <> $1 " +
            "THEN seen_display_name ELSE previous_seen_display_name END, seen_display_name = $1 WHERE profile_id = $2",
          [name, id],
        ));
    if (changed > 0 && !options.onlyIfUnset) this.notify();
  }
}

function statusFromRow(row: Row): ContactStatus {
  return {
    profileId: String(row.profile_id),
    conversationId: (row.conversation_id as string | null) ?? null,
    lastMessageTimestamp: typeof row.last_message_timestamp === "number" ? row.last_message_timestamp : null,
    unreadCount: Number(row.unread_count ?? 0),
    hasChatted: row.has_chatted === 1,
    updatedAt: Number(row.updated_at),
  };
}
