import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { BROWSE_MEMBERS, browseCards } from './directory.ts';
import { startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';

const ME = '101';
const [ALEX, BLAKE, CASEY] = BROWSE_MEMBERS.map((m) => m.id);

let service: FakeService;
before(async () => {
  service = await startFakeService();
});
after(() => service.close());
beforeEach(() => {
  service.reset();
  service.control.seed({ profiles: { own: {}, cards: { [ME]: { displayName: 'Pat' }, ...browseCards() } } as never });
});

// A request as `who`.
async function as(who: string, method: string, path: string, body?: unknown) {
  const outcome = await call(`${service.origin}/api/v1${path}`, {
    caFile: service.caFile, method,
    headers: { authorization: `Bearer ${service.session(who).accessToken}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = outcome.body?.toString() ?? '';
  return { status: outcome.status, value: text ? JSON.parse(text) : null };
}

const pat = { profileId: ME, displayName: 'Pat', primaryMediaHash: null };

describe('profile network', () => {
  test('knowing someone personally counts once per member and can be taken back', async () => {
    assert.equal((await as(ME, 'PUT', `/profiles/${ALEX}/known`)).status, 204);
    await as(ME, 'PUT', `/profiles/${ALEX}/known`);
    await as(BLAKE, 'PUT', `/profiles/${ALEX}/known`);
    assert.deepEqual((await as(ME, 'GET', `/profiles/${ALEX}/reputation`)).value, { knownByMe: true, knownByCount: 2 });
    await as(ME, 'DELETE', `/profiles/${ALEX}/known`);
    assert.deepEqual((await as(ME, 'GET', `/profiles/${ALEX}/reputation`)).value, { knownByMe: false, knownByCount: 1 });
    assert.equal((await as(ME, 'PUT', '/profiles/999/known')).status, 404);
  });

  test('a link is pending from the one who asked until the other asks too; either can end it', async () => {
    assert.deepEqual((await as(ME, 'PUT', `/profiles/${ALEX}/link`)).value, { status: 'pending_outgoing' });
    assert.equal((await as(ALEX, 'GET', `/profiles/${ME}/links`)).value.status, 'pending_incoming');
    assert.deepEqual((await as(ME, 'GET', '/me/links')).value.items.map((l: { status: string }) => l.status), ['pending_outgoing']);
    assert.deepEqual((await as(ALEX, 'PUT', `/profiles/${ME}/link`)).value, { status: 'accepted' });
    assert.deepEqual((await as(BLAKE, 'GET', `/profiles/${ALEX}/links`)).value, { status: 'none', items: [pat] });
    assert.equal((await as(ALEX, 'DELETE', `/profiles/${ME}/link`)).status, 204);
    assert.deepEqual((await as(ME, 'GET', '/me/links')).value.items, []);
  });

  test('one partner at a time; a new request replaces the open one', async () => {
    await as(ME, 'PUT', `/profiles/${ALEX}/partner`);
    assert.equal((await as(ME, 'GET', '/me/partner')).value.outgoing.profileId, ALEX);
    await as(ME, 'PUT', `/profiles/${BLAKE}/partner`);
    assert.deepEqual((await as(ME, 'GET', `/profiles/${ALEX}/partner`)).value, { partner: null, outgoing: null });
    assert.deepEqual((await as(BLAKE, 'PUT', `/profiles/${ME}/partner`)).value, { status: 'accepted' });
    assert.equal((await as(CASEY, 'GET', `/profiles/${BLAKE}/partner`)).value.partner.profileId, ME);
    assert.equal((await as(ME, 'PUT', `/profiles/${CASEY}/partner`)).status, 409);
    await as(ME, 'DELETE', `/profiles/${BLAKE}/partner`);
    assert.deepEqual((await as(ME, 'GET', '/me/partner')).value, { partner: null, outgoing: null });
  });

  test('insights show on a profile only when its member chose so', async () => {
    assert.equal((await as(ME, 'GET', `/profiles/${ALEX}/insights`)).status, 404);
    service.control.seed({ self: { insights: { [ALEX]: { replyRate: 80, showToOthers: true } } } as never });
    assert.deepEqual((await as(ME, 'GET', `/profiles/${ALEX}/insights`)).value, { replyRate: 80 });
  });
});
