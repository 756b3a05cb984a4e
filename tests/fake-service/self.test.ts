import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { startFakeService, type FakeService } from './index.ts';
import { invites } from './routes/invites.ts';
import { self } from './routes/self.ts';
import { call } from './test-client.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

const ME = '101';

async function rest(method: string, path: string, body?: unknown, token = service.session(ME).accessToken) {
  const outcome = await call(`${service.origin}/api/v1${path}`, {
    caFile: service.caFile, method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: { authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
  });
  const text = outcome.body?.toString('utf8') ?? '';
  return { status: outcome.status ?? 0, body: text ? JSON.parse(text) : undefined };
}

const data = () => self(service.control.state.data);

test('an e-mail change takes the password, then the code sent to the new address', async () => {
  assert.equal((await rest('POST', '/me/email/change', { email: 'new@example.test', password: 'wrong' })).body.code, 'invalid_credentials');
  assert.equal((await rest('POST', '/me/email/change', { email: 'user@example.test', password: 'secret' })).body.code, 'action_not_allowed');
  assert.equal((await rest('POST', '/me/email/change', { email: 'nope', password: 'secret' })).body.code, 'validation_failed');
  assert.equal((await rest('POST', '/me/email/change', { email: 'new@example.test', password: 'secret' })).status, 204);
  assert.equal((await rest('PUT', '/me/email', { code: '000000' })).body.code, 'code_invalid');
  const { code } = data().emailChanges[ME];
  assert.deepEqual((await rest('PUT', '/me/email', { code })).body, { email: 'new@example.test' });
  assert.ok(service.control.state.data.accounts && 'new@example.test' in (service.control.state.data.accounts as { users: object }).users);
});

test('deleting the account needs the mailed code and ends every session', async () => {
  const { accessToken } = service.session(ME);
  assert.equal((await rest('DELETE', '/me?code=1', undefined, accessToken)).body.code, 'code_invalid');
  await rest('POST', '/me/deletion-code', undefined, accessToken);
  assert.equal((await rest('DELETE', `/me?code=${data().deletionCodes[ME]}`, undefined, accessToken)).status, 204);
  assert.equal((await rest('GET', '/me', undefined, accessToken)).status, 401);
  assert.deepEqual(data().deleted, [ME]);
});

test('a data export stays pending for the set number of reads, then is ready; a second request is refused', async () => {
  assert.equal((await rest('GET', '/me/data-export')).body.state, 'none');
  assert.equal((await rest('POST', '/me/data-export')).body.state, 'pending');
  assert.equal((await rest('POST', '/me/data-export')).body.code, 'rate_limited');
  assert.equal((await rest('GET', '/me/data-export')).body.state, 'pending');
  assert.equal((await rest('GET', '/me/data-export')).body.state, 'pending');
  const ready = (await rest('GET', '/me/data-export')).body;
  assert.equal(ready.state, 'ready');
  assert.equal(typeof ready.password, 'string');
});

test('issue reports are checked, numbered and found by "#" and id', async () => {
  assert.equal((await rest('POST', '/issues', { kind: 'BUG', title: 'ab', description: 'long enough text' })).status, 400);
  assert.deepEqual((await rest('POST', '/issues', { kind: 'BUG', title: 'Crash', description: 'It crashes on start' })).body, { id: 1 });
  await rest('POST', '/issues', { kind: 'FEATURE', title: 'Dark map', description: 'Please add a dark map' });
  assert.deepEqual((await rest('GET', '/issues?search=%232')).body.items.map((i: { title: string }) => i.title), ['Dark map']);
  assert.equal((await rest('GET', '/issues?kind=BUG')).body.total, 1);
});

test('doses need the tracking consent; a second daily dose on a day is not created', async () => {
  const dose = { id: 'd1', takenAt: Date.now(), scheme: 'daily', role: 'daily', note: null };
  assert.equal((await rest('PUT', '/me/prep/doses/2026-06-15?today=2026-06-15', dose)).status, 403);
  await rest('PUT', '/me/legal', { consents: ['HEALTH_TRACKING'] });
  assert.deepEqual((await rest('PUT', '/me/prep/doses/2026-06-15?today=2026-06-15', dose)).body, { created: true });
  assert.deepEqual((await rest('PUT', '/me/prep/doses/2026-06-15?today=2026-06-15', { ...dose, id: 'd2' })).body, { created: false });
  assert.equal((await rest('GET', '/me/prep/doses?today=2026-06-15')).body.items.length, 1);
  assert.equal((await rest('DELETE', '/me/health')).status, 204);
  assert.equal((await rest('GET', '/me/prep/doses?today=2026-06-15')).status, 403);
});

test('invites count down to "entitlement_limit"; only an unused one can be withdrawn', async () => {
  service.control.seed({ invites: { allowance: 1, byProfile: {} } });
  assert.deepEqual((await rest('GET', '/me/invites')).body, { items: [], remaining: 1 });
  const { code } = (await rest('POST', '/me/invites')).body;
  assert.equal((await rest('POST', '/me/invites')).body.code, 'entitlement_limit');
  assert.equal((await rest('DELETE', `/me/invites/${code}`)).status, 204);
  assert.equal((await rest('DELETE', `/me/invites/${code}`)).body.code, 'not_found');
  const again = (await rest('POST', '/me/invites')).body.code;
  invites(service.control.state.data).byProfile[ME].items[0].usedAt = Date.now();
  assert.equal((await rest('DELETE', `/me/invites/${again}`)).status, 409);
  assert.equal((await rest('GET', '/me/invites')).body.remaining, 0);
});
