import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { inflateSync } from 'node:zlib';
import { DEMO_MEMBER, DEMO_NEIGHBOURS } from './demo.ts';
import { startFakeService, type FakeService } from './index.ts';
import { DEFAULT_PUSH } from './routes/member.ts';
import { call } from './test-client.ts';

let demo: FakeService;
let plain: FakeService;
before(async () => {
  [demo, plain] = await Promise.all([startFakeService({ demo: true }), startFakeService()]);
});
after(async () => {
  await Promise.all([demo.close(), plain.close()]);
});

async function get(service: FakeService, path: string, token?: string) {
  const outcome = await call(`${service.origin}${path}`, {
    caFile: service.caFile,
    headers: token ? { authorization: `Bearer ${token}` } : {},
  });
  return { status: outcome.status, type: outcome.headers?.[outcome.headers.findIndex((h) => h.toLowerCase() === 'content-type') + 1], body: outcome.body! };
}

describe('demo mode', () => {
  test('the demo member signs in with the printed e-mail and password and has a finished profile', async () => {
    const login = await call(`${demo.origin}/api/v1/auth/login`, {
      caFile: demo.caFile,
      method: 'POST',
      headers: { 'content-type': 'application/json', requirerealdeviceinfo: 'true' },
      body: JSON.stringify({ email: DEMO_MEMBER.email, password: DEMO_MEMBER.password }),
    });
    assert.equal(login.status, 200, login.body?.toString());
    const session = JSON.parse(login.body!.toString());
    assert.equal(session.profileId, DEMO_MEMBER.profileId);

    const own = await get(demo, '/api/v1/me/profile', session.accessToken);
    assert.equal(own.status, 200);
    const profile = JSON.parse(own.body.toString());
    assert.equal(profile.displayName, 'Sam');
    // Finished: the first-run profile setup does not stand in the demo's way.
    assert.equal(profile.setupDone, true);
  });

  test('others nearby come nearest first, without the member, each with a picture the media host serves as PNG', async () => {
    const { accessToken } = demo.session(DEMO_MEMBER.profileId);
    const nearby = JSON.parse((await get(demo, '/api/v1/profiles/nearby', accessToken)).body.toString());
    const distances = nearby.items.map((c: { distanceMeters: number }) => c.distanceMeters);
    assert.ok(nearby.items.length >= 5);
    assert.deepEqual(distances, [...distances].sort((a, b) => a - b));
    assert.ok(!nearby.items.some((c: { profileId: string }) => c.profileId === DEMO_MEMBER.profileId));
    assert.equal(nearby.self.profileId, DEMO_MEMBER.profileId);

    const first = nearby.items[0];
    const detail = JSON.parse((await get(demo, `/api/v1/profiles/${first.profileId}`, accessToken)).body.toString());
    assert.equal(detail.displayName, first.displayName);
    const url = new URL(first.imageUrl);
    assert.equal(url.origin, demo.origin);
    const picture = await get(demo, url.pathname, accessToken);
    assert.equal(picture.status, 200);
    assert.equal(picture.type, 'image/png');
    // A whole PNG: signature, a 256 x 256 RGB header, and pixel rows that inflate to full size.
    const png = picture.body;
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.equal(png.readUInt32BE(16), 256);
    assert.equal(png.readUInt32BE(20), 256);
    const idatLength = png.readUInt32BE(33);
    assert.equal(png.subarray(37, 41).toString('latin1'), 'IDAT');
    assert.equal(inflateSync(png.subarray(41, 41 + idatLength)).length, 256 * (1 + 256 * 3));
    // Different members, different pictures.
    const second = await get(demo, new URL(nearby.items[1].imageUrl).pathname);
    assert.notDeepEqual(second.body, png);
  });

  test('profile routes want a session, and a member without a profile gets a 404 until one is saved', async () => {
    assert.equal((await get(demo, '/api/v1/profiles/nearby')).status, 401);
    const { accessToken } = plain.session('77');
    assert.equal((await get(plain, '/api/v1/me/profile', accessToken)).status, 404);
    assert.equal((await get(plain, `/api/v1/profiles/${DEMO_NEIGHBOURS[0].id}`, accessToken)).status, 404);
    const saved = await call(`${plain.origin}/api/v1/me/profile`, {
      caFile: plain.caFile,
      method: 'PATCH',
      headers: { authorization: `Bearer ${accessToken}`, 'content-type': 'application/json' },
      body: JSON.stringify({ displayName: 'Lee' }),
    });
    assert.equal(saved.status, 200);
    assert.equal(JSON.parse((await get(plain, '/api/v1/me/profile', accessToken)).body.toString()).displayName, 'Lee');
  });

  test("the member's own records: empty for a new member, kept when saved, and the demo member's settings", async () => {
    const { accessToken } = plain.session('78');
    const body = async (method: string, path: string, payload?: unknown) => {
      const outcome = await call(`${plain.origin}${path}`, {
        caFile: plain.caFile,
        method,
        headers: { authorization: `Bearer ${accessToken}`, 'content-type': 'application/json' },
        body: payload === undefined ? undefined : JSON.stringify(payload),
      });
      return { status: outcome.status, value: outcome.body!.length ? JSON.parse(outcome.body!.toString()) : null };
    };
    assert.deepEqual((await body('GET', '/api/v1/me/settings')).value, { push: DEFAULT_PUSH });
    // A notification kind switched off is merged into the record; kinds must be booleans.
    const quiet = { push: { ...DEFAULT_PUSH, messagePreview: false, later: false } };
    assert.deepEqual((await body('PATCH', '/api/v1/me/settings', { push: { messagePreview: false, later: false } })).value, quiet);
    assert.equal((await body('PATCH', '/api/v1/me/settings', { push: { taps: 'no' } })).status, 400);
    assert.deepEqual((await body('GET', '/api/v1/me/settings')).value, quiet);
    assert.deepEqual((await body('GET', '/api/v1/flags')).value, { items: [] });
    const none = { termsVersion: null, privacyVersion: null, consents: [] };
    assert.deepEqual((await body('GET', '/api/v1/me/legal')).value, none);
    assert.deepEqual((await body('PUT', '/api/v1/me/legal', { termsVersion: '2026-01' })).value, { ...none, termsVersion: '2026-01' });
    assert.deepEqual((await body('GET', '/api/v1/me/legal')).value, { ...none, termsVersion: '2026-01' });
    assert.equal((await body('PUT', '/api/v1/me/legal', { privacyVersion: 3 })).status, 400);

    plain.control.seed({ member: { settings: {}, warnings: { 78: [{ id: 'w1', reason: 'Spam' }] }, flags: [] } });
    assert.deepEqual((await body('GET', '/api/v1/me/warnings')).value, { items: [{ id: 'w1', reason: 'Spam' }] });
    assert.equal((await body('DELETE', '/api/v1/me/warnings')).status, 204);
    assert.deepEqual((await body('GET', '/api/v1/me/warnings')).value, { items: [] });

    const demoSession = demo.session(DEMO_MEMBER.profileId);
    const settings = await get(demo, '/api/v1/me/settings', demoSession.accessToken);
    assert.deepEqual(JSON.parse(settings.body.toString()), { push: DEFAULT_PUSH, health: { testReminderEnabled: false } });
  });

  test('the demo member has chats to open, a group among them, and can write in them', async () => {
    const { accessToken } = demo.session(DEMO_MEMBER.profileId);
    const inbox = JSON.parse((await get(demo, '/api/v1/conversations', accessToken)).body.toString());
    assert.deepEqual(inbox.items.map((c: { name: string }) => c.name), ['Robin', 'Weekend plans', 'Kai']);
    const robin = inbox.items[0];
    assert.equal(robin.unreadCount, 1);
    const sent = await call(`${demo.origin}/api/v1/messages`, {
      caFile: demo.caFile, method: 'POST', headers: { authorization: `Bearer ${accessToken}`, 'content-type': 'application/json' },
      body: JSON.stringify({ to: { profileId: DEMO_NEIGHBOURS[0].id }, type: 'Text', body: { text: 'Sounds good!' }, clientId: 'demo-check-1' }),
    });
    assert.equal(sent.status, 201);
    // Robin answers a moment later.
    const conversation = encodeURIComponent(robin.id);
    const answered = async () => JSON.parse((await get(demo, `/api/v1/conversations/${conversation}/messages?limit=1`, accessToken)).body.toString()).items[0];
    for (let i = 0; i < 40 && (await answered()).senderId !== DEMO_NEIGHBOURS[0].id; i++) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal((await answered()).senderId, DEMO_NEIGHBOURS[0].id);
    demo.reset();
  });
});
