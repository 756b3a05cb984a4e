import { logger } from "../state/logger";
import { isGroupId, type ChatMessage, type Preview } from "./chatRecords";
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

/** Who the user blocks and who blocks the user, as the service lists them. */
export type BlockLists = () => Promise<{ blockedByMe: string[]; blockingMe: string[] }>;

export function blockStateFor(blocked: { byMe: boolean; byThem: boolean }): BlockState | null {
  return blocked.byMe ? "blocked_by_me" : blocked.byThem ? "blocked_by_other" : null;
}

export class ConversationArchive {
  private readonly applied = new Map<string, { state: BlockState | null; at: number }>();
  private syncing: Promise<void> | null = null;

  constructor(
    private readonly conversations: ConversationsStore,
    private readonly messages: MessagesStore,
    private readonly contacts: ContactStatusStore,
    private readonly now: () => number = Date.now,
    /** Set once the service calls exist; without it a block-state sync does nothing. */
    public blockLists: BlockLists | null = null,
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
    const state = blockStateFor(blocked);
    const id = conversationId ?? (await this.conversations.findDirectWith(profileId))?.conversationId;
    if (id) await this.applyBlockState(id, state);
  }

  /** Brings every direct conversation's block state in line with the service's block lists; one run at a time. */
  syncBlockStates(): Promise<void> {
    if (!this.syncing) this.syncing = this.runBlockSync().finally(() => (this.syncing = null));
    return this.syncing;
  }

  private async runBlockSync(): Promise<void> {
    try {
      if (!this.blockLists) return;
      const lists = await this.blockLists();
      const byMe = new Set(lists.blockedByMe.map(String));
      const byThem = new Set(lists.blockingMe.map(String));
      const all = await this.conversations.list({ includeArchived: true, includePlaceholders: true });
      for (const c of all) {
        if (isGroupId(c.conversationId) || !c.otherProfileId) continue;
        const state = blockStateFor({ byMe: byMe.has(c.otherProfileId), byThem: byThem.has(c.otherProfileId) });
        if (state === c.blockState) {
          // A chat archived by a block that has since been lifted elsewhere comes back.
          if (state === null && c.archived && c.archivedReason === "ws_delete") await this.unarchive(c.conversationId);
          continue;
        }
        await this.applyBlockState(c.conversationId, state);
      }
    } catch (error) {
      logger.warn("[conversation-archive] block state sync failed", error);
    }
  }

  /** The service reports conversations gone: a ban archives them, a block needs nothing, anything else re-reads the blocks. */
  async serviceDeleted(ids: string[], reason: string): Promise<void> {
    if (reason === "block") return;
    if (reason !== "ban") return this.syncBlockStates();
    for (const id of ids) {
      const stored = await this.conversations.get(id).catch(() => null);
      if (stored && !stored.archived) await this.archive(id, "not_found", stored.otherProfileId);
    }
  }

  /** An archived conversation the service still lists: one archived by a block is checked again. */
  async stillOnService(id: string, storedReason: ArchiveReason | null): Promise<void> {
    if (storedReason !== "ws_delete") return;
    const stored = await this.conversations.get(id).catch(() => null);
    if (stored?.blockState) await this.syncBlockStates();
    else await this.unarchive(id);
  }

  /** The user left or was removed from a group: archive it with a marker that also becomes its preview. */
  async groupGone(id: string, how: "left" | "removed"): Promise<ChatMessage | null> {
    try {
      const stored = await this.conversations.get(id);
      if (!stored || stored.archived) return null;
      await this.archive(id, "group_removed", null);
      const time = this.now();
      const marker = await this.messages.addLocalSystemMessage(id, how === "left" ? "SystemGroupLeft" : "SystemGroupRemoved", time);
      await this.conversations.setPreview(id, markerPreview(marker), time);
      dispatch("qv:chat-system-message", [marker]);
      return marker;
    } catch (error) {
      logger.warn(`[conversation-archive] group removal marker failed for ${id}`, error);
      return null;
    }
  }

  /** Joining a group again brings back a conversation archived when the user left it; answers whether it did. */
  async groupRejoined(id: string): Promise<boolean> {
    const stored = await this.conversations.get(id).catch(() => null);
    if (!stored?.archived || stored.archivedReason !== "group_removed") return false;
    await this.unarchive(id);
    return true;
  }

  /** The chat screen could not load a conversation: 404 means gone, 403 means removed from a group or a block. */
  async loadRefused(id: string, status: number): Promise<void> {
    if (status === 404) {
      await this.archive(id, "not_found");
    } else if (status === 403) {
      if (isGroupId(id)) await this.groupGone(id, "removed");
      else await this.syncBlockStates();
    }
  }
}

function markerPreview(marker: ChatMessage): Preview {
  return {
    messageId: marker.id, senderId: marker.senderId, type: marker.type, text: null, image: null, location: null,
    albumId: null, albumItemId: null, durationMs: null, groupEvent: null,
  };
}
