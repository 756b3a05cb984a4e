import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, test } from 'node:test';
import { WebSocket } from 'ws';
import { SERVICE_ROUTES } from '../../frontend/src/api/routes.ts';
import { SERVICE_ROUTE_TABLE } from './fixtures/service-routes.ts';
import { startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

const ME = '101';
// Other profiles get 19-digit ids, past what a double holds exactly.
const ALEX = '9007199254740993101';

function seedProfiles(): void {
  service.control.seed({
    profiles: { own: {}, cards: { [ME]: { displayName: 'Me' }, [ALEX]: { displayName: 'Alex' }, '102': { displayName: 'Robin' } } },
  });
}

async function rest(method: string, path: string, profileId: string, body?: unknown) {
  const { accessToken } = service.session(profileId);
  const outcome = await call(`${service.origin}/api/v1${path}`, {
    caFile: service.caFile, method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: { authorization: `Bearer ${accessToken}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
  });
  const text = outcome.body?.toString('utf8') ?? '';
  return { status: outcome.status ?? 0, body: text ? JSON.parse(text) : undefined };
}

async function control(action: string, body: unknown = {}) {
  const outcome = await call(`${service.origin}/_control/${action}`, { caFile: service.caFile, method: 'POST', body: JSON.stringify(body) });
  return JSON.parse(outcome.body!.toString('utf8'));
}

// A signed-in channel that collects the frames it receives.
async function channel(profileId: string) {
  const { accessToken } = service.session(profileId);
  const socket = new WebSocket(service.wsUrl, { ca: readFileSync(service.caFile), headers: { authorization: `Bearer ${accessToken}` } });
  const frames: Record<string, unknown>[] = [];
  const waiters: (() => void)[] = [];
  socket.on('message', (data) => {
    frames.push(JSON.parse(data.toString()));
    for (const w of waiters.splice(0)) w();
  });
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  const next = async (match: (f: Record<string, unknown>) => boolean) => {
    for (;;) {
      const found = frames.find(match);
      if (found) return found;
      await new Promise<void>((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no matching frame among ${JSON.stringify(frames)}`)), 3000);
        waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  };
  return { socket, frames, next, close: () => socket.close() };
}

describe('route table', () => {
  const sample = (template: string) => `/api/v1${template.replace(/\{[^}]+\}/g, '12')}`;

  test('every route of the service interface is served', () => {
    const missing = SERVICE_ROUTE_TABLE
      .filter(([method, path]) => !service.router.serves(method, sample(path)) && !service.streams.serves(method, sample(path)))
      .map(([method, path]) => `${method} ${path}`);
    assert.deepEqual(missing, []);
  });

  test('the page calls no route outside the service interface', () => {
    const known = new Set(SERVICE_ROUTE_TABLE.map(([method, path]) => `${method} ${path}`));
    const unknown = Object.entries(SERVICE_ROUTES).filter(([, route]) => !known.has(route)).map(([name, route]) => `${name}: ${route}`);
    assert.deepEqual(unknown, []);
  });
});

describe('messages', () => {
  test('a repeated client id answers the stored message; the recipient gets one logged event with an id', async () => {
    seedProfiles();
    const alex = await channel(ALEX);
    const send = { to: { profileId: ALEX }, type: 'Text', body: { text: 'Hi there' }, replyTo: null, clientId: 'local-0001-abcd' };
    const first = await rest('POST', '/messages', ME, send);
    const again = await rest('POST', '/messages', ME, send);
    assert.equal(first.status, 201);
    assert.equal(again.status, 200);
    assert.equal(again.body.id, first.body.id);
    assert.equal(first.body.conversationId, `101:${ALEX}`);
    assert.match(first.body.id, /^\d{19}$/);
    const pushed = await alex.next((f) => f.type === 'message');
    assert.equal(typeof pushed.id, 'string');
    assert.equal(pushed.seq, 1);
    const history = await rest('GET', `/conversations/${encodeURIComponent(`101:${ALEX}`)}/messages?limit=20`, ALEX);
    assert.deepEqual(history.body.items.map((m: { id: string }) => m.id), [first.body.id]);
    alex.close();
  });

  test('texts outside 1 to 1000 characters, and writing to oneself, are refused', async () => {
    seedProfiles();
    for (const [to, text] of [[ALEX, '   '], [ALEX, 'x'.repeat(1001)], [ME, 'hello']]) {
      const answer = await rest('POST', '/messages', ME, { to: { profileId: to }, type: 'Text', body: { text } });
      assert.equal(answer.status, 400, `${to} ${text.length}`);
    }
  });

  test('edit, unsend and reactions change the stored message and reach the other member', async () => {
    seedProfiles();
    const sent = (await rest('POST', '/messages', ME, { to: { profileId: ALEX }, type: 'Text', body: { text: 'first' } })).body;
    assert.equal((await rest('PATCH', `/messages/${sent.id}`, ME, { text: 'second' })).body.body.text, 'second');
    assert.equal((await rest('PATCH', `/messages/${sent.id}`, ALEX, { text: 'theirs' })).status, 403);
    assert.equal((await rest('PUT', `/messages/${sent.id}/reaction`, ALEX, { type: 1 })).status, 204);
    assert.equal((await rest('DELETE', `/messages/${sent.id}?for=everyone`, ME)).status, 204);
    const stored = (await rest('GET', `/messages/${sent.id}`, ALEX)).body;
    assert.equal(stored.unsent, true);
    assert.equal(stored.body, null);
    assert.deepEqual(stored.reactions, [{ profileId: ALEX, type: 1 }]);
    assert.equal((await rest('DELETE', `/messages/${sent.id}?for=me`, ALEX)).status, 204);
    assert.equal((await rest('GET', `/messages/${sent.id}`, ALEX)).status, 404);
  });

  test("a chat's read-receipt setting is the member's own, and null follows the account again", async () => {
    seedProfiles();
    const sent = (await rest('POST', '/messages', ME, { to: { profileId: ALEX }, type: 'Text', body: { text: 'hi' } })).body;
    const setting = async (profileId: string) =>
      (await rest('GET', '/conversations', profileId)).body.items.find((c: { id: string }) => c.id === sent.conversationId).hideReadReceipts;
    assert.equal((await rest('PATCH', `/conversations/${sent.conversationId}`, ME, { hideReadReceipts: true })).status, 204);
    assert.equal(await setting(ME), true);
    assert.equal(await setting(ALEX), null);
    await rest('PATCH', `/conversations/${sent.conversationId}`, ME, { hideReadReceipts: null });
    assert.equal(await setting(ME), null);
  });
});

describe('the real-time channel', () => {
  test('"message.send" answers by event, by ref, both, or never, and stores one message', async () => {
    seedProfiles();
    const me = await channel(ME);
    const cases = [['event', true, false], ['ref', false, true], ['both', true, true], ['never', false, false]] as const;
    for (const [mode, event, ref] of cases) {
      await control('chat/send-mode', { mode });
      me.frames.length = 0;
      const frameRef = `${Date.now()}-${mode}`;
      me.socket.send(JSON.stringify({ type: 'message.send', ref: frameRef, data: { to: { profileId: ALEX }, type: 'Text', body: { text: mode }, clientId: `client-${mode}` } }));
      // A REST call after the frame: once it answers, the frame was handled.
      await rest('GET', '/me/events', ME);
      await new Promise((resolve) => setTimeout(resolve, 50));
      assert.equal(me.frames.some((f) => f.type === 'message'), event, `${mode} event`);
      const answer = me.frames.find((f) => f.ref === frameRef);
      assert.equal(Boolean(answer), ref, `${mode} ref`);
      if (answer) assert.equal(answer.status, 201);
    }
    // The lost send comes again over REST with the same client id: still one message.
    const retry = await rest('POST', '/messages', ME, { to: { profileId: ALEX }, type: 'Text', body: { text: 'never' }, clientId: 'client-never' });
    assert.equal(retry.status, 200);
    const thread = await rest('GET', `/conversations/${encodeURIComponent(`101:${ALEX}`)}/messages?limit=100`, ME);
    assert.deepEqual(thread.body.items.map((m: { body: { text: string } }) => m.body.text), ['event', 'ref', 'both', 'never']);
    me.close();
  });

  test('a problem answers the ref with its members, and group slow mode limits members', async () => {
    seedProfiles();
    const me = await channel(ME);
    await control('chat/send-mode', { problem: { status: 403, body: { code: 'profile_photo_required', reason: 'face', title: 'Photo required' } } });
    me.socket.send(JSON.stringify({ type: 'message.send', ref: 'r-1', data: { to: { profileId: ALEX }, type: 'Text', body: { text: 'x' } } }));
    const answer = await me.next((f) => f.ref === 'r-1');
    assert.deepEqual([answer.status, (answer.data as { reason: string }).reason], [403, 'face']);
    await control('chat/send-mode', { problem: null });

    const group = (await rest('POST', '/groups', ALEX, { name: 'Climbers', profileIds: [ME] })).body;
    assert.equal((await me.next((f) => f.type === 'group.invited')).id !== undefined, true);
    await rest('PUT', `/groups/${group.id}/membership`, ME);
    await rest('PATCH', `/groups/${group.id}`, ALEX, { slowModeSeconds: 30 });
    const write = () => rest('POST', '/messages', ME, { to: { groupId: group.id }, type: 'Text', body: { text: 'hey' } });
    assert.equal((await write()).status, 201);
    const limited = await write();
    assert.equal(limited.status, 429);
    assert.equal(limited.body.code, 'rate_limited');
    assert.equal(limited.body.reason, 'slow_mode');
    assert.ok(limited.body.retryAfterSeconds >= 29 && limited.body.retryAfterSeconds <= 30);
    me.close();
  });
});

describe('event log', () => {
  test('pages from a cursor, answers the end without one, resets below the floor, records acks', async () => {
    seedProfiles();
    const me = await channel(ME);
    for (let i = 1; i <= 3; i++) await control('chat/deliver', { from: ALEX, to: ME, text: `m${i}`, live: i !== 2 });
    await me.next((f) => f.seq === 3);
    assert.deepEqual(me.frames.filter((f) => f.type === 'message').map((f) => f.seq), [1, 3], 'the second is only in the log');

    assert.deepEqual((await rest('GET', '/me/events', ME)).body, { items: [], cursor: 3, hasMore: false, reset: false });
    const page = (await rest('GET', '/me/events?after=1', ME)).body;
    assert.deepEqual(page.items.map((e: { seq: number }) => e.seq), [2, 3]);
    assert.equal(page.items[0].data.body.text, 'm2');
    assert.equal(page.cursor, 3);

    await control('chat/floor', { profileId: ME, floor: 3 });
    assert.equal((await rest('GET', '/me/events?after=0', ME)).body.reset, true);
    assert.equal((await rest('GET', '/me/events?after=2', ME)).body.reset, false);

    const id = String(page.items[0].id);
    assert.equal((await rest('POST', `/me/events/${id}/ack`, ME)).status, 204);
    const state = await (await call(`${service.origin}/_control/state`, { caFile: service.caFile })).body!.toString();
    assert.deepEqual(JSON.parse(state).chat.logs[ME].acks, [id]);
    me.close();
  });
});

describe('inbox', () => {
  test('lists the member\'s conversations newest first with the other participant and unread count', async () => {
    seedProfiles();
    await control('chat/conversation', { members: [ME, ALEX], messages: [{ from: ALEX, text: 'Hey!', sentAt: 1000 }, { from: ME, text: 'Hi', sentAt: 2000 }, { from: ALEX, text: 'How are you?', sentAt: 3000 }] });
    await control('chat/conversation', { members: [ME, '102'], messages: [{ from: '102', text: 'Coffee?', sentAt: 5000 }] });
    const inbox = (await rest('GET', '/conversations', ME)).body;
    assert.deepEqual(inbox.items.map((c: { id: string }) => c.id), ['101:102', `101:${ALEX}`]);
    const alex = inbox.items[1];
    assert.equal(alex.participants[0].profileId, ALEX);
    assert.equal(alex.name, 'Alex');
    assert.equal(alex.unreadCount, 1);
    assert.equal(alex.lastMessage.text, 'How are you?');
    const last = alex.lastMessage.messageId;
    await rest('PUT', `/conversations/${encodeURIComponent(alex.id)}/read`, ME, { messageId: last, receipt: true });
    assert.equal((await rest('GET', '/conversations', ME)).body.items[1].unreadCount, 0);
    assert.equal((await rest('GET', '/conversations', '102')).body.items.length, 1);
  });
});
