// Sessions, tokens and device keys as the fake service keeps them: plain data
// under state.data.auth, so tests can seed and read it through the control
// interface. Access tokens are JWTs signed with a per-run secret.

import { createHash, createHmac, createPublicKey, randomBytes, verify } from 'node:crypto';
import { ProblemError, type RequestContext } from '../router.ts';
import type { ServiceData } from '../state.ts';

export interface AuthData {
  // Seconds an access token lives.
  accessTtlSec: number;
  // A refresh spends its refresh token and hands out a new one.
  rotateRefreshTokens: boolean;
  refreshCount: number;
  // refresh token -> session
  refreshTokens: Record<string, { profileId: string; email: string }>;
  // Refresh tokens a rotation took back: still secrets that must never be logged.
  spentRefreshTokens: string[];
  // access token -> owner; revoked when its session is refreshed
  accessTokens: Record<string, { profileId: string; exp: number; revoked: boolean }>;
  // Extra claims put into the access tokens of a profile (restriction, banDetails...).
  claims: Record<string, Record<string, unknown>>;
  // profile id -> the last challenge handed out (used once)
  challenges: Record<string, string>;
  // key id -> registered device key
  deviceKeys: Record<string, { profileId: string; deviceId: string; publicKey: string }>;
  // Signed requests: accepted distance of x-timestamp from the service's clock.
  signatureWindowMs: number;
  seenNonces: string[];
}

export function initialAuthData(): AuthData {
  return {
    accessTtlSec: 900,
    rotateRefreshTokens: true,
    refreshCount: 0,
    refreshTokens: {},
    spentRefreshTokens: [],
    accessTokens: {},
    claims: {},
    challenges: {},
    deviceKeys: {},
    signatureWindowMs: 5 * 60 * 1000,
    seenNonces: [],
  };
}

const s_jwtSecret = randomBytes(32);

export function auth(data: ServiceData): AuthData {
  if (!data.auth) data.auth = initialAuthData();
  return data.auth as AuthData;
}

// The service's own clock: the machine's, shifted by clockOffsetMs.
export function serviceNow(data: ServiceData): number {
  return Date.now() + Number(data.clockOffsetMs ?? 0);
}

function b64url(value: Buffer | string): string {
  return Buffer.from(value).toString('base64url');
}

export function mintAccessToken(data: ServiceData, profileId: string, ttlSec?: number): string {
  const state = auth(data);
  const iat = Math.floor(serviceNow(data) / 1000);
  const exp = iat + (ttlSec ?? state.accessTtlSec);
  const header = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const payload = b64url(JSON.stringify({ sub: profileId, iat, exp, jti: randomBytes(6).toString('hex'), ...state.claims[profileId] }));
  const signature = createHmac('sha256', s_jwtSecret).update(`${header}.${payload}`).digest('base64url');
  const token = `${header}.${payload}.${signature}`;
  state.accessTokens[token] = { profileId, exp, revoked: false };
  return token;
}

export interface SessionAnswer {
  profileId: string;
  accessToken: string;
  refreshToken: string;
}

// A signed-in session as a sign-in would make it.
export function mintSession(data: ServiceData, profileId: string, options: { email?: string; ttlSec?: number } = {}): SessionAnswer {
  const refreshToken = `rt-${randomBytes(16).toString('base64url')}`;
  auth(data).refreshTokens[refreshToken] = { profileId, email: options.email ?? `${profileId}@example.test` };
  return { profileId, accessToken: mintAccessToken(data, profileId, options.ttlSec), refreshToken };
}

// Trades a refresh token for a new session; the old access tokens of the profile stop working.
export function refreshSession(data: ServiceData, refreshToken: string): SessionAnswer {
  const state = auth(data);
  state.refreshCount++;
  const session = state.refreshTokens[refreshToken];
  if (!session) throw new ProblemError(401, 'invalid_refresh_token', 'Session expired', 'Sign in again');
  for (const owner of Object.values(state.accessTokens)) {
    if (owner.profileId === session.profileId) owner.revoked = true;
  }
  let next = refreshToken;
  if (state.rotateRefreshTokens) {
    delete state.refreshTokens[refreshToken];
    (state.spentRefreshTokens ??= []).push(refreshToken);
    next = `rt-${randomBytes(16).toString('base64url')}`;
    state.refreshTokens[next] = session;
  }
  return { profileId: session.profileId, accessToken: mintAccessToken(data, session.profileId), refreshToken: next };
}

// The profile of the request's bearer token, or a 401 problem.
/** The profile a live access token in an "authorization" header names, or null. */
export function profileOfBearer(data: ServiceData, header: string | undefined): string | null {
  const match = /^Bearer (.+)$/.exec(header ?? '');
  const owner = match ? auth(data).accessTokens[match[1]] : undefined;
  if (!owner || owner.revoked || owner.exp * 1000 <= serviceNow(data)) return null;
  return owner.profileId;
}

export function bearerProfile(ctx: RequestContext): string {
  const header = ctx.header('authorization') ?? '';
  const match = /^Bearer (.+)$/.exec(header);
  if (!match) throw new ProblemError(401, 'unauthorized', 'Sign in required');
  const owner = auth(ctx.state.data).accessTokens[match[1]];
  if (!owner || owner.revoked) throw new ProblemError(401, 'invalid_token', 'Session expired');
  if (owner.exp * 1000 <= serviceNow(ctx.state.data)) throw new ProblemError(401, 'token_expired', 'Session expired');
  return owner.profileId;
}

export function deviceIdOf(ctx: RequestContext): string {
  return (ctx.header('l-device-info') ?? '').split(';')[0];
}

function verifyEcdsa(publicKey: string, message: string, signature: string): boolean {
  try {
    const key = createPublicKey({ key: Buffer.from(publicKey, 'base64url'), format: 'der', type: 'spki' });
    return verify('sha256', Buffer.from(message, 'utf8'), { key, dsaEncoding: 'der' }, Buffer.from(signature, 'base64url'));
  } catch {
    return false;
  }
}

const SPKI_PREFIX = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d03010703420004', 'hex');

// Registers a device key after checking its shape and the signed challenge.
export function registerDeviceKey(ctx: RequestContext, profileId: string, body: { keyId?: unknown; publicKey?: unknown; signature?: unknown }): void {
  const state = auth(ctx.state.data);
  const { keyId, publicKey, signature } = body;
  if (typeof keyId !== 'string' || typeof publicKey !== 'string' || typeof signature !== 'string') {
    throw new ProblemError(400, 'invalid_body', 'keyId, publicKey and signature are required');
  }
  const spki = Buffer.from(publicKey, 'base64url');
  if (spki.length !== 91 || !spki.subarray(0, 27).equals(SPKI_PREFIX) || spki.toString('base64url') !== publicKey) {
    throw new ProblemError(400, 'invalid_public_key', 'Not a P-256 public key');
  }
  if (createHash('sha256').update(spki).digest('base64url') !== keyId) {
    throw new ProblemError(400, 'invalid_key_id', 'Key id does not match the public key');
  }
  const challenge = state.challenges[profileId];
  if (!challenge) throw new ProblemError(400, 'challenge_missing', 'Ask for a challenge first');
  delete state.challenges[profileId];
  const deviceId = deviceIdOf(ctx);
  if (!verifyEcdsa(publicKey, [profileId, keyId, publicKey, deviceId, challenge].join('|'), signature)) {
    throw new ProblemError(400, 'signature_invalid', 'The challenge signature does not verify');
  }
  state.deviceKeys[keyId] = { profileId, deviceId, publicKey };
}

// Checks the signature headers of a signed request for the bearer's profile.
// `bodyDigest` (base64url SHA-256) stands in for the body of a route that
// streams it instead of holding it.
export function verifySignedRequest(ctx: RequestContext, profileId: string, bodyDigest?: string): void {
  const state = auth(ctx.state.data);
  const keyId = ctx.header('x-key-id');
  const signature = ctx.header('x-sig');
  const timestamp = ctx.header('x-timestamp');
  const nonce = ctx.header('x-nonce');
  if (!keyId || !signature || !timestamp || !nonce) throw new ProblemError(400, 'signature_invalid', 'Signature headers are missing');
  const key = state.deviceKeys[keyId];
  if (!key || key.profileId !== profileId) throw new ProblemError(400, 'signature_invalid', 'Unknown device key');
  if (!/^(0|[1-9][0-9]*)$/.test(timestamp) || Math.abs(Number(timestamp) - serviceNow(ctx.state.data)) > state.signatureWindowMs) {
    throw new ProblemError(400, 'signature_clock_drift', 'Device clock is out of sync');
  }
  const digest = bodyDigest ?? createHash('sha256').update(ctx.body).digest('base64url');
  const message = [digest, timestamp, profileId, key.deviceId, nonce].join('|');
  if (!verifyEcdsa(key.publicKey, message, signature)) throw new ProblemError(400, 'signature_invalid', 'Signature does not verify');
  if (state.seenNonces.includes(nonce)) throw new ProblemError(400, 'signature_replayed', 'Request was already seen');
  state.seenNonces.push(nonce);
}
