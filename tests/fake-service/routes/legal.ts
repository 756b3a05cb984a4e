// What each member accepted of the service's documents: GET and PUT
// /api/v1/me/legal. The current versions are `legal` of the seedable
// `publicConfig` ({termsVersion, privacyVersion}). Data under `legal`:
// `accepted` (profile id -> the accepted record); a member not listed has
// accepted nothing.

import { ProblemError, json, type Router } from '../router.ts';
import { bearerProfile } from './auth-data.ts';
import type { ServiceData } from '../state.ts';

export interface AcceptedRecord {
  termsVersion: string | null;
  privacyVersion: string | null;
  consents: string[];
}

export interface LegalData {
  accepted: Record<string, AcceptedRecord>;
}

export function legal(data: ServiceData): LegalData {
  if (!data.legal) data.legal = { accepted: {} } satisfies LegalData;
  return data.legal as LegalData;
}

function recordOf(data: ServiceData, profileId: string): AcceptedRecord {
  return legal(data).accepted[profileId] ?? { termsVersion: null, privacyVersion: null, consents: [] };
}

export function register(router: Router): void {
  router.on('GET', '/api/v1/me/legal', (ctx) => json(200, recordOf(ctx.state.data, bearerProfile(ctx))));

  router.on('PUT', '/api/v1/me/legal', (ctx) => {
    const profileId = bearerProfile(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const next = { ...recordOf(ctx.state.data, profileId) };
    for (const key of ['termsVersion', 'privacyVersion'] as const) {
      if (!(key in body)) continue;
      if (typeof body[key] !== 'string') throw new ProblemError(400, 'invalid_body', `${key} must be text`);
      next[key] = body[key] as string;
    }
    if ('consents' in body) {
      if (!Array.isArray(body.consents) || !body.consents.every((c) => typeof c === 'string')) {
        throw new ProblemError(400, 'invalid_body', 'consents must be a list of texts');
      }
      next.consents = [...new Set([...next.consents, ...(body.consents as string[])])];
    }
    legal(ctx.state.data).accepted[profileId] = next;
    return json(200, next);
  });
}
