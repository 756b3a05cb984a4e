// The signed-in member's own records the guard and settings screens read:
// settings (a PATCH merges sections deeply and answers the whole record, its
// notification kinds on unless switched off),
// account warnings, the feature flags, the inviter question, e-mail
// verification, the reference lists and the legal documents
// (the accepted legal versions are routes/legal.ts); and the simple dealings
// with another profile (favourites with their notes, taps) and the interest
// lists (taps received and sent, views). Data lives under state.data.member,
// keyed by profile id; a member without records gets empty ones.

import { ProblemError, json, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { bearerProfile } from './auth-data.ts';
import { profileSummary, profiles } from './profiles.ts';

export interface MemberData {
  settings: Record<string, Record<string, unknown>>;
  warnings: Record<string, { id: string; [field: string]: unknown }[]>;
  // What GET /flags answers as its items, to every member.
  flags: { key: string; value: string; type: string; payload?: unknown }[];
  favorites: Record<string, string[]>;
  // profile id -> favourite id -> its note and phone number
  notes: Record<string, Record<string, { note: string | null; phoneNumber: string | null }>>;
  // profile id -> taps sent {to, type, at}
  taps: Record<string, { to: string; type: number; at: number }[]>;
}

export function initialMemberData(): MemberData {
  return { settings: {}, warnings: {}, flags: [], favorites: {}, notes: {}, taps: {} };
}

/** A tap from one member to another, as the service keeps it. */
export function recordTap(data: ServiceData, from: string, to: string, type: number, at = Date.now()): { mutual: boolean } {
  const store = member(data);
  (store.taps[from] ??= []).push({ to, type, at });
  return { mutual: (store.taps[to] ?? []).some((t) => t.to === from) };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function deepMerge(base: Record<string, unknown>, patch: Record<string, unknown>): Record<string, unknown> {
  const out = { ...base };
  for (const [key, value] of Object.entries(patch)) out[key] = isRecord(value) && isRecord(out[key]) ? deepMerge(out[key] as Record<string, unknown>, value) : value;
  return out;
}

export function member(data: ServiceData): MemberData {
  // Seeded records may name only some parts.
  data.member = { ...initialMemberData(), ...(data.member as Partial<MemberData> | undefined) };
  return data.member as MemberData;
}

// Every notification kind is on until the member switches it off.
export const DEFAULT_PUSH = { messages: true, taps: true, foreground: true, messagePreview: true, viewedProfile: true, blocked: true };

/** The member's settings as the service answers them: the stored sections over the defaults. */
function settingsOf(data: MemberData, self: string): Record<string, unknown> {
  return deepMerge({ push: DEFAULT_PUSH }, data.settings[self] ?? {});
}

// Safer-sex practices an encounter can be tagged with.
export const ENCOUNTER_TAGS = [
  { key: 'condom', label: 'Condom' },
  { key: 'prep', label: 'On PrEP' },
  { key: 'oral', label: 'Oral only' },
];

export function register(router: Router): void {
  router.on('GET', '/api/v1/me/settings', (ctx) => json(200, settingsOf(member(ctx.state.data), bearerProfile(ctx))));

  router.on('PATCH', '/api/v1/me/settings', (ctx) => {
    const self = bearerProfile(ctx);
    const patch = ctx.json<unknown>();
    if (!isRecord(patch)) throw new ProblemError(400, 'invalid_body', 'A JSON object is required');
    if ('push' in patch && (!isRecord(patch.push) || Object.values(patch.push).some((v) => typeof v !== 'boolean'))) {
      throw new ProblemError(400, 'validation_failed', 'Each notification kind is a boolean');
    }
    const data = member(ctx.state.data);
    data.settings[self] = deepMerge(data.settings[self] ?? {}, patch) as MemberData['settings'][string];
    return json(200, settingsOf(data, self));
  });

  router.on('GET', '/api/v1/me/inviter', (ctx) => {
    bearerProfile(ctx);
    return json(200, null);
  });

  router.on('POST', '/api/v1/me/inviter/answer', (ctx) => {
    bearerProfile(ctx);
    return { status: 204 };
  });

  router.on('POST', '/api/v1/me/email/code', (ctx) => {
    bearerProfile(ctx);
    return { status: 204 };
  });

  router.on('POST', '/api/v1/me/email/verify', (ctx) => {
    bearerProfile(ctx);
    const { code } = ctx.json<{ code?: unknown }>() ?? {};
    if (typeof code !== 'string' || !/^\d{6}$/.test(code)) throw new ProblemError(400, 'invalid_code', 'The code is not valid');
    return { status: 204 };
  });

  router.on('GET', '/api/v1/catalogs', (ctx) => {
    bearerProfile(ctx);
    return json(200, { genders: [], pronouns: [], tagCategories: [], encounterTags: ENCOUNTER_TAGS });
  });

  router.on('GET', '/api/v1/legal/:kind', (_ctx, { kind }) => {
    if (kind !== 'terms' && kind !== 'privacy') throw new ProblemError(404, 'not_found', 'No such document');
    return json(200, { kind, version: '1', content: `The ${kind} of the fake service.` });
  });

  // Adds a favourite; a body with `note` or `phoneNumber` sets its note too.
  router.on('PUT', '/api/v1/profiles/:id/favorite', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = member(ctx.state.data);
    data.favorites[self] = [...new Set([...(data.favorites[self] ?? []), id])];
    const body = ctx.body.length ? ctx.json<Record<string, unknown>>() : {};
    if (isRecord(body) && ('note' in body || 'phoneNumber' in body)) {
      const text = (value: unknown) => (typeof value === 'string' ? value : null);
      (data.notes[self] ??= {})[id] = { note: text(body.note), phoneNumber: text(body.phoneNumber) };
    }
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/favorites', (ctx) => {
    const self = bearerProfile(ctx);
    const data = member(ctx.state.data);
    const items = (data.favorites[self] ?? []).map((id) => ({
      profile: profileSummary(ctx, id, self), profileId: id, note: data.notes[self]?.[id]?.note ?? null, phoneNumber: data.notes[self]?.[id]?.phoneNumber ?? null,
    }));
    return json(200, { items });
  });

  // Received taps name the sender, sent ones the recipient; newest first.
  router.on('GET', '/api/v1/me/taps', (ctx) => {
    const self = bearerProfile(ctx);
    const data = member(ctx.state.data);
    const direction = ctx.query.get('direction') ?? 'received';
    if (direction !== 'received' && direction !== 'sent') throw new ProblemError(400, 'invalid_direction', 'direction must be received or sent');
    const mutual = (a: string, b: string) => (data.taps[a] ?? []).some((t) => t.to === b) && (data.taps[b] ?? []).some((t) => t.to === a);
    const list = direction === 'sent'
      ? (data.taps[self] ?? []).map((t) => ({ other: t.to, type: t.type, at: t.at }))
      : Object.entries(data.taps).flatMap(([from, taps]) => taps.filter((t) => t.to === self).map((t) => ({ other: from, type: t.type, at: t.at })));
    const items = list.sort((a, b) => b.at - a.at)
      .map((t) => ({ profile: profileSummary(ctx, t.other, self), at: t.at, type: t.type, mutual: mutual(self, t.other) }))
      .filter((t) => t.profile !== null);
    return json(200, { items });
  });

  router.on('GET', '/api/v1/me/views', (ctx) => {
    const self = bearerProfile(ctx);
    const views = profiles(ctx.state.data).views[self] ?? [];
    const byViewer = new Map<string, { at: number; count: number }>();
    for (const view of views) {
      const seen = byViewer.get(view.viewer);
      byViewer.set(view.viewer, { at: Math.max(seen?.at ?? 0, view.at), count: (seen?.count ?? 0) + 1 });
    }
    const items = [...byViewer].sort(([, a], [, b]) => b.at - a.at).map(([viewer, seen]) => {
      const profile = profileSummary(ctx, viewer, self);
      return { ...(profile ? { profile } : {}), primaryMediaHash: profile?.primaryMediaHash ?? null, viewedAt: seen.at, viewCount: seen.count };
    });
    return json(200, { items, total: views.length });
  });

  router.on('GET', '/api/v1/me/views/summary', (ctx) => {
    const self = bearerProfile(ctx);
    const views = profiles(ctx.state.data).views[self] ?? [];
    return json(200, { total: views.length, viewers: new Set(views.map((v) => v.viewer)).size, lastViewedAt: views.at(-1)?.at ?? null });
  });

  router.on('DELETE', '/api/v1/profiles/:id/favorite', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const data = member(ctx.state.data);
    data.favorites[self] = (data.favorites[self] ?? []).filter((p) => p !== id);
    return { status: 204 };
  });

  router.on('POST', '/api/v1/profiles/:id/taps', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const { type } = ctx.json<{ type?: unknown }>() ?? {};
    return json(200, recordTap(ctx.state.data, self, id, Number(type ?? 0)));
  });

  router.on('GET', '/api/v1/me/warnings', (ctx) => json(200, { items: member(ctx.state.data).warnings[bearerProfile(ctx)] ?? [] }));

  router.on('DELETE', '/api/v1/me/warnings', (ctx) => {
    delete member(ctx.state.data).warnings[bearerProfile(ctx)];
    return { status: 204 };
  });

  router.on('GET', '/api/v1/flags', (ctx) => {
    bearerProfile(ctx);
    return json(200, { items: member(ctx.state.data).flags });
  });
}
