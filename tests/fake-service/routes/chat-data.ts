// The chat area's data and the rules every road into it shares (REST, the
// real-time channel, the control interface): conversations, messages with
// client-id de-duplication, groups, and each account's event log with
// sequence numbers and acknowledgements. Data lives under state.data.chat.

import type { ServiceData } from '../state.ts';
import { profiles } from './profiles.ts';

export interface StoredMessage {
  id: string;
  conversationId: string;
  senderId: string;
  type: string;
  body: Record<string, unknown> | null;
  sentAt: number;
  editedAt: number | null;
  unsent: boolean;
  reactions: { profileId: string; type: number }[];
  replyTo: string | null;
  clientId: string | null;
  // Profiles that deleted it for themselves.
  hiddenFor: string[];
}

export interface ConversationState {
  id: string;
  // Direct: the two profiles; group: the group id names the members.
  members: string[];
  groupId: string | null;
  // Per profile: read time, pinned, muted, deleted from the inbox.
  readAt: Record<string, number>;
  pinned: string[];
  muted: string[];
  hiddenFor: string[];
  // Profiles that asked for automatic translation (absent in older seeds).
  autoTranslate?: string[];
  // Per profile: read receipts hidden (true) or sent (false) here; absent follows the account.
  hideReadReceipts?: Record<string, boolean>;
}

export interface GroupMember {
  profileId: string;
  status: 'ACTIVE' | 'INVITED';
  role: 'OWNER' | 'ADMIN' | 'MEMBER';
  invitedBy: string | null;
  invitedAt: number;
}

export interface GroupState {
  id: string;
  name: string;
  slowModeSeconds: number;
  updatedAt: number;
  members: GroupMember[];
  // Last send per member, for slow mode.
  lastSendAt: Record<string, number>;
}

export interface LoggedEvent {
  seq: number;
  type: string;
  id: string | null;
  data: unknown;
}

export interface EventLog {
  seq: number;
  // Events below this seq are no longer kept: asking from further back answers reset.
  floor: number;
  items: LoggedEvent[];
  acks: string[];
}

// How the service answers "message.send" over the channel.
export type SendMode = 'event' | 'ref' | 'both' | 'never';

export interface ChatData {
  // Message and group ids count up from 19-digit numbers kept as text.
  nextMessageId: string;
  nextGroupId: string;
  messages: Record<string, StoredMessage>;
  conversations: Record<string, ConversationState>;
  groups: Record<string, GroupState>;
  logs: Record<string, EventLog>;
  sendMode: SendMode;
  // A problem every "message.send" is answered with, by ref, while set.
  sendProblem: { status: number; body: Record<string, unknown> } | null;
  phrases: Record<string, { id: string; text: string; uses: number; createdAt: number }[]>;
  nicknames: Record<string, { profileId: string; nickname: string; updatedAt: number }[]>;
  automation: Record<string, { rules: unknown[]; forbiddenWords: string[] }>;
  blocks: Record<string, string[]>;
}

export function initialChatData(): ChatData {
  return {
    nextMessageId: '7000000000000000001',
    nextGroupId: '8000000000000000001',
    messages: {},
    conversations: {},
    groups: {},
    logs: {},
    sendMode: 'event',
    sendProblem: null,
    phrases: {},
    nicknames: {},
    automation: {},
    blocks: {},
  };
}

export function chat(data: ServiceData): ChatData {
  // Seeded records may name only some parts.
  if (!data.chat || !(data.chat as ChatData).logs) data.chat = { ...initialChatData(), ...(data.chat as Partial<ChatData> | undefined) };
  return data.chat as ChatData;
}

function takeId(data: ChatData, key: 'nextMessageId' | 'nextGroupId'): string {
  const id = data[key];
  data[key] = (BigInt(id) + 1n).toString();
  return id;
}

/** "lower:higher" in numeric order; ids may pass 2^53, so compared as big integers. */
export function directId(a: string, b: string): string {
  return BigInt(a) <= BigInt(b) ? `${a}:${b}` : `${b}:${a}`;
}

export function directConversation(data: ChatData, a: string, b: string): ConversationState {
  const id = directId(a, b);
  data.conversations[id] ??= { id, members: id.split(':'), groupId: null, readAt: {}, pinned: [], muted: [], hiddenFor: [] };
  return data.conversations[id];
}

export function groupConversation(data: ChatData, groupId: string): ConversationState {
  const id = `group:${groupId}`;
  data.conversations[id] ??= { id, members: [], groupId, readAt: {}, pinned: [], muted: [], hiddenFor: [] };
  return data.conversations[id];
}

/**
 * A group with its conversation, all its members active; the first owner
 * invited the others at `at`.
 */
export function addGroup(data: ChatData, name: string, members: { profileId: string; role: GroupMember['role'] }[], at: number): GroupState {
  const id = takeId(data, 'nextGroupId');
  const owner = members.find((m) => m.role === 'OWNER')?.profileId ?? null;
  data.groups[id] = {
    id, name, slowModeSeconds: 0, updatedAt: at, lastSendAt: {},
    members: members.map(({ profileId, role }) => ({ profileId, status: 'ACTIVE', role, invitedBy: profileId === owner ? null : owner, invitedAt: at })),
  };
  groupConversation(data, id);
  return data.groups[id];
}

/** Who a conversation's events go to. */
export function audience(data: ChatData, conversation: ConversationState): string[] {
  if (!conversation.groupId) return conversation.members;
  return (data.groups[conversation.groupId]?.members ?? []).filter((m) => m.status === 'ACTIVE').map((m) => m.profileId);
}

export function canSee(data: ChatData, conversation: ConversationState, profileId: string): boolean {
  if (!conversation.groupId) return conversation.members.includes(profileId);
  return (data.groups[conversation.groupId]?.members ?? []).some((m) => m.profileId === profileId);
}

export function eventLog(data: ChatData, profileId: string): EventLog {
  data.logs[profileId] ??= { seq: 0, floor: 0, items: [], acks: [] };
  return data.logs[profileId];
}

// The kinds the page acknowledges carry an event id.
const ACKED = new Set(['message', 'tap', 'block.changed', 'group.invited']);

/** Appends an event to an account's log; answers the frame to push live. */
export function logEvent(data: ChatData, profileId: string, type: string, payload: unknown): Record<string, unknown> {
  const log = eventLog(data, profileId);
  log.seq += 1;
  const event: LoggedEvent = { seq: log.seq, type, id: ACKED.has(type) ? `evt-${profileId}-${log.seq}` : null, data: payload };
  log.items.push(event);
  return frameOf(event);
}

export function frameOf(event: LoggedEvent): Record<string, unknown> {
  const frame: Record<string, unknown> = { type: event.type, seq: event.seq, data: event.data };
  if (event.id) frame.id = event.id;
  return frame;
}

/** A message as the service answers it, with the replied message as a preview. */
export function messageRecord(data: ChatData, message: StoredMessage): Record<string, unknown> {
  const replied = message.replyTo ? data.messages[message.replyTo] : undefined;
  return {
    id: message.id,
    conversationId: message.conversationId,
    senderId: message.senderId,
    type: message.type,
    body: message.unsent ? null : message.body,
    sentAt: message.sentAt,
    editedAt: message.editedAt,
    unsent: message.unsent,
    reactions: message.reactions,
    dynamic: false,
    replyTo: replied
      ? { id: replied.id, conversationId: replied.conversationId, senderId: replied.senderId, sentAt: replied.sentAt, editedAt: replied.editedAt,
        unsent: replied.unsent, type: replied.type, body: replied.unsent ? null : replied.body, reactions: replied.reactions, dynamic: false }
      : null,
  };
}

export class ChatProblem extends Error {
  constructor(readonly status: number, readonly body: Record<string, unknown>) {
    super(`${status} ${String(body.code)}`);
  }
}

export function chatProblem(status: number, code: string, title: string, extra: Record<string, unknown> = {}): ChatProblem {
  return new ChatProblem(status, { code, status, title, ...extra });
}

export interface Delivery {
  // profile id -> frames to push to that profile's connections
  frames: [string, Record<string, unknown>][];
}

export interface SendOutcome extends Delivery {
  message: StoredMessage;
  // True when the client id named a message already stored: nothing new happened.
  repeated: boolean;
}

function conversationFor(data: ChatData, sender: string, to: unknown): ConversationState {
  const target = (typeof to === 'object' && to !== null ? to : {}) as Record<string, unknown>;
  if (target.groupId !== undefined && target.groupId !== null) {
    const group = data.groups[String(target.groupId)];
    if (!group || !group.members.some((m) => m.profileId === sender && m.status === 'ACTIVE')) {
      throw chatProblem(403, 'forbidden', 'Not a member of this group');
    }
    return groupConversation(data, group.id);
  }
  const profileId = target.profileId === undefined || target.profileId === null ? '' : String(target.profileId);
  if (!/^\d{1,19}$/.test(profileId) || profileId === sender) throw chatProblem(400, 'invalid_recipient', 'No such recipient');
  if ((data.blocks[profileId] ?? []).includes(sender) || (data.blocks[sender] ?? []).includes(profileId)) {
    throw chatProblem(403, 'blocked', 'You cannot write to this profile');
  }
  return directConversation(data, sender, profileId);
}

function checkSlowMode(data: ChatData, conversation: ConversationState, sender: string, now: number): void {
  const group = conversation.groupId ? data.groups[conversation.groupId] : undefined;
  if (!group || group.slowModeSeconds <= 0) return;
  const role = group.members.find((m) => m.profileId === sender)?.role;
  if (role !== 'MEMBER') return;
  const last = group.lastSendAt[sender];
  const wait = last === undefined ? 0 : Math.ceil((last + group.slowModeSeconds * 1000 - now) / 1000);
  if (wait > 0) throw chatProblem(429, 'rate_limited', 'Slow mode is on', { reason: 'slow_mode', retryAfterSeconds: wait });
  group.lastSendAt[sender] = now;
}

/** Stores a message sent by `sender`; a repeated client id answers the stored message and delivers nothing. */
export function sendMessage(data: ChatData, sender: string, input: Record<string, unknown>, now: number): SendOutcome {
  const clientId = typeof input.clientId === 'string' && input.clientId !== '' ? input.clientId : null;
  if (clientId) {
    const stored = Object.values(data.messages).find((m) => m.senderId === sender && m.clientId === clientId);
    if (stored) return { message: stored, repeated: true, frames: [] };
  }
  const type = typeof input.type === 'string' ? input.type : '';
  if (!type) throw chatProblem(400, 'invalid_body', 'A message type is required');
  const body = typeof input.body === 'object' && input.body !== null && !Array.isArray(input.body) ? input.body as Record<string, unknown> : null;
  if (type === 'Text') {
    const text = typeof body?.text === 'string' ? body.text.trim() : '';
    if (text.length < 1 || text.length > 1000) throw chatProblem(400, 'invalid_body', 'A text of 1 to 1000 characters is required');
  }
  const conversation = conversationFor(data, sender, input.to);
  checkSlowMode(data, conversation, sender, now);
  const replyTo = typeof input.replyTo === 'string' && data.messages[input.replyTo]?.conversationId === conversation.id ? input.replyTo : null;
  const message: StoredMessage = {
    id: takeId(data, 'nextMessageId'), conversationId: conversation.id, senderId: sender, type, body, sentAt: now,
    editedAt: null, unsent: false, reactions: [], replyTo, clientId, hiddenFor: [],
  };
  data.messages[message.id] = message;
  conversation.hiddenFor = [];
  conversation.readAt[sender] = now;
  return { message, repeated: false, frames: announce(data, message) };
}

/** Logs a message event for everyone in its conversation; answers the frames to push. */
export function announce(data: ChatData, message: StoredMessage): [string, Record<string, unknown>][] {
  const conversation = data.conversations[message.conversationId];
  if (!conversation) return [];
  const record = messageRecord(data, message);
  return audience(data, conversation).map((profileId) => [profileId, logEvent(data, profileId, 'message', record)]);
}

export function displayName(data: ServiceData, profileId: string): string | null {
  const card = profiles(data).cards[profileId];
  return typeof card?.displayName === 'string' ? card.displayName : null;
}
