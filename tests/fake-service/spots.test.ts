import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';
import { startFakeService, type FakeService } from './index.ts';
import { encodeGeohash, rightNow } from './routes/rightnow.ts';
import { call } from './test-client.ts';

// Cruising spots between two members: asking an anonymous person checked in
// at a spot for a chat, checking in and out, an arrival called off, and the
// automatic check-in on a position update.

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

const ME = '101';
const OTHER = '102';
const PIER = { lat: 52.52, lon: 13.405 };
const AT_PIER = encodeGeohash(PIER.lat, PIER.lon, 9);
const FAR = encodeGeohash(52.6, 13.5, 9);

async function rest(who: string, method: string, path: string, body?: unknown) {
  const outcome = await call(`${service.origin}/api/v1${path}`, {
    caFile: service.caFile, method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: { authorization: `Bearer ${service.session(who).accessToken}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
  });
  const text = outcome.body?.toString('utf8') ?? '';
  return { status: outcome.status ?? 0, body: text ? JSON.parse(text) : undefined };
}

async function confirmedSpot(): Promise<string> {
  assert.equal((await rest(ME, 'POST', '/cruising/spots', { name: 'Old pier', description: null, category: 'beach', ...PIER })).status, 204);
  const [spot] = (await rest(ME, 'GET', `/cruising/spots?geohash=${AT_PIER}`)).body.items;
  assert.equal((await rest(OTHER, 'PUT', `/cruising/spots/${spot.id}/vote`, { vote: 'confirm', geohash: AT_PIER })).body.status, 'approved');
  return spot.id;
}

const rightNowArrivals = () => rightNow(service.control.state.data).arrivals;
const present = async (who: string, id: string) => (await rest(who, 'GET', `/cruising/spots/${id}`)).body.present;

test('an anonymous person at a spot is asked for a chat once, by handle', async () => {
  const id = await confirmedSpot();
  await rest(OTHER, 'PUT', '/me/cruising/check-in', { spotId: id, geohash: AT_PIER, anonymous: true, note: null });
  const [them] = await present(ME, id);
  assert.equal(them.me, false);
  assert.equal(them.revealed, null);
  assert.equal((await rest(OTHER, 'GET', `/cruising/spots/${id}`)).body.present[0].me, true);

  assert.equal((await rest(ME, 'POST', `/cruising/spots/${id}/requests`, { handle: them.handle })).status, 204);
  assert.equal((await rest(ME, 'POST', `/cruising/spots/${id}/requests`, { handle: them.handle })).body.reason, 'already_requested');
  assert.equal((await rest(OTHER, 'POST', `/cruising/spots/${id}/requests`, { handle: them.handle })).body.reason, 'person_not_found');
  await rest(OTHER, 'DELETE', '/me/cruising/check-in');
  assert.equal((await rest(ME, 'POST', `/cruising/spots/${id}/requests`, { handle: 'h999' })).body.reason, 'person_not_found');
});

test('with automatic check-in on, a position at a confirmed spot checks in, and moving away checks out', async () => {
  const id = await confirmedSpot();
  await rest(OTHER, 'PUT', '/me/location', { geohash: AT_PIER, manual: false });
  assert.deepEqual(await present(ME, id), []);

  await rest(OTHER, 'PATCH', '/me/settings', { cruising: { autoCheckIn: true } });
  await rest(OTHER, 'PUT', '/me/location', { geohash: AT_PIER, manual: false });
  assert.equal((await present(ME, id)).length, 1);
  await rest(OTHER, 'PUT', '/me/location', { geohash: FAR, manual: false });
  assert.deepEqual(await present(ME, id), []);
});

test('a check-in shows as the member at the spot until they check out; an arrival is called off', async () => {
  const id = await confirmedSpot();
  assert.equal((await rest(OTHER, 'PUT', '/me/cruising/check-in', { spotId: id, geohash: FAR, anonymous: false, note: null })).body.reason, 'too_far');
  const answer = await rest(OTHER, 'PUT', '/me/cruising/check-in', { spotId: id, geohash: AT_PIER, anonymous: false, note: null });
  assert.equal(answer.body.checkIn.spotId, id);
  assert.deepEqual((await present(OTHER, id)).map((p: { me: boolean }) => p.me), [true]);
  assert.equal((await present(ME, id))[0].revealed.profileId, OTHER);

  assert.equal((await rest(OTHER, 'DELETE', '/me/cruising/check-in')).status, 204);
  assert.deepEqual(await present(OTHER, id), []);
  assert.equal((await rest(OTHER, 'DELETE', '/me/cruising/check-in')).status, 204, 'checking out twice is no fault');

  assert.deepEqual((await rest(OTHER, 'PUT', '/me/cruising/arrival', { spotId: id, minutes: 20, anonymous: false, note: null })).body.arrival, { spotId: id, minutes: 20 });
  assert.deepEqual(rightNowArrivals(), { [OTHER]: { spotId: id, minutes: 20 } });
  assert.equal((await rest(OTHER, 'DELETE', '/me/cruising/arrival')).status, 204);
  assert.deepEqual(rightNowArrivals(), {});
});
