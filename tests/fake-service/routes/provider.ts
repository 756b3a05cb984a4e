// Sign-in with an identity provider (google or apple). The browser's start
// page records the proof-key challenge; finishing checks the verifier
// against it (S256) and trades the code for a session, or answers 404
// account_required for an identity without an account, which
// ".../register" then creates. Data lives under state.data.providers (seed
// "identities"; the start page fills "challenges"). Seeding "browserReturn"
// {code?, error?, done?} makes the start page send a browser that came with
// return=loopback straight back to the program's listener with that outcome;
// without it the browser stays on the start page.

import { createHash } from 'node:crypto';
import { ProblemError, json, type Answer, type RequestContext, type Router } from '../router.ts';
import { mintSession } from './auth-data.ts';
import type { ServiceData } from '../state.ts';

export interface ProvidersData {
  // provider -> the challenge of the last start page
  challenges: Record<string, string>;
  // code -> the identity the provider vouches for; without profileId it has no account yet
  identities: Record<string, { email?: unknown; profileId?: string }>;
  nextProfileId: number;
  // what the start page hands back to the loopback listener
  browserReturn?: { code?: string; error?: string; done?: string };
}

export function providers(data: ServiceData): ProvidersData {
  if (!data.providers) data.providers = { challenges: {}, identities: {}, nextProfileId: 700 };
  const part = data.providers as ProvidersData;
  part.challenges ??= {};
  part.identities ??= {};
  part.nextProfileId ??= 700;
  return part;
}

function knownProvider(name: string): void {
  if (name !== 'google' && name !== 'apple') throw new ProblemError(404, 'not_found', 'Unknown provider');
}

// Checks the request form, the code and the verifier; gives the identity.
function identityOf(ctx: RequestContext, provider: string, body: Record<string, unknown>) {
  if (ctx.header('authorization') !== undefined) throw new ProblemError(400, 'unexpected_authorization', 'This endpoint takes no bearer token');
  if (ctx.header('requirerealdeviceinfo') !== 'true') throw new ProblemError(400, 'device_info_required', 'Real device information is required');
  const { code, verifier } = body;
  if (typeof code !== 'string' || typeof verifier !== 'string') throw new ProblemError(400, 'invalid_body', 'code and verifier are required');
  const data = providers(ctx.state.data);
  const challenge = data.challenges[provider];
  if (challenge === undefined || createHash('sha256').update(verifier).digest('base64url') !== challenge) {
    throw new ProblemError(400, 'invalid_verifier', 'The verifier does not match the challenge');
  }
  const identity = data.identities[code];
  if (!identity) throw new ProblemError(401, 'invalid_code', 'The code is not valid');
  return identity;
}

function emailText(identity: { email?: unknown }): string | undefined {
  return typeof identity.email === 'string' ? identity.email : undefined;
}

export function register(router: Router): void {
  router.on('GET', '/api/v1/auth/:provider/start', (ctx, params): Answer => {
    knownProvider(params.provider);
    const challenge = ctx.query.get('challenge');
    if (!challenge) throw new ProblemError(400, 'invalid_challenge', 'challenge is required');
    const data = providers(ctx.state.data);
    data.challenges[params.provider] = challenge;
    const port = ctx.query.get('port');
    if (ctx.query.get('return') === 'loopback' && port && /^[0-9]+$/.test(port) && data.browserReturn) {
      const query = new URLSearchParams();
      for (const name of ['code', 'error', 'done'] as const) {
        const value = data.browserReturn[name];
        if (value !== undefined) query.set(name, value);
      }
      const location = `http://127.0.0.1:${port}/${params.provider}?${query.toString()}`;
      return { status: 302, headers: { location, 'cache-control': 'no-store' }, body: '' };
    }
    return { status: 200, headers: { 'content-type': 'text/html; charset=utf-8' }, body: '<html><body>Signing in</body></html>' };
  });

  router.on('POST', '/api/v1/auth/:provider', (ctx, params) => {
    knownProvider(params.provider);
    const identity = identityOf(ctx, params.provider, ctx.json<Record<string, unknown>>());
    if (identity.profileId === undefined) {
      const answer: Record<string, unknown> = { code: 'account_required', message: 'No account for this identity' };
      if (identity.email !== undefined) answer.email = identity.email;
      return json(404, answer);
    }
    const email = emailText(identity) ?? '';
    return json(200, { ...mintSession(ctx.state.data, identity.profileId, { email }), email });
  });

  router.on('POST', '/api/v1/auth/:provider/register', (ctx, params) => {
    knownProvider(params.provider);
    const body = ctx.json<Record<string, unknown>>();
    const identity = identityOf(ctx, params.provider, body);
    if (typeof body.birthday !== 'string') throw new ProblemError(400, 'invalid_body', 'birthday is required');
    if (identity.profileId !== undefined) throw new ProblemError(409, 'account_exists', 'This identity has an account');
    const data = providers(ctx.state.data);
    identity.profileId = String(data.nextProfileId++);
    const email = emailText(identity) ?? '';
    return json(200, { ...mintSession(ctx.state.data, identity.profileId, { email }), email });
  });
}
