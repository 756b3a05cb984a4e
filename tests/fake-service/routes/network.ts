// The profile network: who knows whom personally, friendship links and
// partners, and the insights a member shows on their profile. Data lives
// under state.data.network. A link or partnership is one record per pair
// (the lower id first), pending from the one who asked until the other asks
// too; every change is logged and pushed to the other member as
// "profile.link" or "profile.partner".

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { bearerProfile } from './auth-data.ts';
import { chat, logEvent } from './chat-data.ts';
import { profiles } from './profiles.ts';
import { self as selfData } from './self.ts';

export interface PairRecord {
  from: string;
  status: 'pending' | 'accepted';
}

export interface NetworkData {
  // member -> the profiles they know personally
  known: Record<string, string[]>;
  // "lower:higher" -> the link between the two
  links: Record<string, PairRecord>;
  partners: Record<string, PairRecord>;
}

export function network(data: ServiceData): NetworkData {
  data.network = { known: {}, links: {}, partners: {}, ...(data.network as Partial<NetworkData> | undefined) };
  return data.network as NetworkData;
}

const pairKey = (a: string, b: string) => (BigInt(a) <= BigInt(b) ? `${a}:${b}` : `${b}:${a}`);
const otherOf = (key: string, id: string) => key.split(':').find((p) => p !== id) ?? id;

function knownProfile(ctx: RequestContext, id: string): string {
  const self = bearerProfile(ctx);
  if (!/^\d+$/.test(id) || !profiles(ctx.state.data).cards[id]) throw new ProblemError(404, 'profile_not_found', 'No such profile');
  if (id === self) throw new ProblemError(400, 'invalid_profile', 'Not with yourself');
  return self;
}

function reference(data: ServiceData, id: string): Record<string, unknown> {
  const card = profiles(data).cards[id] ?? {};
  return { profileId: id, displayName: card.displayName ?? null, primaryMediaHash: card.primaryMediaHash ?? null };
}

/** The network status of a pair as `viewer` sees it. */
function statusOf(record: PairRecord | undefined, viewer: string): string {
  if (!record) return 'none';
  if (record.status === 'accepted') return 'accepted';
  return record.from === viewer ? 'pending_outgoing' : 'pending_incoming';
}

function notify(ctx: RequestContext, to: string, type: string, from: string, status: string): void {
  ctx.ws.sendTo(to, JSON.stringify(logEvent(chat(ctx.state.data), to, type, { profileId: from, status })));
}

// PUT asks, or accepts what the other asked; DELETE withdraws, declines or ends.
function pairRoutes(router: Router, noun: 'link' | 'partner', pairs: (data: ServiceData) => Record<string, PairRecord>, event: string): void {
  router.on('PUT', `/api/v1/profiles/:id/${noun}`, (ctx, { id }) => {
    const self = knownProfile(ctx, id);
    const all = pairs(ctx.state.data);
    const key = pairKey(self, id);
    const record = all[key];
    if (noun === 'partner' && record?.status !== 'accepted' && !(record && record.from === id)) {
      // One partner at a time: asking someone new withdraws an open request.
      const taken = Object.entries(all).some(([k, r]) => k !== key && r.status === 'accepted' && k.split(':').includes(self));
      if (taken) throw new ProblemError(409, 'conflict', 'You already have a partner');
      for (const [k, r] of Object.entries(all)) if (k !== key && r.from === self && r.status === 'pending') delete all[k];
    }
    if (!record) all[key] = { from: self, status: 'pending' };
    else if (record.status === 'pending' && record.from === id) record.status = 'accepted';
    const status = statusOf(all[key], self);
    notify(ctx, id, event, self, statusOf(all[key], id));
    return json(200, { status });
  });
  router.on('DELETE', `/api/v1/profiles/:id/${noun}`, (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const all = pairs(ctx.state.data);
    const key = pairKey(self, id);
    if (all[key]) {
      delete all[key];
      notify(ctx, id, event, self, 'none');
    }
    return { status: 204 };
  });
}

// The partner state of `owner`: the accepted partner, and the request
// `viewer` made that is still open (to `owner` itself when it is another).
function partnerState(data: ServiceData, owner: string, viewer: string): Record<string, unknown> {
  const entries = Object.entries(network(data).partners).filter(([key]) => key.split(':').includes(owner));
  const partner = entries.find(([, r]) => r.status === 'accepted');
  const outgoing = Object.entries(network(data).partners)
    .find(([key, r]) => r.status === 'pending' && r.from === viewer && (owner === viewer || key === pairKey(owner, viewer)));
  return {
    partner: partner ? reference(data, otherOf(partner[0], owner)) : null,
    outgoing: outgoing ? reference(data, otherOf(outgoing[0], viewer)) : null,
  };
}

export function register(router: Router): void {
  router.on('GET', '/api/v1/profiles/:id/reputation', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const known = network(ctx.state.data).known;
    const knownByCount = Object.values(known).filter((list) => list.includes(id)).length;
    return json(200, { knownByMe: (known[self] ?? []).includes(id), knownByCount });
  });
  router.on('PUT', '/api/v1/profiles/:id/known', (ctx, { id }) => {
    const self = knownProfile(ctx, id);
    const known = network(ctx.state.data).known;
    known[self] = [...new Set([...(known[self] ?? []), id])];
    return { status: 204 };
  });
  router.on('DELETE', '/api/v1/profiles/:id/known', (ctx, { id }) => {
    const known = network(ctx.state.data).known;
    const self = bearerProfile(ctx);
    known[self] = (known[self] ?? []).filter((p) => p !== id);
    return { status: 204 };
  });

  pairRoutes(router, 'link', (data) => network(data).links, 'profile.link');
  pairRoutes(router, 'partner', (data) => network(data).partners, 'profile.partner');

  // Another profile's links: the caller's own link with them, and their friends.
  router.on('GET', '/api/v1/profiles/:id/links', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const links = network(ctx.state.data).links;
    const friends = Object.entries(links).filter(([key, r]) => r.status === 'accepted' && key.split(':').includes(id))
      .map(([key]) => reference(ctx.state.data, otherOf(key, id)));
    return json(200, { status: statusOf(links[pairKey(self, id)], self), items: friends });
  });
  // The caller's links, pending ones too, each with its status.
  router.on('GET', '/api/v1/me/links', (ctx) => {
    const self = bearerProfile(ctx);
    const items = Object.entries(network(ctx.state.data).links).filter(([key]) => key.split(':').includes(self))
      .map(([key, r]) => ({ ...reference(ctx.state.data, otherOf(key, self)), status: statusOf(r, self) }));
    return json(200, { items });
  });

  router.on('GET', '/api/v1/profiles/:id/partner', (ctx, { id }) => json(200, partnerState(ctx.state.data, id, bearerProfile(ctx))));
  router.on('GET', '/api/v1/me/partner', (ctx) => {
    const self = bearerProfile(ctx);
    return json(200, partnerState(ctx.state.data, self, self));
  });

  // Insights are shown to others only when their owner chose so.
  router.on('GET', '/api/v1/profiles/:id/insights', (ctx, { id }) => {
    bearerProfile(ctx);
    const insights = selfData(ctx.state.data).insights[id];
    if (!insights || insights.showToOthers !== true) throw new ProblemError(404, 'not_found', 'No insights shown');
    const { showToOthers: _shown, ...figures } = insights;
    return json(200, figures);
  });
}
