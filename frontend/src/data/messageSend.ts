import { isTransientFailure } from "../lib/errors";
import { logger } from "../state/logger";
import { isQueuedId, type ChatMessage, type OutgoingMessage } from "./chatRecords";
import type { ConversationsStore } from "./conversationsStore";
import type { ChatLog, MessagesStore } from "./messagesStore";
import { clientIdFor, type Outbox } from "./outbox";

// A message the user sends: a text written while offline in a conversation the
// page already keeps waits in the outbox; everything else goes to the service
// at once. A text there whose send meets a failure a later try may get past
// (no connection, a time-out, the service failing) waits in the outbox too,
// and the outbox tries it again by itself; any other failure is the caller's
// to show.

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
  async send(message: ChatMessage, outgoing: OutgoingMessage): Promise<SendOutcome> {
    // The client id of the local id: a send tried again, by the outbox or by hand, is known to the service as the same one.
    const payload = { ...outgoing, clientId: outgoing.clientId ?? clientIdFor(message.id) };
    if (this.deps.isOffline() && (await this.isKeptText(message))) return this.queue(message, payload);
    let sent: ChatMessage;
    try {
      sent = await this.deps.send(payload);
    } catch (error) {
      if (!isTransientFailure(error) || !(await this.isKeptText(message))) return { kind: "failed", error };
      const outcome = await this.queue(message, payload);
      if (outcome.kind === "queued") this.deps.outbox.flushLater();
      return outcome;
    }
    await this.deps.chatLog.appendMessages(message.conversationId, [sent]);
    // A stored local copy (a queued message sent again by hand) goes as a flush would take it.
    if (isQueuedId(message.id) && (await this.deps.messages.exists(message.id).catch(() => false))) {
      await this.deps.outbox.removeMessage(message.id).catch((error) => logger.warn("[outbox] could not remove a sent message", error));
    }
    return { kind: "sent", message: sent };
  }

  private async queue(message: ChatMessage, payload: OutgoingMessage): Promise<SendOutcome> {
    try {
      await this.deps.outbox.queueMessage(message, payload);
      return { kind: "queued" };
    } catch (error) {
      logger.warn("[outbox] could not queue message", error);
      return { kind: "failed", error };
    }
  }

  private async isKeptText(message: ChatMessage): Promise<boolean> {
    if (message.type !== "Text") return false;
    return (await this.deps.conversations.get(message.conversationId).catch(() => null)) !== null;
  }
}
