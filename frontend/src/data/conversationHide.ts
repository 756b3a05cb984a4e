import { logger } from "../state/logger";
import type { ChatMessage } from "./chatRecords";
import type { ConversationsStore } from "./conversationsStore";

// Conversations the user hid from the inbox. A new message from the other
// side brings a hidden conversation back.

function dispatch(conversationId: string, hidden: boolean): void {
  if (typeof window !== "undefined") window.dispatchEvent(new CustomEvent("qv:chat-hide-state", { detail: { conversationId, hidden } }));
}

export class ConversationHide {
  constructor(private readonly conversations: ConversationsStore) {}

  hide(id: string): Promise<boolean> {
    return this.setHidden(id, true);
  }

  unhide(id: string): Promise<boolean> {
    return this.setHidden(id, false);
  }

  private async setHidden(id: string, hidden: boolean): Promise<boolean> {
    try {
      await this.conversations.setHidden(id, hidden);
      dispatch(id, hidden);
      return true;
    } catch (error) {
      logger.warn(`[conversation-hide] failed to ${hidden ? "hide" : "unhide"} ${id}`, error);
      return false;
    }
  }

  /** A message that arrived: one from another profile unhides its conversation when it was hidden. */
  async messageArrived(message: Pick<ChatMessage, "conversationId" | "senderId">, userId: string | null): Promise<void> {
    if (!userId || message.senderId === userId || message.senderId === "0") return;
    try {
      if (await this.conversations.unhideIfHidden(message.conversationId)) dispatch(message.conversationId, false);
    } catch (error) {
      logger.warn(`[conversation-hide] failed to auto-unhide ${message.conversationId}`, error);
    }
  }
}
