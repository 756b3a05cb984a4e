// Chat: the inbox, message history, sending and changing messages, reactions,
// read and typing state, the account's event log, groups, saved phrases,
// nicknames, automation rules and stickers; and the real-time channel's
// "message.send". What changes is logged for every member concerned and
// pushed to their open connections.

import { ProblemError, json, type Answer, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import type { WsHub } from '../ws.ts';
import { bearerProfile } from './auth-data.ts';
import {
  addGroup, announce, audience, canSee, chat, ChatProblem, directConversation, displayName, eventLog, frameOf,
  logEvent, messageRecord, sendMessage, type ChatData, type ConversationState, type GroupState, type StoredMessage,
} from './chat-data.ts';
import { profiles } from './profiles.ts';
import { cannedTranslation } from './translation.ts';

const PAGE = 100;
const EDIT_WINDOW_MS = 15 * 60_000;

function fail(error: ChatProblem): never {
  const { code, title, status: _status, ...extra } = error.body;
  throw new ProblemError(error.status, String(code), String(title), undefined, extra);
}

function guarded<T>(run: () => T): T {
  try {
    return run();
  } catch (error) {
    if (error instanceof ChatProblem) fail(error);
    throw error;
  }
}

export function pushFrames(ws: WsHub, frames: [string, Record<string, unknown>][]): void {
  for (const [profileId, frame] of frames) ws.sendTo(profileId, JSON.stringify(frame));
}

const DEMO_REPLY_MS = 2_000;
const DEMO_REPLIES = ['Sounds good!', 'Ha, I was just thinking the same.', 'Tell me more.', 'Nice! When works for you?'];

// In the demo the others answer a direct message, so a newcomer sees a chat come alive.
function demoReply(state: { data: ServiceData }, ws: WsHub, message: StoredMessage): void {
  if (state.data.demo !== true || message.conversationId.startsWith('group:')) return;
  const other = message.conversationId.split(':').find((id) => id !== message.senderId);
  if (!other) return;
  const timer = setTimeout(() => {
    const data = chat(state.data);
    const text = DEMO_REPLIES[Object.keys(data.messages).length % DEMO_REPLIES.length];
    try {
      pushFrames(ws, sendMessage(data, other, { to: { profileId: message.senderId }, type: 'Text', body: { text } }, Date.now()).frames);
    } catch {
      // The demo member may have blocked them meanwhile.
    }
  }, DEMO_REPLY_MS);
  timer.unref();
}

function conversationOf(ctx: RequestContext, id: string, self: string): ConversationState {
  const conversation = chat(ctx.state.data).conversations[id];
  if (!conversation || !canSee(chat(ctx.state.data), conversation, self)) {
    throw new ProblemError(404, 'conversation_not_found', 'No such conversation');
  }
  return conversation;
}

function messageOf(ctx: RequestContext, id: string, self: string): StoredMessage {
  const data = chat(ctx.state.data);
  const message = data.messages[id];
  const conversation = message ? data.conversations[message.conversationId] : undefined;
  if (!message || !conversation || !canSee(data, conversation, self) || message.hiddenFor.includes(self)) {
    throw new ProblemError(404, 'message_not_found', 'No such message');
  }
  return message;
}

function participant(data: ServiceData, profileId: string): Record<string, unknown> {
  const card = profiles(data).cards[profileId] ?? {};
  return {
    profileId,
    displayName: card.displayName ?? null,
    primaryMediaHash: card.primaryMediaHash ?? null,
    primaryExplicit: card.primaryExplicit === true,
    age: card.age ?? null,
    about: card.about ?? null,
    onlineUntil: card.onlineUntil ?? null,
    lastSeenAt: card.lastSeenAt ?? null,
    distanceMeters: card.distanceMeters ?? null,
  };
}

function visibleMessages(data: ChatData, conversationId: string, self: string): StoredMessage[] {
  return Object.values(data.messages)
    .filter((m) => m.conversationId === conversationId && !m.hiddenFor.includes(self))
    .sort((a, b) => a.sentAt - b.sentAt || (BigInt(a.id) < BigInt(b.id) ? -1 : 1));
}

function groupRecord(data: ServiceData, group: GroupState, self: string): Record<string, unknown> {
  const mine = group.members.find((m) => m.profileId === self);
  return {
    id: group.id,
    conversationId: `group:${group.id}`,
    name: group.name,
    updatedAt: group.updatedAt,
    myStatus: mine?.status ?? null,
    myRole: mine?.role ?? null,
    slowModeSeconds: group.slowModeSeconds,
    members: group.members.map((m) => ({
      ...m, displayName: displayName(data, m.profileId), primaryMediaHash: profiles(data).cards[m.profileId]?.primaryMediaHash ?? null, primaryExplicit: false,
    })),
  };
}

function conversationRecord(ctx: RequestContext, conversation: ConversationState, self: string): Record<string, unknown> {
  const data = chat(ctx.state.data);
  const thread = visibleMessages(data, conversation.id, self);
  const last = thread.at(-1);
  const readAt = conversation.readAt[self] ?? 0;
  const group = conversation.groupId ? data.groups[conversation.groupId] : undefined;
  const others = (group ? group.members.map((m) => m.profileId) : conversation.members).filter((id) => id !== self);
  const record: Record<string, unknown> = {
    id: conversation.id,
    type: group ? 'group' : 'direct',
    name: group ? group.name : displayName(ctx.state.data, others[0] ?? ''),
    participants: others.map((id) => participant(ctx.state.data, id)),
    lastActivityAt: last?.sentAt ?? group?.updatedAt ?? 0,
    unreadCount: thread.filter((m) => m.senderId !== self && m.sentAt > readAt && m.type !== 'GroupEvent').length,
    readAt: conversation.readAt[self] ?? null,
    lastMessage: last
      ? { messageId: last.id, senderId: last.senderId, type: last.type, text: last.unsent ? null : (last.body?.text ?? null), image: null,
        location: null, albumId: null, albumItemId: null, durationMs: null, groupEvent: null }
      : null,
    muted: conversation.muted.includes(self),
    pinned: conversation.pinned.includes(self),
    autoTranslate: (conversation.autoTranslate ?? []).includes(self),
    favorite: false,
    rightNow: null,
    hideReadReceipts: conversation.hideReadReceipts?.[self] ?? null,
  };
  if (group) {
    const mine = group.members.find((m) => m.profileId === self);
    record.group = { id: group.id, memberCount: group.members.filter((m) => m.status === 'ACTIVE').length, myRole: mine?.role ?? 'MEMBER',
      ...(mine?.status === 'INVITED' ? { invited: true } : {}) };
  }
  return record;
}

function inbox(ctx: RequestContext): Answer {
  const self = bearerProfile(ctx);
  const data = chat(ctx.state.data);
  const items = Object.values(data.conversations)
    .filter((c) => !c.hiddenFor.includes(self))
    .filter((c) => (c.groupId ? data.groups[c.groupId]?.members.some((m) => m.profileId === self && m.status === 'ACTIVE') : c.members.includes(self)))
    .filter((c) => visibleMessages(data, c.id, self).length > 0 || c.groupId)
    .map((c) => conversationRecord(ctx, c, self))
    .filter((c) => ctx.query.get('unread') !== 'true' || Number(c.unreadCount) > 0)
    .sort((a, b) => Number(b.pinned) - Number(a.pinned) || Number(b.lastActivityAt) - Number(a.lastActivityAt));
  return json(200, { items, total: items.length, nextCursor: null });
}

function history(ctx: RequestContext, id: string): Answer {
  const self = bearerProfile(ctx);
  const conversation = conversationOf(ctx, id, self);
  const data = chat(ctx.state.data);
  let thread = visibleMessages(data, id, self);
  const ids = ctx.query.get('ids');
  if (ids !== null) {
    const wanted = new Set(ids.split(',').filter(Boolean));
    return json(200, { items: thread.filter((m) => wanted.has(m.id)).map((m) => messageRecord(data, m)) });
  }
  const before = ctx.query.get('before');
  if (before) {
    const at = thread.findIndex((m) => m.id === before);
    if (at >= 0) thread = thread.slice(0, at);
  }
  const limit = Math.min(Math.max(Number(ctx.query.get('limit') ?? 20) || 20, 1), PAGE);
  const page = thread.slice(-limit);
  const peers = audience(data, conversation).filter((p) => p !== self);
  const peerRead = peers.length === 1 ? conversation.readAt[peers[0]] ?? null : null;
  return json(200, {
    items: page.map((m) => messageRecord(data, m)),
    readAt: peerRead,
    seenAt: peerRead,
    readBy: peers.filter((p) => conversation.readAt[p] !== undefined).map((p) => ({ profileId: p, readAt: conversation.readAt[p] })),
    hasMore: thread.length > page.length,
  });
}

function events(ctx: RequestContext): Answer {
  const self = bearerProfile(ctx);
  const log = eventLog(chat(ctx.state.data), self);
  const afterText = ctx.query.get('after');
  if (afterText === null || afterText === '') return json(200, { items: [], cursor: log.seq, hasMore: false, reset: false });
  const after = Number(afterText);
  if (!Number.isInteger(after) || after < 0) throw new ProblemError(400, 'invalid_cursor', 'The cursor is not a number');
  if (after < log.floor - 1 || after > log.seq) return json(200, { items: [], cursor: log.seq, hasMore: false, reset: true });
  const items = log.items.filter((e) => e.seq > after).slice(0, PAGE);
  const cursor = items.at(-1)?.seq ?? after;
  return json(200, { items: items.map(frameOf), cursor, hasMore: cursor < log.seq, reset: false });
}

function changeMessage(ctx: RequestContext, message: StoredMessage): Answer {
  pushFrames(ctx.ws, announce(chat(ctx.state.data), message));
  return json(200, messageRecord(chat(ctx.state.data), message));
}

function groupOf(ctx: RequestContext, id: string, self: string, roles: string[] = ['OWNER', 'ADMIN', 'MEMBER']): GroupState {
  const group = chat(ctx.state.data).groups[id];
  const mine = group?.members.find((m) => m.profileId === self);
  if (!group || !mine) throw new ProblemError(404, 'group_not_found', 'No such group');
  if (!roles.includes(mine.role)) throw new ProblemError(403, 'forbidden', 'Not allowed in this group');
  return group;
}

/** Tells every member (and those just removed) the group changed. */
function groupChanged(ctx: RequestContext, group: GroupState, extra: string[] = []): Answer {
  group.updatedAt = Date.now();
  const data = chat(ctx.state.data);
  const everyone = new Set([...group.members.map((m) => m.profileId), ...extra]);
  for (const profileId of everyone) {
    const still = group.members.some((m) => m.profileId === profileId);
    const frame = still
      ? logEvent(data, profileId, 'group.updated', { group: groupRecord(ctx.state.data, group, profileId) })
      : logEvent(data, profileId, 'group.removed', { groupId: group.id, conversationId: `group:${group.id}`, reason: 'removed' });
    ctx.ws.sendTo(profileId, JSON.stringify(frame));
  }
  return json(200, groupRecord(ctx.state.data, group, bearerProfile(ctx)));
}

function invite(ctx: RequestContext, group: GroupState, by: string, ids: unknown): void {
  const data = chat(ctx.state.data);
  for (const raw of Array.isArray(ids) ? ids : []) {
    const profileId = String(raw);
    if (!/^\d{1,19}$/.test(profileId) || group.members.some((m) => m.profileId === profileId)) continue;
    if (!profiles(ctx.state.data).cards[profileId]) continue;
    group.members.push({ profileId, status: 'INVITED', role: 'MEMBER', invitedBy: by, invitedAt: Date.now() });
    ctx.ws.sendTo(profileId, JSON.stringify(logEvent(data, profileId, 'group.invited', { group: groupRecord(ctx.state.data, group, profileId) })));
  }
}

export function register(router: Router): void {
  router.on('GET', '/api/v1/conversations', inbox);

  router.on('PATCH', '/api/v1/conversations/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const conversation = conversationOf(ctx, id, self);
    const patch = ctx.json<Record<string, unknown>>() ?? {};
    const toggle = (list: string[], on: unknown) => (on === true ? [...new Set([...list, self])] : list.filter((p) => p !== self));
    if ('pinned' in patch) conversation.pinned = toggle(conversation.pinned, patch.pinned);
    if ('muted' in patch) conversation.muted = toggle(conversation.muted, patch.muted);
    if ('autoTranslate' in patch) conversation.autoTranslate = toggle(conversation.autoTranslate ?? [], patch.autoTranslate);
    if ('hideReadReceipts' in patch) {
      const { [self]: _old, ...others } = conversation.hideReadReceipts ?? {};
      conversation.hideReadReceipts = typeof patch.hideReadReceipts === 'boolean' ? { ...others, [self]: patch.hideReadReceipts } : others;
    }
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/conversations/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const conversation = conversationOf(ctx, id, self);
    conversation.hiddenFor = [...new Set([...conversation.hiddenFor, self])];
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/conversations/:id/read', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const conversation = conversationOf(ctx, id, self);
    const { messageId, receipt } = ctx.json<{ messageId?: string; receipt?: boolean }>() ?? {};
    const data = chat(ctx.state.data);
    const message = typeof messageId === 'string' ? data.messages[messageId] : undefined;
    const at = message?.conversationId === id ? message.sentAt : Date.now();
    conversation.readAt[self] = Math.max(conversation.readAt[self] ?? 0, at);
    const payload = { conversationId: id, readAt: conversation.readAt[self], seenAt: conversation.readAt[self], profileId: self };
    for (const profileId of audience(data, conversation)) {
      if (profileId !== self && receipt === false) continue;
      ctx.ws.sendTo(profileId, JSON.stringify(logEvent(data, profileId, 'conversation.read', payload)));
    }
    return { status: 204 };
  });

  // Typing is not kept: pushed live to the others only.
  router.on('PUT', '/api/v1/conversations/:id/typing', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const conversation = conversationOf(ctx, id, self);
    const { typing } = ctx.json<{ typing?: boolean }>() ?? {};
    for (const profileId of audience(chat(ctx.state.data), conversation)) {
      if (profileId === self) continue;
      ctx.ws.sendTo(profileId, JSON.stringify({ type: 'conversation.typing', data: { conversationId: id, profileId: self, typing: typing === true } }));
    }
    return { status: 204 };
  });

  router.on('GET', '/api/v1/conversations/:id/media', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    conversationOf(ctx, id, self);
    const direction = ctx.query.get('direction');
    const items = visibleMessages(chat(ctx.state.data), id, self)
      .filter((m) => !m.unsent && (m.type === 'Image' || m.type === 'Video') && typeof m.body?.url === 'string')
      .filter((m) => (direction === 'sent' ? m.senderId === self : direction === 'received' ? m.senderId !== self : true))
      .map((m) => ({ mediaId: m.body?.mediaId ?? m.id, type: m.type === 'Image' ? 'image' : 'video', url: m.body?.url, messageId: m.id, hash: m.body?.imageHash }));
    return json(200, { items });
  });

  router.on('GET', '/api/v1/conversations/:id/messages', (ctx, { id }) => history(ctx, id));

  router.on('GET', '/api/v1/messages/:id', (ctx, { id }) => json(200, messageRecord(chat(ctx.state.data), messageOf(ctx, id, bearerProfile(ctx)))));

  router.on('POST', '/api/v1/messages', (ctx) => {
    const self = bearerProfile(ctx);
    const outcome = guarded(() => sendMessage(chat(ctx.state.data), self, ctx.json<Record<string, unknown>>() ?? {}, Date.now()));
    pushFrames(ctx.ws, outcome.frames);
    if (!outcome.repeated) demoReply(ctx.state, ctx.ws, outcome.message);
    return json(outcome.repeated ? 200 : 201, messageRecord(chat(ctx.state.data), outcome.message));
  });

  router.on('PATCH', '/api/v1/messages/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const message = messageOf(ctx, id, self);
    const { text } = ctx.json<{ text?: unknown }>() ?? {};
    if (message.senderId !== self || message.unsent || message.type !== 'Text' || Date.now() - message.sentAt > EDIT_WINDOW_MS) {
      throw new ProblemError(403, 'action_not_allowed', 'This message can no longer be edited');
    }
    const trimmed = typeof text === 'string' ? text.trim() : '';
    if (trimmed.length < 1 || trimmed.length > 1000) throw new ProblemError(400, 'invalid_body', 'A text of 1 to 1000 characters is required');
    message.body = { ...message.body, text: trimmed };
    message.editedAt = Date.now();
    return changeMessage(ctx, message);
  });

  router.on('DELETE', '/api/v1/messages/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const message = messageOf(ctx, id, self);
    const scope = ctx.query.get('for');
    if (scope === 'everyone') {
      if (message.senderId !== self) throw new ProblemError(403, 'forbidden', 'Only the sender can unsend');
      message.unsent = true;
      message.body = null;
      changeMessage(ctx, message);
    } else if (scope === 'me') {
      message.hiddenFor.push(self);
      ctx.ws.sendTo(self, JSON.stringify(logEvent(chat(ctx.state.data), self, 'message.deleted', { messageId: id })));
    } else {
      throw new ProblemError(400, 'invalid_query', 'for must be "everyone" or "me"');
    }
    return { status: 204 };
  });

  // The service's own translation: the fake's canned phrases, else the text marked with the language.
  router.on('POST', '/api/v1/messages/:id/translation', (ctx, { id }) => {
    const message = messageOf(ctx, id, bearerProfile(ctx));
    const { language } = ctx.json<{ language?: string }>() ?? {};
    if (typeof language !== 'string' || !language) throw new ProblemError(400, 'invalid_language', 'A target language is needed');
    const text = typeof message.body?.text === 'string' ? message.body.text : '';
    return json(200, { text: cannedTranslation(text, language).translatedText });
  });

  router.on('PUT', '/api/v1/messages/:id/reaction', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const message = messageOf(ctx, id, self);
    const { type } = ctx.json<{ type?: unknown }>() ?? {};
    if (type !== 1) throw new ProblemError(400, 'invalid_body', 'Reaction type 1 is the only one');
    if (!message.reactions.some((r) => r.profileId === self)) {
      message.reactions.push({ profileId: self, type: 1 });
      changeMessage(ctx, message);
    }
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/events', events);

  router.on('POST', '/api/v1/me/events/:id/ack', (ctx, { id }) => {
    const log = eventLog(chat(ctx.state.data), bearerProfile(ctx));
    if (!log.acks.includes(id)) log.acks.push(id);
    return { status: 204 };
  });

  router.on('POST', '/api/v1/groups', (ctx) => {
    const self = bearerProfile(ctx);
    const { name, profileIds } = ctx.json<{ name?: unknown; profileIds?: unknown }>() ?? {};
    const trimmed = typeof name === 'string' ? name.trim() : '';
    if (!trimmed || trimmed.length > 64) throw new ProblemError(400, 'invalid_body', 'A name of 1 to 64 characters is required');
    const group = addGroup(chat(ctx.state.data), trimmed, [{ profileId: self, role: 'OWNER' }], Date.now());
    invite(ctx, group, self, profileIds);
    return json(201, groupRecord(ctx.state.data, group, self));
  });

  router.on('GET', '/api/v1/groups/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    return json(200, groupRecord(ctx.state.data, groupOf(ctx, id, self), self));
  });

  router.on('GET', '/api/v1/me/group-invites', (ctx) => {
    const self = bearerProfile(ctx);
    const items = Object.values(chat(ctx.state.data).groups)
      .filter((g) => g.members.some((m) => m.profileId === self && m.status === 'INVITED'))
      .map((g) => groupRecord(ctx.state.data, g, self));
    return json(200, { items });
  });

  router.on('PATCH', '/api/v1/groups/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const group = groupOf(ctx, id, self, ['OWNER', 'ADMIN']);
    const patch = ctx.json<{ name?: unknown; slowModeSeconds?: unknown }>() ?? {};
    if (patch.name !== undefined) {
      const name = typeof patch.name === 'string' ? patch.name.trim() : '';
      if (!name || name.length > 64) throw new ProblemError(400, 'invalid_body', 'A name of 1 to 64 characters is required');
      group.name = name;
    }
    if (patch.slowModeSeconds !== undefined) {
      if (![0, 10, 30, 60, 300, 900, 3600].includes(Number(patch.slowModeSeconds))) throw new ProblemError(400, 'invalid_body', 'Unknown slow mode');
      group.slowModeSeconds = Number(patch.slowModeSeconds);
    }
    return groupChanged(ctx, group);
  });

  router.on('POST', '/api/v1/groups/:id/members', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const group = groupOf(ctx, id, self, ['OWNER', 'ADMIN']);
    invite(ctx, group, self, (ctx.json<{ profileIds?: unknown }>() ?? {}).profileIds);
    return groupChanged(ctx, group);
  });

  router.on('PATCH', '/api/v1/groups/:id/members/:profileId', (ctx, { id, profileId }) => {
    const self = bearerProfile(ctx);
    const group = groupOf(ctx, id, self, ['OWNER', 'ADMIN']);
    const { role } = ctx.json<{ role?: unknown }>() ?? {};
    const target = group.members.find((m) => m.profileId === profileId);
    if (!target || !['ADMIN', 'MEMBER', 'OWNER'].includes(String(role))) throw new ProblemError(400, 'invalid_body', 'Unknown member or role');
    if (role === 'OWNER') {
      const mine = group.members.find((m) => m.profileId === self)!;
      if (mine.role !== 'OWNER') throw new ProblemError(403, 'forbidden', 'Only the owner hands over ownership');
      mine.role = 'ADMIN';
    }
    target.role = role as GroupState['members'][number]['role'];
    return groupChanged(ctx, group);
  });

  router.on('DELETE', '/api/v1/groups/:id/members/:profileId', (ctx, { id, profileId }) => {
    const self = bearerProfile(ctx);
    const group = groupOf(ctx, id, self, profileId === self ? undefined : ['OWNER', 'ADMIN']);
    const target = group.members.find((m) => m.profileId === profileId);
    if (!target) throw new ProblemError(404, 'member_not_found', 'Not a member');
    group.members = group.members.filter((m) => m.profileId !== profileId);
    const reason = profileId !== self ? 'removed' : target.status === 'INVITED' ? 'declined' : 'left';
    const data = chat(ctx.state.data);
    ctx.ws.sendTo(profileId, JSON.stringify(logEvent(data, profileId, 'group.removed', { groupId: id, conversationId: `group:${id}`, reason })));
    groupChanged(ctx, group);
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/groups/:id/membership', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const group = groupOf(ctx, id, self);
    const mine = group.members.find((m) => m.profileId === self)!;
    mine.status = 'ACTIVE';
    return groupChanged(ctx, group);
  });

  router.on('GET', '/api/v1/me/phrases', (ctx) => json(200, { items: chat(ctx.state.data).phrases[bearerProfile(ctx)] ?? [] }));

  router.on('POST', '/api/v1/me/phrases', (ctx) => {
    const self = bearerProfile(ctx);
    const { text } = ctx.json<{ text?: unknown }>() ?? {};
    if (typeof text !== 'string' || !text.trim()) throw new ProblemError(400, 'invalid_body', 'A text is required');
    const list = (chat(ctx.state.data).phrases[self] ??= []);
    const phrase = { id: String(list.length + 1 + Number(list.at(-1)?.id ?? 0)), text: text.trim(), uses: 0, createdAt: Date.now() };
    list.push(phrase);
    return json(201, phrase);
  });

  router.on('DELETE', '/api/v1/me/phrases/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = chat(ctx.state.data);
    data.phrases[self] = (data.phrases[self] ?? []).filter((p) => p.id !== id);
    return { status: 204 };
  });

  router.on('POST', '/api/v1/me/phrases/:id/uses', (ctx, { id }) => {
    const phrase = (chat(ctx.state.data).phrases[bearerProfile(ctx)] ?? []).find((p) => p.id === id);
    if (!phrase) throw new ProblemError(404, 'phrase_not_found', 'No such phrase');
    phrase.uses += 1;
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/nicknames', (ctx) => json(200, { items: chat(ctx.state.data).nicknames[bearerProfile(ctx)] ?? [] }));

  router.on('PUT', '/api/v1/profiles/:id/nickname', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const { nickname } = ctx.json<{ nickname?: unknown }>() ?? {};
    if (typeof nickname !== 'string' || !nickname.trim()) throw new ProblemError(400, 'invalid_body', 'A nickname is required');
    const data = chat(ctx.state.data);
    data.nicknames[self] = [...(data.nicknames[self] ?? []).filter((n) => n.profileId !== id), { profileId: id, nickname, updatedAt: Date.now() }];
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/profiles/:id/nickname', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = chat(ctx.state.data);
    data.nicknames[self] = (data.nicknames[self] ?? []).filter((n) => n.profileId !== id);
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/automation', (ctx) => json(200, chat(ctx.state.data).automation[bearerProfile(ctx)] ?? { rules: [], forbiddenWords: [] }));

  router.on('PATCH', '/api/v1/me/automation', (ctx) => {
    const self = bearerProfile(ctx);
    const { rules, forbiddenWords } = ctx.json<{ rules?: unknown; forbiddenWords?: unknown }>() ?? {};
    const data = chat(ctx.state.data);
    const current = data.automation[self] ?? { rules: [], forbiddenWords: [] };
    data.automation[self] = {
      rules: Array.isArray(rules) ? rules : current.rules,
      forbiddenWords: Array.isArray(forbiddenWords) ? forbiddenWords.map(String) : current.forbiddenWords,
    };
    return json(200, data.automation[self]);
  });

  router.on('GET', '/api/v1/stickers', (ctx) => {
    bearerProfile(ctx);
    return json(200, { packs: [] });
  });

  router.on('GET', '/api/v1/me/blocks', (ctx) => {
    const self = bearerProfile(ctx);
    const cards = profiles(ctx.state.data).cards;
    const items = (chat(ctx.state.data).blocks[self] ?? []).map((profileId) => ({
      profileId, displayName: cards[profileId]?.displayName ?? null, primaryMediaHash: cards[profileId]?.primaryMediaHash ?? null,
    }));
    return json(200, { items });
  });

  router.on('GET', '/api/v1/me/blocked-by', (ctx) => {
    const self = bearerProfile(ctx);
    const items = Object.entries(chat(ctx.state.data).blocks).filter(([, list]) => list.includes(self)).map(([profileId]) => ({ profileId }));
    return json(200, { items });
  });
}

/** The real-time channel's commands from a signed-in connection. */
export function onChannelFrame(state: { data: ServiceData }, ws: WsHub, profileId: string, text: string, reply: (frame: unknown) => void): void {
  let frame: { type?: unknown; ref?: unknown; data?: unknown };
  try {
    frame = JSON.parse(text);
  } catch {
    return;
  }
  if (frame.type !== 'message.send') return;
  const data = chat(state.data);
  const ref = typeof frame.ref === 'string' ? frame.ref : undefined;
  if (data.sendProblem) {
    reply({ type: 'message.send.result', ref, status: data.sendProblem.status, data: data.sendProblem.body });
    return;
  }
  let outcome;
  try {
    outcome = sendMessage(data, profileId, (frame.data ?? {}) as Record<string, unknown>, Date.now());
  } catch (error) {
    if (!(error instanceof ChatProblem)) throw error;
    reply({ type: 'message.send.result', ref, status: error.status, data: error.body });
    return;
  }
  const mode = data.sendMode;
  // The sender's own copy of the event is the echo; "ref" and "never" keep it in the log only.
  const echo = mode === 'event' || mode === 'both';
  pushFrames(ws, outcome.frames.filter(([to]) => to !== profileId || echo));
  if (!outcome.repeated) demoReply(state, ws, outcome.message);
  if (mode === 'ref' || mode === 'both') reply({ type: 'message.send.result', ref, status: 201, data: messageRecord(data, outcome.message) });
}

/** Control actions under /_control/chat/: answers the reply body, or undefined for an unknown action. */
export function chatControl(state: { data: ServiceData }, ws: WsHub, action: string, body: Record<string, unknown>): unknown {
  const data = chat(state.data);
  switch (action) {
    // {mode: "event" | "ref" | "both" | "never"}, or {problem: {status, body}} (null clears it)
    case 'POST chat/send-mode':
      if (body.mode !== undefined) {
        if (!['event', 'ref', 'both', 'never'].includes(String(body.mode))) throw new Error(`unknown send mode ${String(body.mode)}`);
        data.sendMode = body.mode as ChatData['sendMode'];
      }
      if (body.problem !== undefined) data.sendProblem = body.problem as ChatData['sendProblem'];
      return { mode: data.sendMode, problem: data.sendProblem };
    // A message from another member: {from, to, text} or {from, groupId, text}; stored, logged, pushed.
    // With `live: false` it is logged but not pushed, which leaves a hole for the recipients.
    case 'POST chat/deliver': {
      const from = String(body.from ?? '');
      const to = body.groupId !== undefined ? { groupId: String(body.groupId) } : { profileId: String(body.to ?? '') };
      const outcome = sendMessage(data, from, { to, type: body.type ?? 'Text', body: body.body ?? { text: body.text }, clientId: body.clientId },
        Number(body.sentAt ?? Date.now()));
      if (body.live !== false) pushFrames(ws, outcome.frames);
      return { message: messageRecord(data, outcome.message), seqs: Object.fromEntries(outcome.frames.map(([p, f]) => [p, f.seq])) };
    }
    // Any event for one account, with the next seq: {profileId, type, data, live}.
    case 'POST chat/event': {
      const profileId = String(body.profileId ?? '');
      const frame = logEvent(data, profileId, String(body.type ?? ''), body.data ?? {});
      if (body.live !== false) ws.sendTo(profileId, JSON.stringify(frame));
      return { frame };
    }
    // Forgets the log of an account below `floor`: asking from further back answers reset.
    case 'POST chat/floor': {
      const log = eventLog(data, String(body.profileId ?? ''));
      log.floor = Number(body.floor ?? log.seq + 1);
      log.items = log.items.filter((e) => e.seq >= log.floor);
      return { floor: log.floor, seq: log.seq };
    }
    // A direct conversation with history: {members: [a, b], messages: [{from, text, sentAt}]};
    // a message with a `type` and `body` is sent as that kind (an "Album" share, say).
    case 'POST chat/conversation': {
      const [a, b] = (body.members as unknown[] ?? []).map(String);
      const conversation = directConversation(data, a, b);
      for (const m of (body.messages as Record<string, unknown>[] | undefined) ?? []) {
        const kind = typeof m.type === 'string' ? { type: m.type, body: m.body ?? null } : { type: 'Text', body: { text: m.text } };
        sendMessage(data, String(m.from), { to: { profileId: String(m.from) === a ? b : a }, ...kind }, Number(m.sentAt ?? Date.now()));
      }
      return { id: conversation.id };
    }
    case 'GET chat/state':
      return data;
    default:
      return undefined;
  }
}
