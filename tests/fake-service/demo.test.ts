import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { DEMO_MEMBER } from './demo.ts';
import { startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';

let demo: FakeService;
let plain: FakeService;
before(async () => {
  [demo, plain] = await Promise.all([startFakeService({ demo: true }), startFakeService()]);
});
after(async () => {
  await Promise.all([demo.close(), plain.close()]);
});

function signIn(service: FakeService) {
  return call(`${service.origin}/api/v1/auth/login`, {
    caFile: service.caFile,
    method: 'POST',
    headers: { 'content-type': 'application/json', requirerealdeviceinfo: 'true' },
    body: JSON.stringify({ email: DEMO_MEMBER.email, password: DEMO_MEMBER.password }),
  });
}

describe('demo mode', () => {
  test('the demo member signs in with the printed e-mail and password, also after a reset', async () => {
    for (const round of ['seeded', 'after reset']) {
      const login = await signIn(demo);
      assert.equal(login.status, 200, `${round}: ${login.body?.toString()}`);
      assert.equal(JSON.parse(login.body!.toString()).profileId, DEMO_MEMBER.profileId);
      demo.reset();
    }
  });

  test('only the demo has the demo member', async () => {
    assert.equal((await signIn(plain)).status, 401);
  });
});
