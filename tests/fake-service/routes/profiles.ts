// Profiles: the member's own profile, browsing nearby profiles, reading one
// or several, and the views a profile page records. Records live under
// state.data.profiles; a record's pictures are named by hash and served by
// the media host (routes/media.ts). Hidden and blocked profiles never show
// up in a member's grid.

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { bearerProfile } from './auth-data.ts';
import { chat } from './chat-data.ts';
import { pictureUrl } from './media.ts';
import { deepMerge, member } from './member.ts';
import { safety } from './safety.ts';

export type ProfileRecord = Record<string, unknown>;

export interface ProfileView {
  viewer: string;
  at: number;
}

export interface ProfilesData {
  // profile id -> the member's own profile (GET /me/profile)
  own: Record<string, ProfileRecord>;
  // profile id -> the profile as others see it; browsing lists these
  cards: Record<string, ProfileRecord>;
  // viewed profile id -> the views it got, oldest first
  views: Record<string, ProfileView[]>;
  // Cards per page of GET /profiles/nearby.
  pageSize: number;
  // Words PATCH /me/profile refuses as "banned_terms".
  bannedTerms: string[];
}

export function initialProfilesData(): ProfilesData {
  return { own: {}, cards: {}, views: {}, pageSize: 50, bannedTerms: ['forbiddenword'] };
}

export function profiles(data: ServiceData): ProfilesData {
  // Seeded records may name only some parts.
  data.profiles = { ...initialProfilesData(), ...(data.profiles as Partial<ProfilesData> | undefined) };
  return data.profiles as ProfilesData;
}

// Fields only the detail answer carries.
const DETAIL_ONLY = ['about', 'attributes', 'visibility', 'social', 'travelPlans', 'songIds'];

export function mediaOf(card: ProfileRecord): { hash: string; type: string }[] {
  if (Array.isArray(card.media)) return card.media as { hash: string; type: string }[];
  return typeof card.primaryMediaHash === 'string' ? [{ hash: card.primaryMediaHash, type: 'image' }] : [];
}

// A card as answered: its picture hashes get addresses on this service.
function answered(ctx: RequestContext, profileId: string, card: ProfileRecord, self: string | null, detail = false): ProfileRecord {
  const hash = typeof card.primaryMediaHash === 'string' ? card.primaryMediaHash : null;
  const out: ProfileRecord = { profileId, ...card, media: mediaOf(card), imageUrl: hash ? pictureUrl(ctx.origin, hash) : null };
  if (self) out.favorite = (member(ctx.state.data).favorites[self] ?? []).includes(profileId);
  if (!detail) for (const field of DETAIL_ONLY) delete out[field];
  return out;
}

function ownProfile(ctx: RequestContext): { profileId: string; profile: ProfileRecord } {
  const profileId = bearerProfile(ctx);
  const profile = profiles(ctx.state.data).own[profileId];
  if (!profile) throw new ProblemError(404, 'profile_not_found', 'This member has no profile yet');
  return { profileId, profile };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The words of `text` the service refuses.
function bannedIn(text: unknown, banned: string[]): string[] {
  if (typeof text !== 'string') return [];
  const lower = text.toLowerCase();
  return banned.filter((word) => lower.includes(word));
}

// Others `self` may see: not themselves, not hidden by them, no block either way.
function visibleTo(data: ServiceData, self: string): [string, ProfileRecord][] {
  const hidden = new Set(safety(data).hides[self] ?? []);
  const blocks = chat(data).blocks;
  return Object.entries(profiles(data).cards).filter(([id]) =>
    id !== self && !hidden.has(id) && !(blocks[self] ?? []).includes(id) && !(blocks[id] ?? []).includes(self));
}

type Card = [string, ProfileRecord];

function numberParam(ctx: RequestContext, name: string): number | null {
  const text = ctx.query.get(name);
  if (text === null || text === '' || !Number.isFinite(Number(text))) return null;
  return Number(text);
}

function filtered(ctx: RequestContext, self: string, cards: Card[]): Card[] {
  const now = Date.now();
  const ageMin = numberParam(ctx, 'ageMin');
  const ageMax = numberParam(ctx, 'ageMax');
  const maxDistance = numberParam(ctx, 'maxDistanceMeters');
  const name = ctx.query.get('name')?.toLowerCase() ?? '';
  // Offline profiles stay listed for this many hours after they were last seen.
  const seenWithinHours = numberParam(ctx, 'seenWithinHours');
  const favorites = new Set(member(ctx.state.data).favorites[self] ?? []);
  return cards.filter(([id, card]) => {
    const age = Number(card.age);
    if (ageMin !== null && !(age >= ageMin)) return false;
    if (ageMax !== null && !(age <= ageMax)) return false;
    if (maxDistance !== null && !(Number(card.distanceMeters) <= maxDistance)) return false;
    if (name && !String(card.displayName ?? '').toLowerCase().includes(name)) return false;
    const online = Number(card.onlineUntil) > now;
    if (ctx.query.get('online') === 'true' && !online) return false;
    if (seenWithinHours !== null && !online && !(Number(card.lastSeenAt) >= now - seenWithinHours * 3_600_000)) return false;
    if (ctx.query.get('hasPhoto') === 'true' && typeof card.primaryMediaHash !== 'string') return false;
    if (ctx.query.get('favorites') === 'true' && !favorites.has(id)) return false;
    return true;
  });
}

function sorted(sort: string | null, cards: Card[]): Card[] {
  const by = (value: (card: ProfileRecord) => number) => [...cards].sort(([, a], [, b]) => value(a) - value(b));
  switch (sort) {
    case 'age-asc': return by((c) => Number(c.age ?? Infinity));
    case 'age-desc': return by((c) => -Number(c.age ?? -Infinity));
    case 'recent': return by((c) => -Number(c.lastSeenAt ?? 0));
    default: return by((c) => Number(c.distanceMeters ?? Infinity));
  }
}

/** The profile's media as others see it: the card's pictures and its first
 * photo follow the member's own order. */
export function showProfileMedia(data: ServiceData, profileId: string, media: { hash: string; type: string }[]): void {
  const card = profiles(data).cards[profileId];
  if (card) {
    card.media = media.map((m) => ({ hash: m.hash, type: m.type }));
    card.primaryMediaHash = media.find((m) => m.type === 'image')?.hash ?? null;
  }
}

export function register(router: Router): void {
  router.on('PUT', '/api/v1/me/songs', (ctx) => {
    const profileId = bearerProfile(ctx);
    const { songIds } = ctx.json<{ songIds?: unknown }>() ?? {};
    if (!Array.isArray(songIds) || songIds.length > 5 || songIds.some((s) => typeof s !== 'string' || !s)) throw new ProblemError(400, 'invalid_songs', 'Up to five song ids are allowed');
    const data = profiles(ctx.state.data);
    data.own[profileId] = { ...data.own[profileId], songIds };
    if (data.cards[profileId]) data.cards[profileId].songIds = songIds;
    return { status: 204 };
  });


  router.on('GET', '/api/v1/me/profile', (ctx) => json(200, ownProfile(ctx).profile));

  router.on('PATCH', '/api/v1/me/profile', (ctx) => {
    const profileId = bearerProfile(ctx);
    const patch = ctx.json<unknown>();
    if (!isRecord(patch)) throw new ProblemError(400, 'invalid_body', 'A JSON object is required');
    const data = profiles(ctx.state.data);
    const terms = { displayName: bannedIn(patch.displayName, data.bannedTerms), aboutMe: bannedIn(patch.about, data.bannedTerms) };
    if (terms.displayName.length > 0 || terms.aboutMe.length > 0) {
      throw new ProblemError(422, 'banned_terms', 'The profile contains banned terms', undefined, {
        terms: {
          ...(terms.displayName.length ? { displayName: { value: patch.displayName, terms: terms.displayName } } : {}),
          ...(terms.aboutMe.length ? { aboutMe: { value: patch.about, terms: terms.aboutMe } } : {}),
        },
      });
    }
    data.own[profileId] = deepMerge(data.own[profileId] ?? {}, patch);
    return json(200, data.own[profileId]);
  });

  // Travel plans live on the own profile and on the card others see; each
  // change answers the whole list.
  const plansOf = (ctx: RequestContext) => {
    const self = bearerProfile(ctx);
    const data = profiles(ctx.state.data);
    const own = (data.own[self] ??= {});
    const plans = (Array.isArray(own.travelPlans) ? own.travelPlans : []) as ProfileRecord[];
    const save = (next: ProfileRecord[]) => {
      own.travelPlans = next;
      if (data.cards[self]) data.cards[self].travelPlans = next.filter((p) => p.showOnProfile === true);
      return json(200, { travelPlans: next });
    };
    return { plans, save };
  };
  const validPlan = (body: unknown): ProfileRecord => {
    if (!isRecord(body) || typeof body.geohash !== 'string' || typeof body.startsAt !== 'string' || typeof body.endsAt !== 'string') {
      throw new ProblemError(400, 'invalid_body', 'geohash, startsAt and endsAt are required');
    }
    return { geohash: body.geohash, startsAt: body.startsAt, endsAt: body.endsAt, showOnProfile: body.showOnProfile === true, notes: typeof body.notes === 'string' ? body.notes : '' };
  };
  router.on('POST', '/api/v1/me/travel-plans', (ctx) => {
    const { plans, save } = plansOf(ctx);
    const id = String(plans.reduce((top, p) => Math.max(top, Number(p.id) || 0), 0) + 1);
    return save([...plans, { id, ...validPlan(ctx.json()) }]);
  });
  router.on('PUT', '/api/v1/me/travel-plans/:id', (ctx, { id }) => {
    const { plans, save } = plansOf(ctx);
    if (!plans.some((p) => p.id === id)) throw new ProblemError(404, 'not_found', 'No such travel plan');
    return save(plans.map((p) => (p.id === id ? { id, ...validPlan(ctx.json()) } : p)));
  });
  router.on('DELETE', '/api/v1/me/travel-plans/:id', (ctx, { id }) => {
    const { plans, save } = plansOf(ctx);
    return save(plans.filter((p) => p.id !== id));
  });


  router.on('POST', '/api/v1/me/profile/setup-done', (ctx) => {
    const profileId = bearerProfile(ctx);
    const data = profiles(ctx.state.data);
    data.own[profileId] = { ...data.own[profileId], setupDone: true };
    return { status: 204 };
  });

  // Nearest first unless `sort` says otherwise; pages of `pageSize` cards
  // with the offset of the next page as its cursor.
  router.on('GET', '/api/v1/profiles/nearby', (ctx) => {
    const self = bearerProfile(ctx);
    const data = profiles(ctx.state.data);
    const all = sorted(ctx.query.get('sort'), filtered(ctx, self, visibleTo(ctx.state.data, self)));
    const start = Math.max(0, Number(ctx.query.get('cursor') ?? 0) || 0);
    const page = all.slice(start, start + data.pageSize);
    const next = start + data.pageSize < all.length ? String(start + data.pageSize) : null;
    const items = page.map(([id, card]) => answered(ctx, id, card, self));
    const own = data.cards[self];
    return json(200, { items, nextCursor: next, self: own ? answered(ctx, self, own, null) : null });
  });

  router.on('GET', '/api/v1/profiles', (ctx) => {
    const self = bearerProfile(ctx);
    const ids = (ctx.query.get('ids') ?? '').split(',').filter(Boolean);
    const visible = new Map(visibleTo(ctx.state.data, self));
    return json(200, { items: ids.filter((id) => visible.has(id)).map((id) => answered(ctx, id, visible.get(id)!, self, true)) });
  });

  router.on('GET', '/api/v1/profiles/:id', (ctx, params) => {
    const self = bearerProfile(ctx);
    const card = profiles(ctx.state.data).cards[params.id];
    if (!card) throw new ProblemError(404, 'not_found', 'No such profile');
    const blocks = chat(ctx.state.data).blocks;
    if ((blocks[self] ?? []).includes(params.id) || (blocks[params.id] ?? []).includes(self)) {
      throw new ProblemError(403, 'profile_blocked', 'A block stands between these profiles');
    }
    const detail = answered(ctx, params.id, card, self, true);
    // The member sees all their own trips, also those the profile keeps to itself.
    const own = profiles(ctx.state.data).own[self];
    if (params.id === self && Array.isArray(own?.travelPlans)) detail.travelPlans = own.travelPlans;
    return json(200, detail);
  });

  router.on('POST', '/api/v1/profiles/:id/views', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = profiles(ctx.state.data);
    if (!data.cards[id]) throw new ProblemError(404, 'profile_not_found', 'No such profile');
    (data.views[id] ??= []).push({ viewer: self, at: Date.now() });
    return { status: 204 };
  });
}

// The short form of a profile that interest lists carry.
export function profileSummary(ctx: RequestContext, profileId: string, self: string): ProfileRecord | null {
  const card = profiles(ctx.state.data).cards[profileId];
  if (!card) return null;
  return {
    id: profileId,
    displayName: card.displayName ?? null,
    primaryMediaHash: card.primaryMediaHash ?? null,
    onlineUntil: card.onlineUntil ?? null,
    distanceMeters: card.distanceMeters ?? null,
    locationSource: card.locationSource ?? null,
    favorite: (member(ctx.state.data).favorites[self] ?? []).includes(profileId),
  };
}
