import { logger } from "../state/logger";
import { isQueuedId, type ChatMessage, type OutgoingMessage } from "./chatRecords";
import type { ConversationsStore } from "./conversationsStore";
import type { ChatLog, MessagesStore } from "./messagesStore";
import type { Outbox } from "./outbox";

// A message the user sends: a text written while offline in a conversation the
// page already keeps waits in the outbox; everything else goes to the service
// at once, and a failure is the caller's to show.

export type SendOutcome =
  | { kind: "sent"; message: ChatMessage }
  | { kind: "queued" }
  | { kind: "failed"; error: unknown };

export interface MessageSendDeps {
  isOffline(): boolean;
  outbox: Outbox;
  conversations: ConversationsStore;
  chatLog: ChatLog;
  messages: MessagesStore;
  /** The regular message send. */
  send(payload: OutgoingMessage): Promise<ChatMessage>;
}

export class MessageSender {
  constructor(private readonly deps: MessageSendDeps) {}

  /** `message` is what the screen shows until the service answers; its id is the local one. */
  async send(message: ChatMessage, payload: OutgoingMessage): Promise<SendOutcome> {
    if (await this.queues(message)) {
      try {
        await this.deps.outbox.queueMessage(message, payload);
        return { kind: "queued" };
      } catch (error) {
        logger.warn("[outbox] could not queue message", error);
        return { kind: "failed", error };
      }
    }
    let sent: ChatMessage;
    try {
      sent = await this.deps.send(payload);
    } catch (error) {
      return { kind: "failed", error };
    }
    await this.deps.chatLog.appendMessages(message.conversationId, [sent]);
    // A stored local copy (a queued message sent again by hand) goes as a flush would take it.
    if (isQueuedId(message.id) && (await this.deps.messages.exists(message.id).catch(() => false))) {
      await this.deps.outbox.removeMessage(message.id).catch((error) => logger.warn("[outbox] could not remove a sent message", error));
    }
    return { kind: "sent", message: sent };
  }

  private async queues(message: ChatMessage): Promise<boolean> {
    if (message.type !== "Text" || !this.deps.isOffline()) return false;
    return (await this.deps.conversations.get(message.conversationId).catch(() => null)) !== null;
  }
}
