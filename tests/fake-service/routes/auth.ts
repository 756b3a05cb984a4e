// Token refresh and the device key of the signed-in profile.

import { randomBytes } from 'node:crypto';
import { json, ProblemError, type Router } from '../router.ts';
import { auth, bearerProfile, refreshSession, registerDeviceKey, verifySignedRequest } from './auth-data.ts';

export function register(router: Router): void {
  router.on('POST', '/api/v1/auth/refresh', (ctx) => {
    if (ctx.header('authorization') !== undefined) throw new ProblemError(400, 'unexpected_authorization', 'Refresh takes no bearer token');
    if (ctx.header('requirerealdeviceinfo') !== 'true') throw new ProblemError(400, 'device_info_required', 'Real device information is required');
    const body = ctx.json<{ refreshToken?: unknown; geohash?: unknown }>();
    if (typeof body.refreshToken !== 'string') throw new ProblemError(400, 'invalid_body', 'refreshToken is required');
    return json(200, refreshSession(ctx.state.data, body.refreshToken));
  });

  router.on('GET', '/api/v1/me', (ctx) => {
    const profileId = bearerProfile(ctx);
    const session = Object.values(auth(ctx.state.data).refreshTokens).find((s) => s.profileId === profileId);
    return json(200, { profileId, email: session?.email ?? null });
  });

  router.on('POST', '/api/v1/me/device-key/challenge', (ctx) => {
    const profileId = bearerProfile(ctx);
    const challenge = randomBytes(24).toString('base64url');
    auth(ctx.state.data).challenges[profileId] = challenge;
    return json(200, { challenge });
  });

  router.on('PUT', '/api/v1/me/device-key', (ctx) => {
    const profileId = bearerProfile(ctx);
    registerDeviceKey(ctx, profileId, ctx.json());
    return { status: 204 };
  });

  // Fake-only: answers a verified signed request with the body's size, so
  // tests can exercise signing without an upload area.
  router.on('POST', '/api/v1/me/signed-echo', (ctx) => {
    const profileId = bearerProfile(ctx);
    verifySignedRequest(ctx, profileId);
    return json(200, { profileId, bytes: ctx.body.length });
  });
}
