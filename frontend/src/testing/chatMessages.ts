import type { ChatMessage } from "../data/chatRecords";

// A text message from member 2 in conversation "1:2", its text its id; `fields` override.
export const textMessage = (id: string, fields: Partial<ChatMessage> = {}): ChatMessage => ({
  id, conversationId: "1:2", senderId: "2", sentAt: 1000, editedAt: null, unsent: false, type: "Text",
  body: { text: id }, reactions: [], dynamic: false, replyTo: null, ...fields,
});
