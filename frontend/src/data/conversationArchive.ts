import { logger } from "../state/logger";
import type { ChatMessage } from "./chatRecords";
import type { ContactStatusStore } from "./contactStatus";
import type { ArchiveReason, BlockState, ConversationsStore } from "./conversationsStore";
import type { MessagesStore } from "./messagesStore";

// Archiving and block states of conversations, with the markers the page adds
// to a conversation when a block starts or ends.

const DEDUP_MS = 5000;

function dispatch(name: string, detail: unknown): void {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent(name, { detail }));
}

const MARKERS: Record<string, string> = {
  "set:blocked_by_me": "SystemBlockedBySelf",
  "set:blocked_by_other": "SystemBlocked",
  "lift:blocked_by_me": "SystemUnblockedBySelf",
  "lift:blocked_by_other": "SystemUnblocked",
};

export class ConversationArchive {
  private readonly applied = new Map<string, { state: BlockState | null; at: number }>();

  constructor(
    private readonly conversations: ConversationsStore,
    private readonly messages: MessagesStore,
    private readonly contacts: ContactStatusStore,
    private readonly now: () => number = Date.now,
  ) {}

  async archive(id: string, reason: ArchiveReason, otherProfileId?: string | null): Promise<void> {
    try {
      await this.conversations.setArchived(id, true, reason);
      dispatch("qv:chat-archive-state", { conversationId: id, archived: true, reason });
    } catch (error) {
      logger.warn(`[conversation-archive] failed to archive ${id}`, error);
    }
    const other = otherProfileId ?? (await this.conversations.get(id).catch(() => null))?.otherProfileId ?? null;
    if (other) await this.contacts.clearUnread(other).catch((e) => logger.warn("[chat-index] clear-unread failed", e));
  }

  async unarchive(id: string): Promise<void> {
    try {
      await this.conversations.setArchived(id, false);
      dispatch("qv:chat-archive-state", { conversationId: id, archived: false });
    } catch (error) {
      logger.warn(`[conversation-archive] failed to unarchive ${id}`, error);
    }
  }

  /** Stores a new block state, archives or unarchives, and adds the marker; repeated calls within 5 s do nothing. */
  async applyBlockState(id: string, state: BlockState | null): Promise<ChatMessage | null> {
    const stored = await this.conversations.get(id);
    if (!stored || stored.blockState === state) return null;
    const last = this.applied.get(id);
    const now = this.now();
    if (last && last.state === state && now - last.at < DEDUP_MS) return null;
    this.applied.set(id, { state, at: now });
    await this.conversations.setBlockState(id, state);
    if (state) {
      await this.archive(id, "ws_delete", stored.otherProfileId);
      await this.conversations.setUnreadCount(id, 0);
    } else {
      await this.unarchive(id);
    }
    const type = state ? MARKERS[`set:${state}`] : stored.blockState ? MARKERS[`lift:${stored.blockState}`] : null;
    if (!type) return null;
    try {
      const marker = await this.messages.addLocalSystemMessage(id, type, now);
      dispatch("qv:chat-system-message", [marker]);
      return marker;
    } catch (error) {
      logger.warn(`[conversation-archive] failed to insert ${type} for ${id}`, error);
      return null;
    }
  }

  /** A block change for one profile, on the given conversation or the direct one with that profile. */
  async blockChanged(profileId: string, blocked: { byMe: boolean; byThem: boolean }, conversationId?: string): Promise<void> {
    const state: BlockState | null = blocked.byMe ? "blocked_by_me" : blocked.byThem ? "blocked_by_other" : null;
    const id = conversationId ?? (await this.conversations.findDirectWith(profileId))?.conversationId;
    if (id) await this.applyBlockState(id, state);
  }
}
