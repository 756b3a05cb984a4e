// Now posts and cruising spots: the member's position, the Now entitlements
// (counting down), posts with their requests and group sessions, and spots
// by area with votes, check-ins (by hand, or automatic on a position update
// near a spot), arrivals and chat requests to anonymous persons there. Data lives under
// state.data.rightnow; a member's position is what PUT /me/location set.

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { albumsData } from './albums-data.ts';
import { bearerProfile } from './auth-data.ts';
import { member } from './member.ts';
import { profiles } from './profiles.ts';
import { recordUpload } from './uploads.ts';

export interface NowPost {
  id: number;
  ownerId: string;
  status: 'ACTIVE' | 'HIDDEN' | 'CANCELLED';
  createdAt: number;
  expiresAt: number;
  startsAt: number | null;
  fields: Record<string, unknown>;
  geohash: string | null;
}

export interface Spot {
  id: string;
  name: string;
  description: string | null;
  category: string;
  lat: number;
  lon: number;
  status: 'pending' | 'approved' | 'rejected';
  suggestedBy: string;
  votes: Record<string, 'confirm' | 'reject'>;
  // the upload hash of its photo, and who added it
  photo?: { hash: string; by: string; reports: string[] } | null;
}

export interface RightNowData {
  // profile id -> posts left (a member not listed has `defaultPosts`)
  remaining: Record<string, number>;
  defaultPosts: number;
  locations: Record<string, string>;
  posts: NowPost[];
  requests: { id: number; postId: number; fromId: string; status: 'PENDING' | 'ACCEPTED' | 'REJECTED' }[];
  attendance: Record<string, Record<string, { state: string; minutes: number | null }>>;
  spots: Spot[];
  // profile id -> check-in; `handle` names the person to others at the spot
  checkIns: Record<string, { spotId: string; anonymous: boolean; handle: string }>;
  // chat requests at spots, from a profile to a handle
  spotRequests: { spotId: string; fromId: string; handle: string }[];
  arrivals: Record<string, { spotId: string; minutes: number }>;
  nextId: number;
}

export function initialRightNowData(): RightNowData {
  return { remaining: {}, defaultPosts: 3, locations: {}, posts: [], requests: [], attendance: {}, spots: [], checkIns: {}, spotRequests: [], arrivals: {}, nextId: 1 };
}

export function rightNow(data: ServiceData): RightNowData {
  data.rightnow = { ...initialRightNowData(), ...(data.rightnow as Partial<RightNowData> | undefined) };
  return data.rightnow as RightNowData;
}

const BASE32 = '0123456789bcdefghjkmnpqrstuvwxyz';
const CHECK_IN_METERS = 300;
const VOTE_METERS = 2000;

/** The centre of a geohash cell. */
export function decodeGeohash(hash: string): { lat: number; lon: number } {
  const lat = [-90, 90];
  const lon = [-180, 180];
  let even = true;
  for (const c of hash) {
    const bits = BASE32.indexOf(c);
    if (bits < 0) throw new ProblemError(400, 'invalid_geohash', 'Not a geohash');
    for (let i = 4; i >= 0; i--) {
      const range = even ? lon : lat;
      const mid = (range[0] + range[1]) / 2;
      if ((bits >> i) & 1) range[0] = mid;
      else range[1] = mid;
      even = !even;
    }
  }
  return { lat: (lat[0] + lat[1]) / 2, lon: (lon[0] + lon[1]) / 2 };
}

export function encodeGeohash(lat: number, lon: number, length = 12): string {
  const la = [-90, 90];
  const lo = [-180, 180];
  let hash = '';
  let bits = 0;
  let count = 0;
  let even = true;
  while (hash.length < length) {
    const range = even ? lo : la;
    const value = even ? lon : lat;
    const mid = (range[0] + range[1]) / 2;
    bits = (bits << 1) | (value >= mid ? 1 : 0);
    if (value >= mid) range[0] = mid;
    else range[1] = mid;
    even = !even;
    if (++count === 5) {
      hash += BASE32[bits];
      bits = 0;
      count = 0;
    }
  }
  return hash;
}

function meters(a: { lat: number; lon: number }, b: { lat: number; lon: number }): number {
  const rad = Math.PI / 180;
  const x = (b.lon - a.lon) * rad * Math.cos(((a.lat + b.lat) / 2) * rad);
  const y = (b.lat - a.lat) * rad;
  return Math.sqrt(x * x + y * y) * 6_371_000;
}

function body(ctx: RequestContext): Record<string, unknown> {
  const value = ctx.json<unknown>();
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new ProblemError(400, 'invalid_body', 'A JSON object is required');
  return value as Record<string, unknown>;
}

function running(data: RightNowData, profileId: string, now: number): NowPost | undefined {
  return data.posts.find((p) => p.ownerId === profileId && p.status !== 'CANCELLED' && p.startsAt === null && p.expiresAt > now);
}

const uploadUrl = (ctx: RequestContext, hash: string) => `${ctx.origin}/media/uploads/${hash}`;

// The address of an uploaded Now photo by its media id, or null.
function nowPhotoUrl(ctx: RequestContext, mediaId: unknown): string | null {
  const found = Object.entries(albumsData(ctx.state.data).uploads).find(([, u]) => u.mediaId === mediaId);
  return found ? uploadUrl(ctx, found[0]) : null;
}

function postView(ctx: RequestContext, post: NowPost): Record<string, unknown> {
  const card = profiles(ctx.state.data).cards[post.ownerId] ?? {};
  const place = post.geohash && post.fields.shareLocation === true ? decodeGeohash(post.geohash) : null;
  const media = Array.isArray(post.fields.mediaIds) ? post.fields.mediaIds : [];
  const photo = media.length > 0 ? nowPhotoUrl(ctx, media[0]) : null;
  return {
    ...post.fields, id: post.id, status: post.status, expiresAt: post.expiresAt, startsAt: post.startsAt, createdAt: post.createdAt,
    profileId: post.ownerId, displayName: card.displayName ?? null, ...(place ? { lat: place.lat, lon: place.lon } : {}), ...(photo ? { thumbnailUrl: photo } : {}),
  };
}

function postOf(data: RightNowData, id: string): NowPost {
  const post = data.posts.find((p) => String(p.id) === id && p.status !== 'CANCELLED');
  if (!post) throw new ProblemError(404, 'not_found', 'No such post');
  return post;
}

function spotView(ctx: RequestContext, spot: Spot, self: string): Record<string, unknown> {
  const { votes, suggestedBy, photo, ...rest } = spot;
  const cards = profiles(ctx.state.data).cards;
  const present = Object.entries(rightNow(ctx.state.data).checkIns)
    .filter(([, c]) => c.spotId === spot.id)
    .map(([profileId, c]) => ({
      handle: c.handle, me: profileId === self,
      revealed: c.anonymous ? null : { profileId, displayName: cards[profileId]?.displayName ?? null },
    }));
  return {
    ...rest, myVote: votes[self] ?? null, mine: suggestedBy === self,
    photoUrl: photo ? uploadUrl(ctx, photo.hash) : null, photoMine: photo ? photo.by === self : false, present,
  };
}

function spotOf(data: RightNowData, id: string): Spot {
  const spot = data.spots.find((s) => s.id === id && s.status !== 'rejected');
  if (!spot) throw new ProblemError(404, 'not_found', 'No such spot', undefined, { reason: 'spot_not_found' });
  return spot;
}

function registerPosts(router: Router): void {
  router.on('PUT', '/api/v1/me/location', (ctx) => {
    const profileId = bearerProfile(ctx);
    const { geohash } = body(ctx);
    if (typeof geohash !== 'string' || geohash.length < 4) throw new ProblemError(400, 'invalid_body', 'A geohash is required');
    decodeGeohash(geohash);
    const data = rightNow(ctx.state.data);
    data.locations[profileId] = geohash;
    const prefs = member(ctx.state.data).settings[profileId]?.cruising as { autoCheckIn?: unknown } | undefined;
    if (prefs?.autoCheckIn === true) autoCheckIn(data, profileId, geohash);
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/location', (ctx) => {
    const geohash = rightNow(ctx.state.data).locations[bearerProfile(ctx)];
    return json(200, geohash ? { geohash, ...decodeGeohash(geohash) } : null);
  });

  router.on('GET', '/api/v1/rightnow/posts', (ctx) => {
    const self = bearerProfile(ctx);
    const now = Date.now();
    const items = rightNow(ctx.state.data).posts
      .filter((p) => p.expiresAt > now && (p.status === 'ACTIVE' || (p.status === 'HIDDEN' && p.ownerId === self)))
      .sort((a, b) => b.createdAt - a.createdAt)
      .map((p) => postView(ctx, p));
    return json(200, { items, nextCursor: null });
  });

  router.on('POST', '/api/v1/rightnow/posts', (ctx) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const fields = body(ctx);
    const now = Date.now();
    const left = data.remaining[self] ?? data.defaultPosts;
    if (left <= 0) throw new ProblemError(403, 'entitlement_limit', 'No posts left', undefined, { entitlement: 'rightnow.posts' });
    const startsAt = typeof fields.startsAt === 'number' ? fields.startsAt : null;
    if (startsAt === null && running(data, self, now)) throw new ProblemError(409, 'action_not_allowed', 'A post is running');
    if (!data.locations[self]) throw new ProblemError(409, 'action_not_allowed', 'No location');
    const hours = typeof fields.durationHours === 'number' && fields.durationHours > 0 ? fields.durationHours : 1;
    const post: NowPost = {
      id: data.nextId++, ownerId: self, status: fields.hidden === true ? 'HIDDEN' : 'ACTIVE', createdAt: now,
      expiresAt: (startsAt ?? now) + hours * 3_600_000, startsAt, fields: { ...fields, hidden: undefined }, geohash: data.locations[self],
    };
    data.posts.push(post);
    data.remaining[self] = left - 1;
    return json(201, postView(ctx, post));
  });

  router.on('GET', '/api/v1/me/rightnow/post', (ctx) => {
    const post = running(rightNow(ctx.state.data), bearerProfile(ctx), Date.now());
    return json(200, { post: post ? postView(ctx, post) : null });
  });

  router.on('GET', '/api/v1/me/rightnow/upcoming', (ctx) => {
    const self = bearerProfile(ctx);
    const now = Date.now();
    return json(200, { items: rightNow(ctx.state.data).posts.filter((p) => p.ownerId === self && p.startsAt !== null && p.startsAt > now && p.status !== 'CANCELLED').map((p) => postView(ctx, p)) });
  });

  router.on('PATCH', '/api/v1/rightnow/posts/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const post = postOf(rightNow(ctx.state.data), id);
    if (post.ownerId !== self) throw new ProblemError(403, 'forbidden', 'Not your post');
    if (post.expiresAt <= Date.now()) throw new ProblemError(409, 'action_not_allowed', 'The post is over');
    const change = body(ctx);
    if (typeof change.hidden === 'boolean') post.status = change.hidden ? 'HIDDEN' : 'ACTIVE';
    const { hidden: _hidden, ...rest } = change;
    post.fields = { ...post.fields, ...rest };
    return json(200, postView(ctx, post));
  });

  router.on('POST', '/api/v1/rightnow/posts/:id/cancel', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const post = postOf(rightNow(ctx.state.data), id);
    if (post.ownerId !== self) throw new ProblemError(403, 'forbidden', 'Not your post');
    post.status = 'CANCELLED';
    return { status: 204 };
  });

  router.on('POST', '/api/v1/rightnow/posts/:id/requests', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const post = postOf(data, id);
    if (data.requests.some((r) => r.postId === post.id && r.fromId === self)) throw new ProblemError(409, 'conflict', 'Already requested');
    data.requests.push({ id: data.nextId++, postId: post.id, fromId: self, status: post.fields.joinMode === 'open' ? 'ACCEPTED' : 'PENDING' });
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/rightnow/requests', (ctx) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const direction = ctx.query.get('direction');
    const items = data.requests.filter((r) => {
      const post = data.posts.find((p) => p.id === r.postId);
      return direction === 'sent' ? r.fromId === self : post?.ownerId === self;
    }).map((r) => ({ ...r, displayName: profiles(ctx.state.data).cards[r.fromId]?.displayName ?? null }));
    return json(200, { items });
  });

  router.on('PUT', '/api/v1/rightnow/requests/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const request = data.requests.find((r) => String(r.id) === id);
    const post = request && data.posts.find((p) => p.id === request.postId && p.status !== 'CANCELLED');
    if (!request || !post || post.ownerId !== self) throw new ProblemError(404, 'not_found', 'No such request');
    const { status } = body(ctx);
    if (status !== 'ACCEPTED' && status !== 'REJECTED') throw new ProblemError(400, 'invalid_body', 'Unknown status');
    request.status = status;
    return { status: 204 };
  });

  const groupView = (data: RightNowData, post: NowPost) => ({
    postId: post.id,
    members: [post.ownerId, ...data.requests.filter((r) => r.postId === post.id && r.status === 'ACCEPTED').map((r) => r.fromId)]
      .map((profileId) => ({ profileId, ...(data.attendance[String(post.id)]?.[profileId] ?? { state: 'NONE', minutes: null }) })),
  });

  router.on('GET', '/api/v1/rightnow/posts/:id/group', (ctx, { id }) => {
    bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const post = postOf(data, id);
    if (post.fields.group !== true) throw new ProblemError(404, 'not_found', 'Not a group session');
    return json(200, groupView(data, post));
  });

  router.on('PUT', '/api/v1/rightnow/posts/:id/attendance', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const post = postOf(data, id);
    const { state, minutes, geohash } = body(ctx);
    if (state === 'HERE') {
      if (typeof geohash !== 'string') throw new ProblemError(400, 'bad_request', 'No location', undefined, { reason: 'location_required' });
      if (post.geohash && meters(decodeGeohash(geohash), decodeGeohash(post.geohash)) > CHECK_IN_METERS) {
        throw new ProblemError(400, 'bad_request', 'Too far', undefined, { reason: 'too_far' });
      }
    }
    (data.attendance[id] ??= {})[self] = { state: String(state), minutes: typeof minutes === 'number' ? minutes : null };
    return json(200, groupView(data, post));
  });

  router.on('POST', '/api/v1/rightnow/posts/:id/leave', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    data.requests = data.requests.filter((r) => !(String(r.postId) === id && r.fromId === self));
    return { status: 204 };
  });
}

function nearSpot(spot: Spot, geohash: unknown, limit = CHECK_IN_METERS, reason = 'too_far'): void {
  if (typeof geohash !== 'string') throw new ProblemError(400, 'bad_request', 'No location', undefined, { reason: 'location_required' });
  if (meters(decodeGeohash(geohash), spot) > limit) throw new ProblemError(400, 'bad_request', 'Too far', undefined, { reason });
}

function checkIn(data: RightNowData, self: string, spotId: string, anonymous: boolean): void {
  const handle = data.checkIns[self]?.spotId === spotId ? data.checkIns[self].handle : `h${data.nextId++}`;
  data.checkIns[self] = { spotId, anonymous, handle };
}

// With automatic check-in on, a position within reach of a confirmed spot checks
// the member in there; moving away from it checks them out.
function autoCheckIn(data: RightNowData, self: string, geohash: string): void {
  const here = decodeGeohash(geohash);
  const near = data.spots.find((s) => s.status === 'approved' && meters(here, s) <= CHECK_IN_METERS);
  if (near) checkIn(data, self, near.id, data.checkIns[self]?.anonymous ?? false);
  else delete data.checkIns[self];
}

function registerSpots(router: Router): void {
  router.on('GET', '/api/v1/cruising/spots', (ctx) => {
    const self = bearerProfile(ctx);
    const area = (ctx.query.get('geohash') ?? '').slice(0, 4);
    if (area.length < 4) throw new ProblemError(400, 'invalid_query', 'geohash is required');
    const items = rightNow(ctx.state.data).spots
      .filter((s) => s.status !== 'rejected' && encodeGeohash(s.lat, s.lon, 4) === area)
      .map((s) => spotView(ctx, s, self));
    return json(200, { items });
  });

  router.on('GET', '/api/v1/cruising/spots/:id', (ctx, { id }) => json(200, spotView(ctx, spotOf(rightNow(ctx.state.data), id), bearerProfile(ctx))));

  router.on('POST', '/api/v1/cruising/spots', (ctx) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const { name, description, category, lat, lon } = body(ctx);
    if (typeof name !== 'string' || !name.trim() || typeof lat !== 'number' || typeof lon !== 'number') throw new ProblemError(400, 'validation_failed', 'Not a spot');
    if (data.spots.some((s) => s.status !== 'rejected' && meters(s, { lat, lon }) < 50)) throw new ProblemError(409, 'conflict', 'Duplicate', undefined, { reason: 'duplicate' });
    data.spots.push({
      id: String(data.nextId++), name: name.trim(), description: typeof description === 'string' ? description : null, category: String(category ?? 'other'),
      lat, lon, status: 'pending', suggestedBy: self, votes: {},
    });
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/cruising/spots/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const spot = spotOf(rightNow(ctx.state.data), id);
    if (spot.suggestedBy !== self) throw new ProblemError(403, 'forbidden', 'Not yours', undefined, { reason: 'not_your_spot' });
    if (spot.status === 'approved') throw new ProblemError(409, 'action_not_allowed', 'Approved', undefined, { reason: 'already_approved' });
    spot.status = 'rejected';
    return { status: 204 };
  });

  router.on('PATCH', '/api/v1/cruising/spots/:id', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const spot = spotOf(rightNow(ctx.state.data), id);
    if (spot.suggestedBy !== self && spot.photo?.by !== self) throw new ProblemError(403, 'forbidden', 'Not yours', undefined, { reason: 'not_your_spot' });
    const { name, description } = body(ctx);
    if (typeof name !== 'string' || !name.trim()) throw new ProblemError(400, 'validation_failed', 'A name is required');
    spot.name = name.trim();
    spot.description = typeof description === 'string' && description.trim() ? description.trim() : null;
    return { status: 204 };
  });

  // A spot's photo: one per spot; one removed after reports can't come back.
  router.on('POST', '/api/v1/cruising/spots/:id/photo', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const spot = spotOf(rightNow(ctx.state.data), id);
    if (spot.photo) throw new ProblemError(409, 'conflict', 'Has a photo', undefined, { reason: 'photo_exists' });
    if (ctx.body.length === 0) throw new ProblemError(400, 'invalid_body', 'A photo is required');
    nearSpot(spot, ctx.query.get('geohash') ?? undefined, VOTE_METERS, 'too_far_to_vote');
    const upload = recordUpload(ctx.state.data, self, ctx.header('content-type') ?? 'application/octet-stream', ctx.body);
    spot.photo = { hash: upload.hash, by: self, reports: [] };
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/cruising/spots/:id/photo', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const spot = spotOf(rightNow(ctx.state.data), id);
    if (!spot.photo || spot.photo.by !== self) throw new ProblemError(403, 'forbidden', 'Not yours', undefined, { reason: 'not_your_photo' });
    spot.photo = null;
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/cruising/spots/:id/photo/report', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const spot = spotOf(rightNow(ctx.state.data), id);
    if (!spot.photo) throw new ProblemError(404, 'not_found', 'No photo');
    if (!spot.photo.reports.includes(self)) spot.photo.reports.push(self);
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/cruising/spots/:id/vote', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const spot = spotOf(rightNow(ctx.state.data), id);
    if (spot.suggestedBy === self) throw new ProblemError(403, 'forbidden', 'Own spot', undefined, { reason: 'own_spot' });
    const { vote } = body(ctx);
    if (vote === null) delete spot.votes[self];
    else if (vote === 'confirm' || vote === 'reject') spot.votes[self] = vote;
    else throw new ProblemError(400, 'invalid_body', 'Unknown vote');
    const confirms = Object.values(spot.votes).filter((v) => v === 'confirm').length;
    if (spot.status === 'pending' && confirms >= 1) spot.status = 'approved';
    return json(200, spotView(ctx, spot, self));
  });

  router.on('PUT', '/api/v1/me/cruising/check-in', (ctx) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const { spotId, geohash, anonymous } = body(ctx);
    const spot = spotOf(data, String(spotId));
    nearSpot(spot, geohash);
    checkIn(data, self, spot.id, anonymous === true);
    return json(200, { checkIn: { spotId: spot.id, since: Date.now() } });
  });

  router.on('POST', '/api/v1/cruising/spots/:id/requests', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const spot = spotOf(data, id);
    const { handle } = body(ctx);
    const there = Object.entries(data.checkIns).find(([profileId, c]) => c.spotId === spot.id && c.handle === handle && profileId !== self);
    if (!there) throw new ProblemError(404, 'not_found', 'Nobody with that handle is here', undefined, { reason: 'person_not_found' });
    if (data.spotRequests.some((r) => r.spotId === spot.id && r.fromId === self && r.handle === handle)) {
      throw new ProblemError(409, 'conflict', 'Already asked', undefined, { reason: 'already_requested' });
    }
    data.spotRequests.push({ spotId: spot.id, fromId: self, handle: String(handle) });
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/me/cruising/check-in', (ctx) => {
    delete rightNow(ctx.state.data).checkIns[bearerProfile(ctx)];
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/me/cruising/arrival', (ctx) => {
    const self = bearerProfile(ctx);
    const data = rightNow(ctx.state.data);
    const { spotId, minutes } = body(ctx);
    const spot = spotOf(data, String(spotId));
    data.arrivals[self] = { spotId: spot.id, minutes: Number(minutes) };
    return json(200, { arrival: { spotId: spot.id, minutes: Number(minutes) } });
  });

  router.on('DELETE', '/api/v1/me/cruising/arrival', (ctx) => {
    delete rightNow(ctx.state.data).arrivals[bearerProfile(ctx)];
    return { status: 204 };
  });
}

// Explore places: a city with one neighbourhood, and a city without.
export const EXPLORE_PLACES = [
  { id: 'berlin', name: 'Berlin', kind: 'city', lat: 52.52, lon: 13.405, cityId: null, decoration: '🐻' },
  { id: 'schoeneberg', name: 'Schöneberg', kind: 'neighbourhood', lat: 52.486, lon: 13.355, cityId: 'berlin', decoration: null },
  { id: 'lisbon', name: 'Lisbon', kind: 'city', lat: 38.72, lon: -9.14, cityId: null, decoration: null },
];

function registerMap(router: Router): void {
  router.on('GET', '/api/v1/explore/places', (ctx) => {
    bearerProfile(ctx);
    return json(200, { items: EXPLORE_PLACES });
  });

  // Cells on a 0.05 degree grid over the asked span, busiest at its centre.
  router.on('GET', '/api/v1/profiles/heatmap', (ctx) => {
    bearerProfile(ctx);
    const lat = Number(ctx.query.get('lat'));
    const lon = Number(ctx.query.get('lon'));
    const span = Number(ctx.query.get('spanDegrees'));
    if (![lat, lon, span].every(Number.isFinite) || span <= 0 || span > 1) throw new ProblemError(400, 'invalid_query', 'lat, lon and spanDegrees are required');
    const cells: { lat: number; lon: number; intensity: number }[] = [];
    const steps = Math.round(span / 0.05);
    for (let i = -steps; i <= steps; i++) {
      for (let j = -steps; j <= steps; j++) {
        const intensity = Math.max(0, 5 - Math.abs(i) - Math.abs(j));
        if (intensity > 0) cells.push({ lat: Math.round((lat + i * 0.05) * 1000) / 1000, lon: Math.round((lon + j * 0.05) * 1000) / 1000, intensity });
      }
    }
    return json(200, { cells });
  });
}

/** The Now allowances, as the entitlements answer lists them. */
export function rightNowEntitlements(data: ServiceData, profileId: string): { key: string; remaining?: number; limit?: number }[] {
  const store = rightNow(data);
  return [
    { key: 'rightnow.posts', remaining: store.remaining[profileId] ?? store.defaultPosts },
    { key: 'rightnow.maxUpcomingPosts', limit: 1 },
  ];
}

export function register(router: Router): void {
  registerPosts(router);
  registerSpots(router);
  registerMap(router);
}
