import { registerOutboxFlusher } from "../state/reconnectService";
import { registerMemberTask } from "../state/memberPipeline";
import type { ChatMessage, OutgoingMessage } from "./chatRecords";
import { ContactStatusStore, LocalProfileMeta } from "./contactStatus";
import { ConversationArchive, type BlockLists } from "./conversationArchive";
import { ConversationHide } from "./conversationHide";
import { ConversationsStore } from "./conversationsStore";
import { ChatLog, mediaRemover, MessagesStore } from "./messagesStore";
import { NicknameSync, type NicknameService } from "./nicknameSync";
import { MessageSender } from "./messageSend";
import { Outbox } from "./outbox";
import { pageDatabases } from "./profileDb";

// The page's one instance of each chat store, over the page's databases.

let conversationsStore: ConversationsStore | null = null;
let messagesStore: MessagesStore | null = null;
let log: ChatLog | null = null;
let contacts: ContactStatusStore | null = null;
let profileMeta: LocalProfileMeta | null = null;
let archiveBook: ConversationArchive | null = null;
let hideBook: ConversationHide | null = null;
let outboxQueue: Outbox | null = null;
let sender: MessageSender | null = null;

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

export function localProfileMeta(): LocalProfileMeta {
  return (profileMeta ??= new LocalProfileMeta(pageDatabases()));
}

export function conversationArchive(): ConversationArchive {
  return (archiveBook ??= new ConversationArchive(conversations(), messages(), contactStatus()));
}

export function conversationHide(): ConversationHide {
  return (hideBook ??= new ConversationHide(conversations()));
}

/** The outbox, once the service calls it sends through are known. */
export function outbox(): Outbox | null {
  return outboxQueue;
}

/** What the chat screen sends through, once the service calls are known. */
export function messageSender(): MessageSender | null {
  return sender;
}

/** The service calls behind the chat stores, given once by the service protocol layer. */
export interface ChatService {
  blockLists: BlockLists;
  nicknames: NicknameService;
  sendMessage(payload: OutgoingMessage): Promise<ChatMessage>;
  /** Whether the page reads offline: a text sent then waits in the outbox. */
  isOffline(): boolean;
  setFavorite(profileId: string, favorite: boolean): Promise<void>;
  sendTap(profileId: string, tapType: number): Promise<unknown>;
}

/**
 * Connects the stores to the service: block-state syncs, the nickname sync of
 * every signed-in profile with the user's edits sent at once, and the outbox
 * flushed (messages, then actions) whenever the reconnect controller runs.
 * Answers a function that undoes it.
 */
export function provideChatService(service: ChatService): () => void {
  const archive = conversationArchive();
  archive.blockLists = service.blockLists;
  const sync = new NicknameSync(localProfileMeta(), service.nicknames, pageDatabases());
  const meta = localProfileMeta();
  meta.sendEdit = (id, nickname) => sync.sendEdit(id, nickname);
  const box = new Outbox({
    messages: messages(), chatLog: chatLog(), conversations: conversations(),
    sendMessage: service.sendMessage, setFavorite: service.setFavorite, sendTap: service.sendTap, isOffline: service.isOffline,
  });
  outboxQueue = box;
  const send = new MessageSender({
    isOffline: service.isOffline, outbox: box, conversations: conversations(), chatLog: chatLog(), messages: messages(), send: service.sendMessage,
  });
  sender = send;
  const undo = [
    registerMemberTask("nicknames", (member) => sync.sync(member.isCurrent)),
    registerOutboxFlusher(async () => {
      await box.flush();
      await box.replayActions();
    }),
  ];
  return () => {
    for (const u of undo) u();
    box.stopRetrying();
    if (outboxQueue === box) outboxQueue = null;
    if (sender === send) sender = null;
    if (meta.sendEdit) meta.sendEdit = null;
    if (archive.blockLists === service.blockLists) archive.blockLists = null;
  };
}
