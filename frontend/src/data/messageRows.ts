import { isObject, parseJson, toReactions, type ChatMessage } from "./chatRecords";
import type { Row, SqlValue } from "./sqlHandle";

// Between message records and `messages` rows. Sender ids are read back as
// text so that 19-digit ids keep every digit.

export const MESSAGE_COLUMNS =
  "message_id, conversation_id, CAST(sender_id AS TEXT) AS sender_text, timestamp, type, chat1_type, body_json, unsent, " +
  "local_history, reply_to_message_id, reply_preview_json, reactions_json, created_at, updated_at, edited_at";

function replyFrom(value: unknown): ChatMessage | null {
  if (!isObject(value) || typeof value.id !== "string") return null;
  return {
    id: value.id,
    conversationId: String(value.conversationId ?? ""),
    senderId: String(value.senderId ?? "0"),
    sentAt: typeof value.sentAt === "number" ? value.sentAt : 0,
    editedAt: typeof value.editedAt === "number" ? value.editedAt : null,
    unsent: value.unsent === true,
    type: typeof value.type === "string" ? value.type : "Unknown",
    body: isObject(value.body) ? value.body : null,
    reactions: [],
    dynamic: false,
    replyTo: null,
  };
}

export function messageFromRow(row: Row): ChatMessage {
  const body = parseJson(row.body_json);
  return {
    id: String(row.message_id),
    conversationId: String(row.conversation_id),
    senderId: String(row.sender_text ?? row.sender_id ?? "0"),
    sentAt: Number(row.timestamp),
    editedAt: typeof row.edited_at === "number" ? row.edited_at : null,
    unsent: row.unsent === 1,
    type: typeof row.type === "string" ? row.type : "Unknown",
    body: isObject(body) ? body : null,
    reactions: toReactions(parseJson(row.reactions_json)),
    dynamic: false,
    replyTo: replyFrom(parseJson(row.reply_preview_json)),
    localHistory: row.local_history === 1,
  };
}

/** A reply preview: the replied message without its own reactions or reply. */
export function replyPreview(message: ChatMessage): ChatMessage {
  return {
    id: message.id, conversationId: message.conversationId, senderId: message.senderId, sentAt: message.sentAt,
    editedAt: message.editedAt, unsent: message.unsent, type: message.type, body: message.body, reactions: [],
    dynamic: false, replyTo: null,
  };
}

/** The sender as INTEGER text (SQLite stores well-formed integer text exactly), 0 when not numeric. */
export function senderValue(senderId: string): string {
  return /^\d{1,19}$/.test(senderId) ? senderId : "0";
}

/** The 13 bound values of one upserted row, in the column order of the upsert statement. */
export function messageValues(conversationId: string, message: ChatMessage, now: number): SqlValue[] {
  return [
    message.id,
    conversationId,
    senderValue(message.senderId),
    message.sentAt,
    message.type,
    message.body ? JSON.stringify(message.body) : null,
    message.unsent ? 1 : 0,
    message.replyTo?.id ?? null,
    message.replyTo ? JSON.stringify(replyPreview(message.replyTo)) : null,
    JSON.stringify(message.reactions ?? []),
    now,
    now,
    message.editedAt ?? null,
  ];
}
