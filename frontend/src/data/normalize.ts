import {
  isObject, parseJson, toGroup, toOutgoing, toParticipants, toPreview, toReactions, type ChatMessage,
} from "./chatRecords";
import { MESSAGE_COLUMNS, messageFromRow, replyPreview } from "./messageRows";
import type { SqlHandle } from "./sqlHandle";

// Brings rows stored in older record shapes to the current shapes. A row is
// written only when one of its texts changes, so a second pass writes nothing.

const asText = (value: unknown) => (value === null ? null : JSON.stringify(value));

export async function normalizeStoredJson(db: SqlHandle): Promise<void> {
  const conversations = await db.select("SELECT conversation_id, participants_json, preview_json, group_json FROM conversations");
  for (const row of conversations) {
    const participants = JSON.stringify(toParticipants(parseJson(row.participants_json)));
    const preview = asText(toPreview(parseJson(row.preview_json)));
    const group = asText(toGroup(parseJson(row.group_json)));
    if (participants !== row.participants_json || preview !== row.preview_json || group !== row.group_json) {
      await db.execute(
        "UPDATE conversations SET participants_json = $1, preview_json = $2, group_json = $3 WHERE conversation_id = $4",
        [participants, preview, group, String(row.conversation_id)],
      );
    }
  }

  const messages = await db.select(
    `SELECT ${MESSAGE_COLUMNS} FROM messages WHERE reactions_json IS NOT NULL OR reply_to_message_id IS NOT NULL`,
  );
  for (const row of messages) {
    const reactions = JSON.stringify(toReactions(parseJson(row.reactions_json ?? "[]")));
    let reply = row.reply_preview_json as string | null;
    const stored = parseJson(reply);
    if (typeof row.reply_to_message_id === "string" && !(isObject(stored) && "sentAt" in stored)) {
      const [replied] = await db.select(`SELECT ${MESSAGE_COLUMNS} FROM messages WHERE message_id = $1`, [row.reply_to_message_id]);
      let preview: ChatMessage | null = replied ? replyPreview(messageFromRow(replied)) : null;
      if (!preview && isObject(stored)) {
        preview = {
          id: row.reply_to_message_id,
          conversationId: String(row.conversation_id),
          senderId: String(stored.senderId ?? "0"),
          sentAt: typeof stored.timestamp === "number" ? stored.timestamp : 0,
          editedAt: null,
          unsent: false,
          type: typeof stored.type === "string" ? stored.type : "Text",
          body: typeof stored.text === "string" ? { text: stored.text } : null,
          reactions: [],
          dynamic: false,
          replyTo: null,
        };
      }
      reply = preview ? JSON.stringify(preview) : null;
    }
    if (reactions !== row.reactions_json || reply !== row.reply_preview_json) {
      await db.execute(
        "UPDATE messages SET reactions_json = $1, reply_preview_json = $2, chat1_type = NULL WHERE message_id = $3",
        [reactions, reply, String(row.message_id)],
      );
    }
  }

  const outbox = await db.select("SELECT message_id, payload_json FROM outbox_messages");
  for (const row of outbox) {
    const payload = toOutgoing(parseJson(row.payload_json));
    if (!payload) {
      await db.execute("DELETE FROM outbox_messages WHERE message_id = $1", [String(row.message_id)]);
      continue;
    }
    const text = JSON.stringify(payload);
    if (text !== row.payload_json) {
      await db.execute("UPDATE outbox_messages SET payload_json = $1 WHERE message_id = $2", [text, String(row.message_id)]);
    }
  }
}
