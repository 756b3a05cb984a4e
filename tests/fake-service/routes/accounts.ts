// The account endpoints: e-mail sign-in and registration, e-mail
// confirmation, password reset and change, the ban appeal and agreement,
// sign-out of a refresh token, and push tokens. Data lives under
// state.data.accounts (seed it through the control interface).

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import { auth, bearerProfile, mintSession } from './auth-data.ts';
import type { ServiceData } from '../state.ts';

export interface AccountsData {
  // e-mail -> account
  users: Record<string, { password: string; profileId: string; confirmed: boolean }>;
  nextProfileId: number;
  // e-mail -> the code a confirmation or reset accepts
  confirmCodes: Record<string, string>;
  resetCodes: Record<string, string>;
  // What POST /auth/ban-appeal answers as its status.
  appealStatus: string;
  appeals: { email: string; description: string }[];
  agreements: string[];
  // profile id -> its push token
  pushTokens: Record<string, { service: string; token: string }>;
  loggedOut: string[];
}

export function initialAccountsData(): AccountsData {
  return {
    users: { 'user@example.test': { password: 'secret', profileId: '101', confirmed: true } },
    nextProfileId: 500,
    confirmCodes: {},
    resetCodes: {},
    appealStatus: 'pending',
    appeals: [],
    agreements: [],
    pushTokens: {},
    loggedOut: [],
  };
}

export function accounts(data: ServiceData): AccountsData {
  if (!data.accounts) data.accounts = initialAccountsData();
  return data.accounts as AccountsData;
}

// Account requests go without the session.
function withoutSession(ctx: RequestContext): void {
  if (ctx.header('authorization') !== undefined) throw new ProblemError(400, 'unexpected_authorization', 'This endpoint takes no bearer token');
}

// The e-mail, password-reset and appeal requests also ask for the device's real information.
function withoutSessionRealDevice(ctx: RequestContext): void {
  withoutSession(ctx);
  if (ctx.header('requirerealdeviceinfo') !== 'true') throw new ProblemError(400, 'device_info_required', 'Real device information is required');
}

function text(body: Record<string, unknown>, key: string): string {
  const value = body[key];
  if (typeof value !== 'string') throw new ProblemError(400, 'invalid_body', `${key} is required`);
  return value;
}

function checkCredentials(data: AccountsData, email: string, password: string) {
  const user = data.users[email];
  if (!user || user.password !== password) throw new ProblemError(401, 'invalid_credentials', 'Wrong e-mail or password');
  return user;
}

function emailOf(data: AccountsData, profileId: string): string | undefined {
  return Object.entries(data.users).find(([, user]) => user.profileId === profileId)?.[0];
}

export function register(router: Router): void {
  router.on('POST', '/api/v1/auth/login', (ctx) => {
    withoutSession(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = text(body, 'email');
    const user = checkCredentials(data, email, text(body, 'password'));
    return json(200, mintSession(ctx.state.data, user.profileId, { email }));
  });

  router.on('POST', '/api/v1/auth/register', (ctx) => {
    withoutSession(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = text(body, 'email');
    const password = text(body, 'password');
    text(body, 'birthday');
    if (data.users[email]) throw new ProblemError(409, 'email_taken', 'An account with this e-mail exists');
    const profileId = String(data.nextProfileId++);
    data.users[email] = { password, profileId, confirmed: false };
    return json(200, mintSession(ctx.state.data, profileId, { email }));
  });

  router.on('POST', '/api/v1/auth/email/confirm', (ctx) => {
    withoutSessionRealDevice(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = text(body, 'email');
    if (data.confirmCodes[email] === undefined || data.confirmCodes[email] !== text(body, 'code')) {
      throw new ProblemError(400, 'invalid_code', 'The code is not valid');
    }
    delete data.confirmCodes[email];
    if (data.users[email]) data.users[email].confirmed = true;
    return { status: 204 };
  });

  router.on('POST', '/api/v1/auth/password/forgot', (ctx) => {
    withoutSessionRealDevice(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = text(body, 'email');
    if (data.users[email]) data.resetCodes[email] ??= '424242';
    return { status: 204 };
  });

  router.on('POST', '/api/v1/auth/password/reset', (ctx) => {
    withoutSessionRealDevice(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = text(body, 'email');
    if (data.resetCodes[email] === undefined || data.resetCodes[email] !== text(body, 'code')) {
      throw new ProblemError(400, 'invalid_code', 'The code is not valid');
    }
    delete data.resetCodes[email];
    data.users[email].password = text(body, 'password');
    return { status: 204 };
  });

  router.on('POST', '/api/v1/auth/ban-appeal', (ctx) => {
    withoutSessionRealDevice(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = text(body, 'email');
    checkCredentials(data, email, text(body, 'password'));
    data.appeals.push({ email, description: text(body, 'description') });
    return json(200, { status: data.appealStatus, submittedAt: Math.floor(Date.now() / 1000) });
  });

  router.on('POST', '/api/v1/auth/logout', (ctx) => {
    withoutSession(ctx);
    const token = text(ctx.json<Record<string, unknown>>(), 'refreshToken');
    const sessions = auth(ctx.state.data).refreshTokens;
    if (!sessions[token]) throw new ProblemError(401, 'invalid_refresh_token', 'Session expired');
    delete sessions[token];
    accounts(ctx.state.data).loggedOut.push(token);
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/me/password', (ctx) => {
    const profileId = bearerProfile(ctx);
    const body = ctx.json<Record<string, unknown>>();
    const data = accounts(ctx.state.data);
    const email = emailOf(data, profileId);
    if (!email || data.users[email].password !== text(body, 'currentPassword')) {
      throw new ProblemError(401, 'invalid_password', 'The current password is wrong');
    }
    data.users[email].password = text(body, 'newPassword');
    const sessions = auth(ctx.state.data).refreshTokens;
    for (const [token, session] of Object.entries(sessions)) {
      if (session.profileId === profileId) delete sessions[token];
    }
    return json(200, mintSession(ctx.state.data, profileId, { email }));
  });

  router.on('PUT', '/api/v1/me/ban/agreement', (ctx) => {
    const profileId = bearerProfile(ctx);
    accounts(ctx.state.data).agreements.push(profileId);
    const claims = (auth(ctx.state.data).claims[profileId] ??= {});
    const details = (claims.banDetails ?? {}) as Record<string, unknown>;
    claims.banDetails = { ...details, isAgreementCompleted: true };
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/me/push-token', (ctx) => {
    const profileId = bearerProfile(ctx);
    const body = ctx.json<Record<string, unknown>>();
    accounts(ctx.state.data).pushTokens[profileId] = { service: text(body, 'service'), token: text(body, 'token') };
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/me/push-token', (ctx) => {
    const profileId = bearerProfile(ctx);
    delete accounts(ctx.state.data).pushTokens[profileId];
    return { status: 204 };
  });
}
