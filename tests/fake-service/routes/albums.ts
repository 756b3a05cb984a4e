// Albums and media: the member's own albums and their items, shares with
// expiry, albums others shared, the drawer, profile photos and videos,
// entitlements, the verification selfie, and the media host's address for
// what was uploaded. Records live under state.data.albums (albums-data.ts);
// the streamed uploads (uploads.ts) add to them.

import { ProblemError, json, type Answer, type RequestContext, type Router } from '../router.ts';
import { bearerProfile } from './auth-data.ts';
import {
  addItem, albumsData, createAlbum, SHARE_EXPIRATIONS, shareActive, type Album, type AlbumItem, type AlbumsData, type ShareExpiration,
} from './albums-data.ts';
import type { ServiceData } from '../state.ts';
import { chat, ChatProblem, displayName, sendMessage, type Delivery } from './chat-data.ts';
import { pushFrames } from './chat.ts';
import { pictureUrl } from './media.ts';
import { mediaOf, profiles, showProfileMedia } from './profiles.ts';
import { rightNowEntitlements } from './rightnow.ts';
import { recordUpload } from './uploads.ts';

export const UPLOADS_PATH = '/media/uploads';
const VERIFICATION_TRIES_PER_DAY = 3;

export function mediaUrl(ctx: RequestContext, data: AlbumsData, hash: string): string {
  return data.uploads[hash] ? `${ctx.origin}${UPLOADS_PATH}/${hash}` : pictureUrl(ctx.origin, hash);
}

function itemRecord(ctx: RequestContext, data: AlbumsData, item: AlbumItem): Record<string, unknown> {
  const url = mediaUrl(ctx, data, item.hash);
  const video = item.contentType.startsWith('video/');
  return {
    id: item.id, contentType: item.contentType, url, thumbnailUrl: url, blurredUrl: `${url}?blur=1`,
    posterUrl: video ? `${url}?poster=1` : null, processing: item.processingReads > 0,
  };
}

function cover(ctx: RequestContext, data: AlbumsData, album: Album): Record<string, unknown> | null {
  const first = album.items[0];
  if (!first) return null;
  const url = mediaUrl(ctx, data, first.hash);
  return { thumbnailUrl: url, blurredUrl: `${url}?blur=1` };
}

function summary(ctx: RequestContext, data: AlbumsData, album: Album): Record<string, unknown> {
  const videoCount = album.items.filter((i) => i.contentType.startsWith('video/')).length;
  return { id: album.id, name: album.name, cover: cover(ctx, data, album), videoCount, imageCount: album.items.length - videoCount };
}

function albumOf(ctx: RequestContext, id: string): Album {
  const album = albumsData(ctx.state.data).albums[id];
  if (!album) throw new ProblemError(404, 'not_found', 'No such album');
  return album;
}

function ownAlbum(ctx: RequestContext, id: string): { album: Album; self: string } {
  const self = bearerProfile(ctx);
  const album = albumOf(ctx, id);
  if (album.ownerId !== self) throw new ProblemError(403, 'forbidden', 'Not your album');
  return { album, self };
}

// The owner, or a profile with a share that still lets it in.
function visibleAlbum(ctx: RequestContext, id: string): { album: Album; self: string } {
  const self = bearerProfile(ctx);
  const album = albumOf(ctx, id);
  if (album.ownerId === self) return { album, self };
  const share = album.shares[self];
  if (!share || !shareActive(share, album.views[self] ?? 0, Date.now())) throw new ProblemError(403, 'forbidden', 'This album is not shared with you');
  return { album, self };
}

function sharedWith(data: AlbumsData, profileId: string): Album[] {
  const now = Date.now();
  return Object.values(data.albums).filter((a) => a.ownerId !== profileId && a.shares[profileId]
    && shareActive(a.shares[profileId], a.views[profileId] ?? 0, now));
}

function readProcessing(list: { processingReads: number }[]): void {
  for (const item of list) if (item.processingReads > 0) item.processingReads--;
}

const done: Answer = { status: 204 };

// A share shows in the chat as an "Album" message, sent by the owner.
function shareMessage(ctx: RequestContext, album: Album, to: { profileId: string } | { groupId: string }, expiration: ShareExpiration): Delivery {
  const data = albumsData(ctx.state.data);
  const body = { albumId: album.id, name: album.name, expirationType: expiration, previewUrl: cover(ctx, data, album)?.thumbnailUrl ?? null };
  try {
    return sendMessage(chat(ctx.state.data), album.ownerId, { to, type: 'Album', body }, Date.now());
  } catch (error) {
    if (!(error instanceof ChatProblem)) throw error;
    const { code, title, status: _status, ...extra } = error.body;
    throw new ProblemError(error.status, String(code), String(title), undefined, extra);
  }
}

function checkExpiration(value: unknown): ShareExpiration {
  const expiration = (value ?? 'INDEFINITE') as ShareExpiration;
  if (!SHARE_EXPIRATIONS.includes(expiration)) throw new ProblemError(400, 'invalid_expiration', `Unknown expiration ${String(expiration)}`);
  return expiration;
}

// The member's profile media: what was uploaded and ordered here, else the
// pictures of the card others see (seeded members start with those).
function ownProfileMedia(data: ServiceData, profileId: string): AlbumsData['profileMedia'][string] {
  const store = albumsData(data);
  const card = profiles(data).cards[profileId];
  store.profileMedia[profileId] ??= card ? mediaOf(card).map((m) => ({ hash: m.hash, type: m.type === 'video' ? 'video' : 'image', processingReads: 0 })) : [];
  return store.profileMedia[profileId];
}

export function register(router: Router): void {
  router.on('GET', '/api/v1/me/albums', (ctx) => {
    const self = bearerProfile(ctx);
    const data = albumsData(ctx.state.data);
    return json(200, { items: Object.values(data.albums).filter((a) => a.ownerId === self).map((a) => summary(ctx, data, a)) });
  });

  router.on('GET', '/api/v1/me/albums/limits', (ctx) => {
    const data = albumsData(ctx.state.data);
    const self = bearerProfile(ctx);
    const max = data.maxAlbums[self];
    return json(200, { ...(max === undefined ? {} : { maxAlbums: max }), ...(data.albumVideoLimits?.[self] ?? {}) });
  });

  router.on('POST', '/api/v1/albums', (ctx) => {
    const self = bearerProfile(ctx);
    const { name } = ctx.json<{ name?: unknown }>();
    if (typeof name !== 'string' || name.trim() === '' || name.length > 64) throw new ProblemError(400, 'invalid_name', 'An album needs a name of 1 to 64 characters');
    const data = albumsData(ctx.state.data);
    const max = data.maxAlbums[self];
    if (max !== undefined && Object.values(data.albums).filter((a) => a.ownerId === self).length >= max) {
      throw new ProblemError(403, 'album_limit', 'No more albums on this account');
    }
    return json(201, { id: createAlbum(data, self, name.trim()).id });
  });

  router.on('GET', '/api/v1/albums/shared', (ctx) => {
    const self = bearerProfile(ctx);
    const data = albumsData(ctx.state.data);
    const videoOnly = ctx.query.get('videoOnly') === 'true';
    const items = sharedWith(data, self)
      .filter((a) => !videoOnly || a.items.some((i) => i.contentType.startsWith('video/')))
      .map((album) => ({ album: summary(ctx, data, album), owner: { profileId: album.ownerId, displayName: displayName(ctx.state.data, album.ownerId) } }));
    return json(200, { items });
  });

  router.on('GET', '/api/v1/albums/:id', (ctx, { id }) => {
    const { album } = visibleAlbum(ctx, id);
    const data = albumsData(ctx.state.data);
    const answer = { id: album.id, name: album.name, items: album.items.map((i) => itemRecord(ctx, data, i)) };
    readProcessing(album.items);
    return json(200, answer);
  });

  router.on('PATCH', '/api/v1/albums/:id', (ctx, { id }) => {
    const { album } = ownAlbum(ctx, id);
    const { name } = ctx.json<{ name?: unknown }>();
    if (typeof name !== 'string' || name.trim() === '' || name.length > 64) throw new ProblemError(400, 'invalid_name', 'An album needs a name of 1 to 64 characters');
    album.name = name.trim();
    return done;
  });

  router.on('DELETE', '/api/v1/albums/:id', (ctx, { id }) => {
    ownAlbum(ctx, id);
    delete albumsData(ctx.state.data).albums[id];
    return done;
  });

  router.on('PUT', '/api/v1/albums/:id/items/order', (ctx, { id }) => {
    const { album } = ownAlbum(ctx, id);
    const { itemIds } = ctx.json<{ itemIds?: unknown }>();
    const ids = Array.isArray(itemIds) ? itemIds.map(Number) : [];
    if (ids.length !== album.items.length || !album.items.every((i) => ids.includes(i.id))) {
      throw new ProblemError(400, 'invalid_order', 'The order must name every item once');
    }
    album.items.sort((a, b) => ids.indexOf(a.id) - ids.indexOf(b.id));
    return done;
  });

  router.on('POST', '/api/v1/albums/:id/items/from-media', (ctx, { id }) => {
    const { album, self } = ownAlbum(ctx, id);
    const data = albumsData(ctx.state.data);
    const { mediaIds } = ctx.json<{ mediaIds?: unknown }>();
    if (!Array.isArray(mediaIds) || mediaIds.length === 0) throw new ProblemError(400, 'invalid_body', 'mediaIds must name media');
    // The member's drawer, or media the member uploaded for a chat.
    const found = mediaIds.map(String).map((mediaId) => {
      const kept = (data.drawer[self] ?? []).find((m) => m.mediaId === mediaId);
      if (kept) return { hash: kept.hash, contentType: kept.contentType };
      const uploaded = Object.entries(data.uploads).find(([, u]) => u.profileId === self && u.mediaId === mediaId);
      if (!uploaded) throw new ProblemError(404, 'not_found', `No media ${mediaId}`);
      return { hash: uploaded[0], contentType: uploaded[1].contentType };
    });
    for (const media of found) addItem(data, album, media.hash, media.contentType);
    return done;
  });

  router.on('DELETE', '/api/v1/albums/:id/items/:itemId', (ctx, { id, itemId }) => {
    const { album } = ownAlbum(ctx, id);
    const before = album.items.length;
    album.items = album.items.filter((i) => String(i.id) !== itemId);
    if (album.items.length === before) throw new ProblemError(404, 'not_found', 'No such item');
    return done;
  });

  router.on('GET', '/api/v1/albums/:id/items/:itemId/poster', (ctx, { id, itemId }) => {
    const { album } = visibleAlbum(ctx, id);
    const item = album.items.find((i) => String(i.id) === itemId);
    if (!item) throw new ProblemError(404, 'not_found', 'No such item');
    return json(200, { url: `${mediaUrl(ctx, albumsData(ctx.state.data), item.hash)}?poster=1` });
  });

  router.on('PUT', '/api/v1/albums/:id/shares', (ctx, { id }) => {
    const { album, self } = ownAlbum(ctx, id);
    const { profiles: list } = ctx.json<{ profiles?: unknown }>();
    if (!Array.isArray(list)) throw new ProblemError(400, 'invalid_body', 'profiles must be a list');
    const now = Date.now();
    const shares = (list as { profileId?: unknown; expiration?: unknown }[]).map((entry) => {
      const profileId = String(entry?.profileId ?? '');
      if (!/^\d{1,19}$/.test(profileId) || profileId === self) throw new ProblemError(400, 'invalid_profile', 'A share needs another profile id');
      return { profileId, expiration: checkExpiration(entry?.expiration) };
    });
    for (const { profileId, expiration } of shares) {
      const delivery = shareMessage(ctx, album, { profileId }, expiration);
      album.shares[profileId] = { expiration, sharedAt: now };
      album.views[profileId] = 0;
      pushFrames(ctx.ws, delivery.frames);
    }
    return done;
  });

  router.on('GET', '/api/v1/albums/:id/shares', (ctx, { id }) => {
    const { album } = ownAlbum(ctx, id);
    return json(200, { profileIds: Object.keys(album.shares), shares: album.shares });
  });

  router.on('DELETE', '/api/v1/albums/:id/shares/:profileId', (ctx, { id, profileId }) => {
    const { album } = ownAlbum(ctx, id);
    delete album.shares[profileId];
    return done;
  });

  // A group share lets every active member in and posts the album into the group chat, under slow mode.
  router.on('PUT', '/api/v1/groups/:id/albums/:albumId', (ctx, { id, albumId }) => {
    const { album } = ownAlbum(ctx, albumId);
    const group = chat(ctx.state.data).groups[id];
    if (!group) throw new ProblemError(404, 'not_found', 'No such group');
    const expiration = checkExpiration(ctx.json<{ expiration?: unknown }>()?.expiration);
    const delivery = shareMessage(ctx, album, { groupId: id }, expiration);
    const now = Date.now();
    for (const member of group.members) {
      if (member.status !== 'ACTIVE' || member.profileId === album.ownerId) continue;
      album.shares[member.profileId] = { expiration, sharedAt: now };
      album.views[member.profileId] = 0;
    }
    pushFrames(ctx.ws, delivery.frames);
    return done;
  });

  router.on('GET', '/api/v1/profiles/:id/albums', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = albumsData(ctx.state.data);
    const theirs = Object.values(data.albums).filter((a) => a.ownerId === id);
    const items = sharedWith(data, self).filter((a) => a.ownerId === id).map((a) => ({ id: a.id, name: a.name, cover: cover(ctx, data, a) }));
    return json(200, { hasAlbums: theirs.length > 0, items });
  });

  router.on('POST', '/api/v1/albums/:id/views', (ctx, { id }) => {
    const { album, self } = visibleAlbum(ctx, id);
    if (album.ownerId !== self) album.views[self] = (album.views[self] ?? 0) + 1;
    return done;
  });

  router.on('POST', '/api/v1/albums/:id/items/:itemId/views', (ctx, { id, itemId }) => {
    const { album, self } = visibleAlbum(ctx, id);
    if (!album.items.some((i) => String(i.id) === itemId)) throw new ProblemError(404, 'not_found', 'No such item');
    if (album.ownerId !== self) (album.itemViews[self] ??= []).push(Number(itemId));
    return done;
  });

  router.on('GET', '/api/v1/me/media', (ctx) => {
    const data = albumsData(ctx.state.data);
    const drawer = data.drawer[bearerProfile(ctx)] ?? [];
    const items = drawer.map((m) => {
      const url = mediaUrl(ctx, data, m.hash);
      return { mediaId: m.mediaId, state: m.processingReads > 0 ? 'processing' : 'ready', url, thumbnailUrl: url, type: m.contentType.startsWith('video/') ? 'video' : 'image' };
    });
    readProcessing(drawer);
    return json(200, { items });
  });

  router.on('PUT', '/api/v1/me/media/:mediaId', (ctx, { mediaId }) => {
    const self = bearerProfile(ctx);
    const data = albumsData(ctx.state.data);
    const upload = Object.entries(data.uploads).find(([, u]) => u.profileId === self && u.mediaId === mediaId);
    if (!upload) throw new ProblemError(404, 'not_found', 'No such media');
    const drawer = (data.drawer[self] ??= []);
    if (!drawer.some((m) => m.mediaId === mediaId)) drawer.push({ mediaId, hash: upload[0], contentType: upload[1].contentType, processingReads: 0 });
    return done;
  });

  router.on('DELETE', '/api/v1/me/media/:mediaId', (ctx, { mediaId }) => {
    const data = albumsData(ctx.state.data);
    const self = bearerProfile(ctx);
    data.drawer[self] = (data.drawer[self] ?? []).filter((m) => m.mediaId !== mediaId);
    return done;
  });

  router.on('GET', '/api/v1/me/profile/media', (ctx) => {
    const list = ownProfileMedia(ctx.state.data, bearerProfile(ctx));
    const items = list.map((m) => ({ hash: m.hash, type: m.type, state: m.processingReads > 0 ? 'processing' : 'ready' }));
    readProcessing(list);
    return json(200, { items });
  });

  router.on('PUT', '/api/v1/me/profile/media', (ctx) => {
    const self = bearerProfile(ctx);
    const data = albumsData(ctx.state.data);
    const { hashes } = ctx.json<{ hashes?: unknown }>();
    if (!Array.isArray(hashes)) throw new ProblemError(400, 'invalid_body', 'hashes must be a list');
    const known = ownProfileMedia(ctx.state.data, self);
    const order = hashes.map(String);
    const missing = order.find((h) => !known.some((m) => m.hash === h));
    if (missing) throw new ProblemError(404, 'not_found', `No profile media ${missing}`);
    data.profileMedia[self] = order.map((h) => known.find((m) => m.hash === h)!);
    showProfileMedia(ctx.state.data, self, data.profileMedia[self]);
    return done;
  });

  router.on('DELETE', '/api/v1/me/profile/media/:hash', (ctx, { hash }) => {
    const self = bearerProfile(ctx);
    const data = albumsData(ctx.state.data);
    const before = ownProfileMedia(ctx.state.data, self).length;
    data.profileMedia[self] = (data.profileMedia[self] ?? []).filter((m) => m.hash !== hash);
    if (data.profileMedia[self].length === before) throw new ProblemError(404, 'not_found', 'No such profile media');
    return done;
  });

  // The member's entitlements: those seeded for the member, then the Now
  // allowances for keys not seeded.
  router.on('GET', '/api/v1/me/entitlements', (ctx) => {
    const keys = (ctx.query.get('keys') ?? '').split(',').filter(Boolean);
    const self = bearerProfile(ctx);
    const seeded = albumsData(ctx.state.data).entitlements[self] ?? [];
    const all = [...seeded, ...rightNowEntitlements(ctx.state.data, self).filter((e) => !seeded.some((s) => s.key === e.key))];
    return json(200, { items: all.filter((e) => keys.length === 0 || keys.includes(e.key)) });
  });

  // Small bodies that need no streaming: Now photos and verification selfies.
  // A Now photo comes with its crop and thumbnail rectangles in pixels.
  router.on('POST', '/api/v1/media/rightnow', (ctx) => {
    const edges = ['cropTop', 'cropBottom', 'cropLeft', 'cropRight', 'thumbnailTop', 'thumbnailBottom', 'thumbnailLeft', 'thumbnailRight'];
    if (!edges.every((k) => /^\d+$/.test(ctx.query.get(k) ?? '')) || ctx.query.get('rotate') === null || ctx.query.get('flipVertical') === null) {
      throw new ProblemError(400, 'invalid_query', 'The crop, thumbnail, rotate and flipVertical are required');
    }
    if (ctx.body.length === 0) throw new ProblemError(400, 'invalid_body', 'A photo is required');
    const upload = recordUpload(ctx.state.data, bearerProfile(ctx), ctx.header('content-type') ?? 'application/octet-stream', ctx.body);
    const url = `${ctx.origin}${UPLOADS_PATH}/${upload.hash}`;
    return json(200, { mediaId: upload.mediaId, thumbnailUrl: url });
  });

  // Photo verification: a selfie is compared with the profile's photos, so
  // a profile without any is refused; a few tries a day.
  const verificationState = (ctx: RequestContext) => ({ state: (albumsData(ctx.state.data).verifications[bearerProfile(ctx)] ?? []).length > 0 ? 'pending' : 'none' });
  router.on('GET', '/api/v1/me/verification', (ctx) => json(200, verificationState(ctx)));
  router.on('POST', '/api/v1/me/verification/pose', (ctx) => {
    bearerProfile(ctx);
    return json(200, { id: 'hand_on_chin', description: 'Put one hand on your chin and look into the camera.' });
  });
  router.on('POST', '/api/v1/me/verification', (ctx) => {
    const self = bearerProfile(ctx);
    if (ctx.query.get('consent') !== 'true') throw new ProblemError(400, 'consent_required', 'The member must agree to the check');
    if (ctx.body.length === 0) throw new ProblemError(400, 'invalid_body', 'A selfie is required');
    if (!ownProfileMedia(ctx.state.data, self).some((m) => m.type === 'image')) {
      throw new ProblemError(409, 'profile_photo_required', 'A profile photo is needed first', undefined, { reason: 'photo' });
    }
    const data = albumsData(ctx.state.data);
    if ((data.verifications[self] ?? []).length >= VERIFICATION_TRIES_PER_DAY) throw new ProblemError(429, 'rate_limited', 'Too many selfies today');
    const upload = recordUpload(ctx.state.data, self, ctx.header('content-type') ?? 'application/octet-stream', ctx.body);
    (data.verifications[self] ??= []).push(upload.hash);
    return json(200, verificationState(ctx));
  });
  router.on('DELETE', '/api/v1/me/verification', (ctx) => {
    delete albumsData(ctx.state.data).verifications[bearerProfile(ctx)];
    return done;
  });

  router.on('GET', `${UPLOADS_PATH}/:hash`, (ctx, { hash }) => {
    const data = albumsData(ctx.state.data);
    if (data.drawerGalleryMediaAway) return { status: 503, body: 'media host away' };
    const upload = data.uploads[hash];
    if (!upload?.body) return { status: 404, body: 'no such upload' };
    return { status: 200, headers: { 'content-type': upload.contentType }, body: Buffer.from(upload.body, 'base64') };
  });
}
