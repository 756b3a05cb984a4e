import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { createHash } from 'node:crypto';
import { startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';
import type { AlbumsData } from './routes/albums-data.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

const ME = '101';
const ALEX = '9007199254740993101';

async function rest(method: string, path: string, profileId: string, body?: unknown, contentType = 'application/json') {
  const { accessToken } = service.session(profileId);
  const raw = Buffer.isBuffer(body);
  const outcome = await call(`${service.origin}${path.startsWith('/media/uploads/') ? '' : '/api/v1'}${path}`, {
    caFile: service.caFile, method, body: body === undefined ? undefined : raw ? body : JSON.stringify(body),
    headers: { authorization: `Bearer ${accessToken}`, ...(body === undefined ? {} : { 'content-type': contentType }) },
  });
  const text = outcome.body?.toString('utf8') ?? '';
  let parsed: unknown;
  try { parsed = text ? JSON.parse(text) : undefined; } catch { parsed = text; }
  return { status: outcome.status ?? 0, body: parsed as Record<string, any>, bytes: outcome.body };
}

describe('albums', () => {
  test('an album is created, a photo uploaded into it, shared with an expiry and seen by the other member', async () => {
    service.control.seed({ profiles: { own: {}, cards: { [ME]: { displayName: 'Me' }, [ALEX]: { displayName: 'Alex' } } } });
    const created = await rest('POST', '/albums', ME, { name: 'Summer' });
    assert.equal(created.status, 201);
    const id = created.body.id;
    const photo = Buffer.from('\xff\xd8\xff\xdbnot really a jpeg', 'latin1');
    const uploaded = await rest('POST', `/albums/${id}/items?width=4&height=3&announce=false`, ME, photo, 'image/jpeg');
    assert.equal(uploaded.status, 200);
    assert.equal(typeof uploaded.body.id, 'number');

    assert.equal((await rest('GET', '/albums/shared', ALEX)).body.items.length, 0);
    assert.equal((await rest('GET', `/albums/${id}`, ALEX)).status, 403);
    assert.equal((await rest('PUT', `/albums/${id}/shares`, ME, { profiles: [{ profileId: ALEX, expiration: 'ONE_HOUR' }] })).status, 204);
    assert.deepEqual((await rest('GET', `/albums/${id}/shares`, ME)).body.profileIds, [ALEX]);

    const shared = (await rest('GET', '/albums/shared', ALEX)).body.items;
    assert.equal(shared.length, 1);
    assert.deepEqual(shared[0].owner, { profileId: ME, displayName: 'Me' });
    assert.equal(shared[0].album.imageCount, 1);
    const detail = await rest('GET', `/albums/${id}`, ALEX);
    assert.equal(detail.body.items[0].processing, true, 'a new item is processing at first');
    assert.equal((await rest('GET', `/albums/${id}`, ALEX)).body.items[0].processing, false);
    // The media host serves exactly the uploaded bytes under their SHA-256.
    const url = new URL(detail.body.items[0].url);
    assert.equal(url.pathname.split('/').pop(), createHash('sha256').update(photo).digest('hex'));
    assert.deepEqual((await rest('GET', url.pathname, ALEX)).bytes, photo);
    // Items a viewer opened are kept per viewer; the owner's own openings are not.
    const itemId = detail.body.items[0].id;
    assert.equal((await rest('POST', `/albums/${id}/items/${itemId}/views`, ALEX)).status, 204);
    assert.equal((await rest('POST', `/albums/${id}/items/${itemId}/views`, ME)).status, 204);
    assert.equal((await rest('POST', `/albums/${id}/items/999999/views`, ALEX)).status, 404);
    assert.deepEqual((service.control.state.data.albums as AlbumsData).albums[String(id)].itemViews, { [ALEX]: [itemId] });
  });

  test('a ONCE share lets the member in for one opening; limits, renames, order and unknown expirations', async () => {
    service.control.seed({ albums: { nextAlbumId: 7, nextItemId: 1, albums: {}, maxAlbums: { [ME]: 1 }, drawer: {}, profileMedia: {}, entitlements: {}, uploads: {}, verifications: {}, processingReads: 0 } });
    const { id } = (await rest('POST', '/albums', ME, { name: 'One' })).body;
    assert.equal((await rest('POST', '/albums', ME, { name: 'Two' })).status, 403);
    assert.deepEqual((await rest('GET', '/me/albums/limits', ME)).body, { maxAlbums: 1 });
    (service.control.state.data.albums as AlbumsData).albumVideoLimits = { [ME]: { maxVideosPerAlbum: 3, minVideoDurationMs: 2000, maxUploadBytes: 50_000_000 } };
    assert.deepEqual((await rest('GET', '/me/albums/limits', ME)).body, { maxAlbums: 1, maxVideosPerAlbum: 3, minVideoDurationMs: 2000, maxUploadBytes: 50_000_000 });
    assert.equal((await rest('PUT', `/albums/${id}/shares`, ME, { profiles: [{ profileId: ALEX, expiration: 'SOMETIMES' }] })).status, 400);
    await rest('PUT', `/albums/${id}/shares`, ME, { profiles: [{ profileId: ALEX, expiration: 'ONCE' }] });
    assert.equal((await rest('POST', `/albums/${id}/views`, ALEX)).status, 204);
    assert.equal((await rest('POST', `/albums/${id}/views`, ALEX)).status, 403);
    assert.equal((await rest('GET', '/albums/shared', ALEX)).body.items.length, 0);

    await rest('PATCH', `/albums/${id}`, ME, { name: 'Renamed' });
    for (const n of [1, 2]) await rest('POST', `/albums/${id}/items?width=1&height=1&announce=false`, ME, Buffer.from([n]), 'image/jpeg');
    const items = (await rest('GET', `/albums/${id}`, ME)).body.items.map((i: { id: number }) => i.id);
    assert.equal((await rest('PUT', `/albums/${id}/items/order`, ME, { itemIds: [...items].reverse() })).status, 204);
    const after = await rest('GET', `/albums/${id}`, ME);
    assert.equal(after.body.name, 'Renamed');
    assert.deepEqual(after.body.items.map((i: { id: number }) => i.id), [...items].reverse());
    assert.equal((await rest('PATCH', `/albums/${id}`, ALEX, { name: 'Mine now' })).status, 403);
  });

  test('chat media answers its record and can be kept in the drawer; profile uploads list as profile media', async () => {
    const chat = await rest('POST', '/media/chat?durationMs=0', ME, Buffer.from('voice'), 'audio/aac');
    assert.equal(chat.status, 200);
    assert.match(chat.body.hash, /^[0-9a-f]{64}$/);
    assert.equal(typeof chat.body.mediaId, 'string');
    assert.equal((await rest('PUT', `/me/media/${chat.body.mediaId}`, ME)).status, 204);
    assert.equal((await rest('GET', '/me/media', ME)).body.items[0].mediaId, chat.body.mediaId);

    const profile = await rest('POST', '/media/profile?thumbnail=10,0,10,0', ME, Buffer.from('face'), 'image/jpeg');
    assert.equal(profile.body.state, 'processing');
    assert.deepEqual((await rest('GET', '/me/profile/media', ME)).body.items.map((m: { hash: string }) => m.hash), [profile.body.hash]);
    assert.equal((await rest('DELETE', `/me/profile/media/${profile.body.hash}`, ME)).status, 204);
    assert.equal((await rest('DELETE', `/me/profile/media/${profile.body.hash}`, ME)).status, 404);
  });

  test('shares post an album message; a group share lets its members in under slow mode; a profile lists what it shared', async () => {
    const SAM = '103';
    service.control.seed({ profiles: { own: {}, cards: { [ME]: { displayName: 'Me' }, [ALEX]: { displayName: 'Alex' }, [SAM]: { displayName: 'Sam' } } } });
    const { id } = (await rest('POST', '/albums', ME, { name: 'Trip' })).body;
    await rest('POST', `/albums/${id}/items?width=1&height=1&announce=false`, ME, Buffer.from([1]), 'image/jpeg');
    assert.deepEqual((await rest('GET', `/profiles/${ME}/albums`, ALEX)).body, { hasAlbums: true, items: [] });
    await rest('PUT', `/albums/${id}/shares`, ME, { profiles: [{ profileId: ALEX, expiration: 'INDEFINITE' }] });
    const listed = (await rest('GET', `/profiles/${ME}/albums`, ALEX)).body;
    assert.deepEqual([listed.hasAlbums, listed.items.map((a: { id: number; name: string }) => [a.id, a.name])], [true, [[id, 'Trip']]]);
    assert.match(listed.items[0].cover.blurredUrl, /blur=1$/);
    assert.deepEqual((await rest('GET', `/profiles/${ALEX}/albums`, ME)).body, { hasAlbums: false, items: [] });
    const direct = (await rest('GET', `/conversations/${ME}:${ALEX}/messages`, ALEX)).body.items;
    assert.deepEqual(direct.map((m: { type: string; senderId: string; body: { albumId: number; name: string } }) => [m.type, m.senderId, m.body.albumId, m.body.name]),
      [['Album', ME, id, 'Trip']]);

    const group = (await rest('POST', '/groups', ALEX, { name: 'Hikers', profileIds: [ME, SAM] })).body;
    await rest('PUT', `/groups/${group.id}/membership`, ME);
    await rest('PUT', `/groups/${group.id}/membership`, SAM);
    await rest('PATCH', `/groups/${group.id}`, ALEX, { slowModeSeconds: 30 });
    assert.equal((await rest('PUT', `/groups/${group.id}/albums/${id}`, ALEX, { expiration: 'INDEFINITE' })).status, 403, 'only the owner shares an album');
    assert.equal((await rest('PUT', `/groups/${group.id}/albums/${id}`, ME, { expiration: 'SOMETIMES' })).status, 400);
    assert.equal((await rest('GET', `/albums/${id}`, SAM)).status, 403);
    assert.equal((await rest('PUT', `/groups/${group.id}/albums/${id}`, ME, { expiration: 'ONE_HOUR' })).status, 204);
    assert.equal((await rest('GET', `/albums/${id}`, SAM)).status, 200);
    const again = await rest('PUT', `/groups/${group.id}/albums/${id}`, ME, { expiration: 'ONE_HOUR' });
    assert.deepEqual([again.status, again.body.code, again.body.reason], [429, 'rate_limited', 'slow_mode']);
    const posted = (await rest('GET', `/conversations/group:${group.id}/messages`, SAM)).body.items.filter((m: { type: string }) => m.type === 'Album');
    assert.deepEqual(posted.map((m: { body: { albumId: number; expirationType: string } }) => [m.body.albumId, m.body.expirationType]), [[id, 'ONE_HOUR']]);
  });

  test('items from media take the drawer or the member\'s own chat uploads, never someone else\'s', async () => {
    const { id } = (await rest('POST', '/albums', ME, { name: 'Saved' })).body;
    const mine = (await rest('POST', '/media/chat', ME, Buffer.from('\xff\xd8mine', 'latin1'), 'image/jpeg')).body;
    const theirs = (await rest('POST', '/media/chat', ALEX, Buffer.from('\xff\xd8theirs', 'latin1'), 'image/jpeg')).body;
    assert.equal((await rest('POST', `/albums/${id}/items/from-media`, ME, { mediaIds: [theirs.mediaId], announce: false })).status, 404);
    assert.equal((await rest('POST', `/albums/${id}/items/from-media`, ME, { mediaIds: [], announce: false })).status, 400);
    assert.equal((await rest('POST', `/albums/${id}/items/from-media`, ALEX, { mediaIds: [theirs.mediaId], announce: false })).status, 403);
    assert.equal((await rest('POST', `/albums/${id}/items/from-media`, ME, { mediaIds: [mine.mediaId], announce: true })).status, 204);
    const items = (await rest('GET', `/albums/${id}`, ME)).body.items;
    assert.deepEqual(items.map((i: { contentType: string; url: string }) => [i.contentType, new URL(i.url).pathname.split('/').pop()]), [['image/jpeg', mine.hash]]);
  });

  test('a verification selfie needs consent and a profile photo, and a few tries a day', async () => {
    const selfie = Buffer.from('\xff\xd8\xff\xdbselfie', 'latin1');
    assert.equal((await rest('GET', '/me/verification', ME)).body.state, 'none');
    assert.equal((await rest('POST', '/me/verification/pose', ME)).status, 200);
    assert.equal((await rest('POST', '/me/verification', ME, selfie, 'image/jpeg')).body.code, 'consent_required');
    const refused = await rest('POST', '/me/verification?consent=true', ME, selfie, 'image/jpeg');
    assert.deepEqual([refused.status, refused.body.code, refused.body.reason], [409, 'profile_photo_required', 'photo']);

    await rest('POST', '/media/profile?thumbnail=10,0,10,0', ME, Buffer.from('face'), 'image/jpeg');
    for (let i = 0; i < 3; i++) assert.equal((await rest('POST', '/me/verification?consent=true', ME, selfie, 'image/jpeg')).body.state, 'pending');
    assert.equal((await rest('POST', '/me/verification?consent=true', ME, selfie, 'image/jpeg')).body.code, 'rate_limited');
    assert.equal((await rest('GET', '/me/verification', ME)).body.state, 'pending');
    assert.equal((await rest('DELETE', '/me/verification', ME)).status, 204);
    assert.equal((await rest('GET', '/me/verification', ME)).body.state, 'none');
  });
});
