import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { after, before, beforeEach, describe, test } from 'node:test';
import { startFakeService, type FakeService } from './index.ts';
import { call, type Outcome } from './test-client.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

const DEVICE = '00000000000000ab;GLOBAL;2;0;00x00;0b7c6a38-5a55-4b3c-9c55-2f4a1c1f2f10';

function request(method: string, path: string, headers: Record<string, string> = {}, body?: string): Promise<Outcome> {
  return call(`${service.origin}${path}`, { caFile: service.caFile, method, headers: { 'l-device-info': DEVICE, ...headers }, body });
}

function parsed(outcome: Outcome): Record<string, unknown> {
  return JSON.parse(outcome.body!.toString());
}

function claimsOf(jwt: string): Record<string, unknown> {
  const [, payload] = jwt.split('.');
  assert.doesNotMatch(payload, /=/);
  return JSON.parse(Buffer.from(payload, 'base64url').toString());
}

describe('token refresh', () => {
  test('rotates the refresh token, revokes the old access token and counts calls', async () => {
    const first = service.session('p1', { ttlSec: 30 });
    assert.ok(Number(claimsOf(first.accessToken).exp) - Date.now() / 1000 <= 30);
    const me = await request('GET', '/api/v1/me', { authorization: `Bearer ${first.accessToken}` });
    assert.equal(me.status, 200);

    const refreshBody = JSON.stringify({ geohash: null, refreshToken: first.refreshToken });
    const refreshed = await request('POST', '/api/v1/auth/refresh', { requirerealdeviceinfo: 'true' }, refreshBody);
    assert.equal(refreshed.status, 200);
    const next = parsed(refreshed);
    assert.equal(next.profileId, 'p1');
    assert.notEqual(next.refreshToken, first.refreshToken);

    const stale = await request('GET', '/api/v1/me', { authorization: `Bearer ${first.accessToken}` });
    assert.equal(stale.status, 401);
    assert.equal(parsed(stale).code, 'invalid_token');
    const fresh = await request('GET', '/api/v1/me', { authorization: `Bearer ${next.accessToken}` });
    assert.equal(fresh.status, 200);

    const spent = await request('POST', '/api/v1/auth/refresh', { requirerealdeviceinfo: 'true' }, refreshBody);
    assert.equal(spent.status, 401);
    const withoutDemand = await request('POST', '/api/v1/auth/refresh', {}, JSON.stringify({ refreshToken: next.refreshToken }));
    assert.equal(parsed(withoutDemand).code, 'device_info_required');
    assert.equal((service.control.state.data.auth as { refreshCount: number }).refreshCount, 2);
  });

  test('an expired access token is refused and the Date header follows the service clock', async () => {
    const session = service.session('p2', { ttlSec: 60 });
    service.control.seed({ clockOffsetMs: 61_000 });
    const expired = await request('GET', '/api/v1/me', { authorization: `Bearer ${session.accessToken}` });
    assert.equal(expired.status, 401);
    assert.equal(parsed(expired).code, 'token_expired');
    const date = Date.parse(expired.headers![expired.headers!.findIndex((h) => /^date$/i.test(h)) + 1]);
    assert.ok(date - Date.now() > 55_000);
  });
});

describe('device keys and signed requests', () => {
  const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = publicKey.export({ format: 'der', type: 'spki' });
  const publicKeyText = spki.toString('base64url');
  const keyId = createHash('sha256').update(spki).digest('base64url');
  const signText = (message: string) => sign('sha256', Buffer.from(message), { key: privateKey, dsaEncoding: 'der' }).toString('base64url');

  async function registered(profileId: string): Promise<string> {
    const { accessToken } = service.session(profileId);
    const bearer = { authorization: `Bearer ${accessToken}` };
    const challenge = parsed(await request('POST', '/api/v1/me/device-key/challenge', bearer)).challenge as string;
    const signature = signText([profileId, keyId, publicKeyText, '00000000000000ab', challenge].join('|'));
    const put = await request('PUT', '/api/v1/me/device-key', { ...bearer, 'content-type': 'application/json' },
      JSON.stringify({ keyId, publicKey: publicKeyText, signature }));
    assert.equal(put.status, 204, put.body?.toString());
    return accessToken;
  }

  function signedHeaders(token: string, profileId: string, body: string, options: { timestamp?: number; nonce?: string; tamper?: boolean } = {}) {
    const timestamp = String(options.timestamp ?? Date.now());
    const nonce = options.nonce ?? randomBytes(32).toString('base64url');
    const digest = createHash('sha256').update(body).digest('base64url');
    let signature = signText([digest, timestamp, profileId, '00000000000000ab', nonce].join('|'));
    if (options.tamper) signature = signText('something else');
    return { authorization: `Bearer ${token}`, 'x-key-id': keyId, 'x-sig': signature, 'x-timestamp': timestamp, 'x-nonce': nonce };
  }

  test('a registration with a wrong challenge signature is refused and registers nothing', async () => {
    const { accessToken } = service.session('p3');
    const bearer = { authorization: `Bearer ${accessToken}` };
    await request('POST', '/api/v1/me/device-key/challenge', bearer);
    const put = await request('PUT', '/api/v1/me/device-key', bearer,
      JSON.stringify({ keyId, publicKey: publicKeyText, signature: signText('not the challenge') }));
    assert.equal(put.status, 400);
    assert.equal(parsed(put).code, 'signature_invalid');
    assert.deepEqual((service.control.state.data.auth as { deviceKeys: object }).deviceKeys, {});
  });

  test('signed requests are verified: good, replayed, drifted, tampered, unregistered', async () => {
    const token = await registered('p4');
    const nonce = randomBytes(32).toString('base64url');
    const body = '{"a":1}';
    const cases = [
      { name: 'good', headers: signedHeaders(token, 'p4', body, { nonce }), status: 200, code: undefined },
      { name: 'same nonce again', headers: signedHeaders(token, 'p4', body, { nonce }), status: 400, code: 'signature_replayed' },
      { name: 'clock ten minutes behind', headers: signedHeaders(token, 'p4', body, { timestamp: Date.now() - 600_000 }), status: 400, code: 'signature_clock_drift' },
      { name: 'wrong signature', headers: signedHeaders(token, 'p4', body, { tamper: true }), status: 400, code: 'signature_invalid' },
      { name: 'no signature headers', headers: { authorization: `Bearer ${token}` }, status: 400, code: 'signature_invalid' },
    ];
    for (const c of cases) {
      const answer = await request('POST', '/api/v1/me/signed-echo', c.headers, body);
      assert.equal(answer.status, c.status, c.name);
      assert.equal(parsed(answer).code, c.code, c.name);
    }
    const other = service.session('p5');
    const foreign = await request('POST', '/api/v1/me/signed-echo', signedHeaders(other.accessToken, 'p5', body), body);
    assert.equal(parsed(foreign).code, 'signature_invalid');
  });
});
