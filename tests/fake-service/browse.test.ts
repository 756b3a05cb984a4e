import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { BROWSE_MEMBERS, browseCards } from './directory.ts';
import { startFakeService, type FakeService } from './index.ts';
import { recordTap } from './routes/member.ts';
import { rightNow } from './routes/rightnow.ts';
import { safety } from './routes/safety.ts';
import { call } from './test-client.ts';

const ME = '101';
const [ALEX, BLAKE, CASEY] = BROWSE_MEMBERS.map((m) => m.id);

let service: FakeService;
let token: string;
before(async () => {
  service = await startFakeService();
});
after(() => service.close());
beforeEach(() => {
  service.reset();
  service.control.seed({ profiles: { own: { [ME]: { displayName: 'Pat' } }, cards: { [ME]: { displayName: 'Pat' }, ...browseCards() } } as never });
  token = service.session(ME).accessToken;
});

async function ask(method: string, path: string, body?: unknown) {
  const outcome = await call(`${service.origin}${path}`, {
    caFile: service.caFile, method,
    headers: { authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'content-type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = outcome.body?.toString() ?? '';
  return { status: outcome.status, value: text ? JSON.parse(text) : null };
}

const names = (items: { displayName: string }[]) => items.map((c) => c.displayName);

describe('browsing', () => {
  test('filters (offline ones by when they were last seen), sorts and pages the grid, and leaves out hidden and blocked profiles', async () => {
    const all = (await ask('GET', '/api/v1/profiles/nearby')).value;
    assert.equal(all.items.length, BROWSE_MEMBERS.length);
    assert.equal(all.self.profileId, ME);
    assert.equal(all.items[0].profileId, ALEX);
    assert.deepEqual(all.items[0].media, [{ hash: 'pic-alex', type: 'image' }]);
    assert.equal(all.items[0].about, undefined, 'the card is not the detail');

    assert.deepEqual(names((await ask('GET', '/api/v1/profiles/nearby?ageMin=40&ageMax=50')).value.items), ['Casey', 'Indigo']);
    assert.deepEqual(names((await ask('GET', '/api/v1/profiles/nearby?name=al')).value.items), ['Alex']);
    assert.equal((await ask('GET', '/api/v1/profiles/nearby?sort=age-asc')).value.items[0].displayName, 'Devon');
    // The seeded offline members were seen three hours ago.
    assert.deepEqual(names((await ask('GET', '/api/v1/profiles/nearby?seenWithinHours=2')).value.items), ['Alex', 'Casey', 'Emery', 'Gray', 'Indigo']);
    assert.equal((await ask('GET', '/api/v1/profiles/nearby?seenWithinHours=24')).value.items.length, BROWSE_MEMBERS.length);

    service.control.seed({ profiles: { ...service.control.state.data.profiles as object, pageSize: 4 } as never });
    const first = (await ask('GET', '/api/v1/profiles/nearby')).value;
    assert.equal(first.nextCursor, '4');
    const last = (await ask('GET', '/api/v1/profiles/nearby?cursor=8')).value;
    assert.equal(last.items.length, 2);
    assert.equal(last.nextCursor, null);

    assert.equal((await ask('PUT', `/api/v1/profiles/${ALEX}/hide`)).status, 204);
    assert.equal((await ask('PUT', `/api/v1/profiles/${BLAKE}/block`)).status, 204);
    const left = (await ask('GET', '/api/v1/profiles/nearby?cursor=0')).value.items;
    assert.ok(!left.some((c: { profileId: string }) => c.profileId === ALEX || c.profileId === BLAKE));
    assert.deepEqual((await ask('GET', '/api/v1/me/hides')).value.items, [{ profileId: ALEX, displayName: 'Alex', primaryMediaHash: 'pic-alex' }]);
    assert.deepEqual((await ask('GET', '/api/v1/me/blocks')).value.items, [{ profileId: BLAKE, displayName: 'Blake', primaryMediaHash: 'pic-blake' }]);
    assert.equal((await ask('DELETE', '/api/v1/me/hides')).status, 204);
    assert.deepEqual((await ask('GET', '/api/v1/me/hides')).value.items, []);
  });

  test('a profile page records a view the viewed member lists', async () => {
    const detail = (await ask('GET', `/api/v1/profiles/${ALEX}`)).value;
    assert.equal(detail.about, 'Architect by day, baker by night.');
    assert.equal((await ask('POST', `/api/v1/profiles/${ALEX}/views`)).status, 204);
    assert.equal((await ask('POST', `/api/v1/profiles/${ALEX}/views`)).status, 204);
    token = service.session(ALEX).accessToken;
    const views = (await ask('GET', '/api/v1/me/views')).value;
    assert.equal(views.total, 2);
    assert.equal(views.items[0].profile.id, ME);
    assert.equal(views.items[0].viewCount, 2);
    const summary = (await ask('GET', '/api/v1/me/views/summary')).value;
    assert.deepEqual([summary.total, summary.viewers, typeof summary.lastViewedAt], [2, 1, 'number']);
    assert.equal((await ask('GET', '/api/v1/profiles/12345')).status, 404);
  });
});

describe('interest and favourites', () => {
  test('taps are listed both ways, newest first, mutual once both tapped', async () => {
    recordTap(service.control.state.data, BLAKE, ME, 2, Date.now() - 60_000);
    recordTap(service.control.state.data, CASEY, ME, 0, Date.now() - 10_000);
    assert.deepEqual((await ask('POST', `/api/v1/profiles/${BLAKE}/taps`, { type: 1 })).value, { mutual: true });
    const received = (await ask('GET', '/api/v1/me/taps?direction=received')).value.items;
    assert.deepEqual(received.map((t: { profile: { displayName: string }; type: number; mutual: boolean }) => [t.profile.displayName, t.type, t.mutual]),
      [['Casey', 0, false], ['Blake', 2, true]]);
    const sent = (await ask('GET', '/api/v1/me/taps?direction=sent')).value.items;
    assert.deepEqual(sent.map((t: { profile: { id: string } }) => t.profile.id), [BLAKE]);
    assert.equal((await ask('GET', '/api/v1/me/taps?direction=sideways')).status, 400);
  });

  test('a favourite keeps its note and number; the card says it is a favourite', async () => {
    assert.equal((await ask('PUT', `/api/v1/profiles/${ALEX}/favorite`, {})).status, 204);
    assert.equal((await ask('PUT', `/api/v1/profiles/${ALEX}/favorite`, { note: 'Met at the climbing gym', phoneNumber: null })).status, 204);
    const favorites = (await ask('GET', '/api/v1/me/favorites')).value.items;
    assert.deepEqual(favorites.map((f: { profileId: string; note: string }) => [f.profileId, f.note]), [[ALEX, 'Met at the climbing gym']]);
    assert.equal((await ask('GET', `/api/v1/profiles/${ALEX}`)).value.favorite, true);
  });
});

describe('safety and the own profile', () => {
  test('reports take only the known reasons and locations and can be read back', async () => {
    const report = { reason: 'SPAM', comment: '', locations: ['CHAT_MESSAGE'] };
    assert.equal((await ask('GET', `/api/v1/profiles/${ALEX}/report`)).status, 404);
    assert.equal((await ask('PUT', `/api/v1/profiles/${ALEX}/report`, report)).status, 200);
    assert.deepEqual((({ at, ...rest }) => rest)((await ask('GET', `/api/v1/profiles/${ALEX}/report`)).value), report);
    assert.equal((await ask('PUT', `/api/v1/profiles/${ALEX}/report`, { ...report, reason: 'BORING' })).status, 400);
    assert.equal((await ask('PUT', `/api/v1/profiles/${ALEX}/report`, { ...report, locations: ['KITCHEN'] })).status, 400);
  });

  test('a Now post of someone else can be reported where the post shows it, read back, and is stored per member', async () => {
    const posts = rightNow(service.control.state.data).posts;
    const post = (id: number, ownerId: string) => ({ id, ownerId, status: 'ACTIVE' as const, createdAt: 0, expiresAt: Date.now() + 3_600_000, startsAt: null, fields: {}, geohash: null });
    posts.push(post(5, ALEX), post(6, ME));
    const report = { reason: 'NUDITY_PORNOGRAPHY', comment: 'in the photo', locations: ['RIGHT_NOW_PHOTO'] };
    assert.equal((await ask('GET', '/api/v1/rightnow/posts/5/report')).value.code, 'not_found');
    assert.equal((await ask('PUT', '/api/v1/rightnow/posts/5/report', report)).status, 200);
    assert.deepEqual((({ at, ...rest }) => rest)((await ask('GET', '/api/v1/rightnow/posts/5/report')).value), report);
    assert.deepEqual(safety(service.control.state.data).postReports[ME]['5'].locations, ['RIGHT_NOW_PHOTO']);
    for (const [path, body, status] of [
      ['/api/v1/rightnow/posts/5/report', { ...report, locations: ['PROFILE_PHOTO'] }, 400],
      ['/api/v1/rightnow/posts/6/report', report, 403],
      ['/api/v1/rightnow/posts/99/report', report, 404],
    ] as const) assert.equal((await ask('PUT', path, body)).status, status, path);
    token = service.session(BLAKE).accessToken;
    assert.equal((await ask('GET', '/api/v1/rightnow/posts/5/report')).status, 404);
  });

  test('a profile edit with a banned word saves nothing and names the words by field', async () => {
    const refused = await ask('PATCH', '/api/v1/me/profile', { displayName: 'Pat', about: 'I say ForbiddenWord a lot' });
    assert.equal(refused.status, 422);
    assert.equal(refused.value.code, 'banned_terms');
    assert.deepEqual(refused.value.terms, { aboutMe: { value: 'I say ForbiddenWord a lot', terms: ['forbiddenword'] } });
    const saved = await ask('PATCH', '/api/v1/me/profile', { about: 'Fine', attributes: { heightCm: 180 } });
    assert.deepEqual(saved.value, { displayName: 'Pat', about: 'Fine', attributes: { heightCm: 180 } });
  });
});

describe('travel plans', () => {
  test('are kept on the own profile, shown to others only when asked, and answered whole', async () => {
    const plan = { geohash: 'u33dc0cppjs7', startsAt: '2027-03-01', endsAt: '2027-03-05', showOnProfile: true, notes: 'Fair' };
    const created = (await ask('POST', '/api/v1/me/travel-plans', plan)).value.travelPlans;
    assert.deepEqual(created, [{ id: '1', ...plan }]);
    await ask('POST', '/api/v1/me/travel-plans', { ...plan, showOnProfile: false });
    assert.equal((await ask('PUT', '/api/v1/me/travel-plans/1', { ...plan, notes: 'Trade fair' })).value.travelPlans[0].notes, 'Trade fair');
    assert.equal((await ask('PUT', '/api/v1/me/travel-plans/9', plan)).status, 404);
    assert.equal((await ask('POST', '/api/v1/me/travel-plans', { geohash: 'x' })).status, 400);
    token = service.session(ALEX).accessToken;
    assert.deepEqual((await ask('GET', `/api/v1/profiles/${ME}`)).value.travelPlans.map((p: { id: string }) => p.id), ['1']);
    token = service.session(ME).accessToken;
    assert.deepEqual((await ask('GET', `/api/v1/profiles/${ME}`)).value.travelPlans.map((p: { id: string }) => p.id), ['1', '2']);
    assert.deepEqual((await ask('DELETE', '/api/v1/me/travel-plans/1')).value.travelPlans.map((p: { id: string }) => p.id), ['2']);
  });
});

describe('own profile media', () => {
  test('an uploaded photo is kept with its hash, ordered by the media list, and unknown hashes are refused', async () => {
    const photo = Buffer.from([0xff, 0xd8, 0xff, 0xd9]);
    const upload = await call(`${service.origin}/api/v1/media/profile?thumbnail=4,0,4,0`, {
      caFile: service.caFile, method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'image/jpeg', 'content-length': String(photo.length) }, body: photo,
    });
    const { hash, state } = JSON.parse(upload.body?.toString() ?? '{}');
    assert.equal(upload.status, 200);
    assert.match(hash, /^[0-9a-f]{64}$/);
    assert.equal(state, 'processing');
    const kept = (service.control.state.data.profileUploads as { hash: string; bodyBase64: string; thumbnail: string }[])[0];
    assert.deepEqual([kept.hash, kept.bodyBase64, kept.thumbnail], [hash, photo.toString('base64'), '4,0,4,0']);

    assert.deepEqual((await ask('GET', '/api/v1/me/profile/media')).value.items, [{ hash, type: 'image', state: 'processing' }]);
    assert.equal((await ask('PUT', '/api/v1/me/profile/media', { hashes: ['f'.repeat(64)] })).status, 404);
    assert.equal((await ask('PUT', '/api/v1/me/profile/media', { hashes: [hash] })).status, 204);
    assert.equal((await ask('GET', `/api/v1/profiles/${ME}`)).value.primaryMediaHash, hash);
    assert.equal((await ask('PUT', '/api/v1/me/songs', { songIds: ['s1', 's2'] })).status, 204);
    assert.deepEqual((await ask('GET', '/api/v1/me/profile')).value.songIds, ['s1', 's2']);
  });
});

describe('outside services', () => {
  test('place search, reverse lookup and the IP estimate answer from canned places', async () => {
    const found = (await ask('GET', '/_outside/geocoding/search?format=json&addressdetails=1&limit=6&q=Berlin')).value;
    assert.deepEqual(found.map((p: { display_name: string }) => p.display_name),
      ['Berlin, Germany', 'Berlin, Coos County, New Hampshire, United States']);
    const back = (await ask('GET', '/_outside/geocoding/reverse?format=json&zoom=18&lat=30.05&lon=31.24')).value;
    assert.equal(back.address.city, 'Cairo');
    assert.deepEqual((await ask('GET', '/_outside/geocoding/reverse?format=json&zoom=18&lat=0&lon=0')).value, { error: 'Unable to geocode' });
    const ip = (await ask('GET', '/_outside/ip/json/')).value;
    assert.equal(typeof ip.latitude, 'number');
  });
});
