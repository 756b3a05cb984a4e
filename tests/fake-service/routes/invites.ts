// The member's invites to the service: GET lists them with how many are
// left, POST makes one (until none are left: "entitlement_limit"), DELETE
// withdraws one nobody used yet. Data under `invites`: per profile its
// invites and what remains (`allowance` for a member not yet listed).

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { bearerProfile } from './auth-data.ts';

export interface InviteRecord {
  code: string;
  createdAt: number;
  // When someone signed up with it; null while unused.
  usedAt: number | null;
}

export interface InvitesData {
  allowance: number;
  byProfile: Record<string, { items: InviteRecord[]; remaining: number }>;
}

export function invites(data: ServiceData): InvitesData {
  data.invites = { allowance: 3, byProfile: {}, ...(data.invites as Partial<InvitesData> | undefined) };
  return data.invites as InvitesData;
}

function mine(ctx: RequestContext) {
  const data = invites(ctx.state.data);
  return (data.byProfile[bearerProfile(ctx)] ??= { items: [], remaining: data.allowance });
}

let counter = 0;

export function register(router: Router): void {
  router.on('GET', '/api/v1/me/invites', (ctx) => {
    const own = mine(ctx);
    return json(200, { items: own.items, remaining: own.remaining });
  });

  router.on('POST', '/api/v1/me/invites', (ctx) => {
    const own = mine(ctx);
    if (own.remaining <= 0) throw new ProblemError(403, 'entitlement_limit', 'No invites left');
    own.remaining -= 1;
    const invite: InviteRecord = { code: `INV${(++counter).toString(36).toUpperCase().padStart(5, '0')}`, createdAt: Date.now(), usedAt: null };
    own.items.push(invite);
    return json(201, { code: invite.code });
  });

  router.on('DELETE', '/api/v1/me/invites/:code', (ctx, { code }) => {
    const own = mine(ctx);
    const invite = own.items.find((i) => i.code === code);
    if (!invite) throw new ProblemError(404, 'not_found', 'No such invite');
    if (invite.usedAt !== null) throw new ProblemError(409, 'conflict', 'The invite was used');
    own.items = own.items.filter((i) => i !== invite);
    own.remaining += 1;
    return { status: 204 };
  });
}
