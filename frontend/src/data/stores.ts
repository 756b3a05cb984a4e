import { ContactStatusStore } from "./contactStatus";
import { ConversationsStore } from "./conversationsStore";
import { ChatLog, mediaRemover, MessagesStore } from "./messagesStore";
import { pageDatabases } from "./profileDb";

// The page's one instance of each chat store, over the page's databases.

let conversationsStore: ConversationsStore | null = null;
let messagesStore: MessagesStore | null = null;
let log: ChatLog | null = null;
let contacts: ContactStatusStore | null = null;

export function conversations(): ConversationsStore {
  return (conversationsStore ??= new ConversationsStore(pageDatabases()));
}

export function messages(): MessagesStore {
  return (messagesStore ??= new MessagesStore(pageDatabases()));
}

export function chatLog(): ChatLog {
  return (log ??= new ChatLog(messages(), (id, time) => conversations().setLastRead(id, time), mediaRemover(pageDatabases())));
}

export function contactStatus(): ContactStatusStore {
  return (contacts ??= new ContactStatusStore(pageDatabases()));
}
