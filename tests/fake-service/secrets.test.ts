import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { leakedSecrets, startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });

const DEVICE = '00000000000000ab;GLOBAL;2;0;00x00;0b7c6a38-5a55-4b3c-9c55-2f4a1c1f2f10';

function post(path: string, body: unknown, headers: Record<string, string> = {}) {
  return call(`${service.origin}${path}`, {
    caFile: service.caFile, method: 'POST', headers: { 'l-device-info': DEVICE, ...headers }, body: JSON.stringify(body),
  });
}

describe('the secrets the service knows', () => {
  test('hold issued, spent and sent secrets across a reset and a cleared journal', async () => {
    const login = await post('/api/v1/auth/login', { email: 'user@example.test', password: 'secret' });
    const first = JSON.parse(login.body!.toString()) as { accessToken: string; refreshToken: string };
    const wrong = await post('/api/v1/auth/login', { email: 'user@example.test', password: 'not-the-password' });
    assert.equal(wrong.status, 401);
    const refreshed = await post('/api/v1/auth/refresh', { geohash: null, refreshToken: first.refreshToken }, { requirerealdeviceinfo: 'true' });
    const second = JSON.parse(refreshed.body!.toString()) as { accessToken: string; refreshToken: string };
    await post('/api/v1/messages', { text: 'hi' }, { authorization: `Bearer ${second.accessToken}`, 'x-sig': 'c2lnbmF0dXJlLW9mLWEtcmVxdWVzdA' });
    service.journal.clear();
    const minted = service.session('202');
    service.reset();

    const secrets = service.secrets();
    for (const secret of [first.accessToken, first.refreshToken, second.accessToken, second.refreshToken, minted.refreshToken,
      'secret', 'not-the-password', 'c2lnbmF0dXJlLW9mLWEtcmVxdWVzdA']) {
      assert.ok(secrets.includes(secret), `${secret} is known`);
    }
    assert.ok(!secrets.includes('hi'));
  });
});

describe('leaked secrets in a log', () => {
  const token = 'eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMDEifQ.c2lnbmF0dXJl';
  const cases: { log: string; found: number }[] = [
    { log: 'refresh ok', found: 0 },
    { log: `[api] GET /me Authorization: Bearer ${token}`, found: 1 },
    { log: `token=${token.slice(0, 20)}`, found: 0 },
    { log: 'password "secret" was sent', found: 1 },
    { log: 'loaded libsecret-1.so; Secret Service answered', found: 0 },
    { log: 'secrets=3', found: 0 },
    { log: `line one\nsecret\n${token}`, found: 2 },
  ];
  for (const { log, found } of cases) {
    test(`${found} in ${JSON.stringify(log.slice(0, 40))}`, () => {
      const lines = leakedSecrets(log, [token, 'secret']);
      assert.equal(lines.length, found);
      for (const line of lines) {
        assert.ok(!line.includes(token) && !line.startsWith('secret'), line);
      }
    });
  }
  test('says where, without the secret', () => {
    assert.deepEqual(leakedSecrets(`a\nb Bearer ${token}`, [token]), ['eyJh… (52 characters) at output line 2, column 10']);
  });
});
