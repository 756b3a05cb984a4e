// The member's own account beyond signing in: changing the e-mail address
// with a code sent to the new one, deleting the account with a code, the data
// export (pending for `exportPolls` reads, then ready), issue reports,
// insights, consents withdrawn, and the PrEP doses and encounters kept with
// the member's consent, and the grid's ad slot. Data lives under state.data.self; codes a test needs
// are read from there.

import { ProblemError, json, type RequestContext, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { accounts } from './accounts.ts';
import { auth, bearerProfile } from './auth-data.ts';
import { legal } from './legal.ts';

export interface DoseRecord { id: string; takenAt: number; scheme: string; role: string; note: string | null; date: string }

export interface SelfData {
  // profile id -> the pending change {email, code}
  emailChanges: Record<string, { email: string; code: string }>;
  deletionCodes: Record<string, string>;
  deleted: string[];
  // How many reads of a requested export answer "pending" before it is ready.
  exportPolls: number;
  exports: Record<string, { state: 'none' | 'pending' | 'ready'; polls: number; password?: string; expiresAt?: number }>;
  issues: { id: number; profileId: string | null; kind: string; title: string; description: string; status: string; [field: string]: unknown }[];
  insights: Record<string, Record<string, unknown>>;
  doses: Record<string, DoseRecord[]>;
  encounters: Record<string, Record<string, unknown>[]>;
  // What GET /ads/slot answers, and the ad events received.
  adSlot: { ad: Record<string, unknown> | null; askConsent: boolean };
  adEvents: { profileId: string; adId: string; type: string }[];
}

export function initialSelfData(): SelfData {
  return { emailChanges: {}, deletionCodes: {}, deleted: [], exportPolls: 2, exports: {}, issues: [], insights: {}, doses: {}, encounters: {}, adSlot: { ad: null, askConsent: false }, adEvents: [] };
}

export function self(data: ServiceData): SelfData {
  data.self = { ...initialSelfData(), ...(data.self as Partial<SelfData> | undefined) };
  return data.self as SelfData;
}

const EMAIL = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const DATE = /^\d{4}-\d{2}-\d{2}$/;

function emailOf(data: ServiceData, profileId: string): string | null {
  return Object.entries(accounts(data).users).find(([, u]) => u.profileId === profileId)?.[0] ?? null;
}

function code(): string {
  return String(100000 + Math.floor(Math.random() * 900000));
}

function body(ctx: RequestContext): Record<string, unknown> {
  const value = ctx.json<unknown>();
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new ProblemError(400, 'invalid_body', 'A JSON object is required');
  return value as Record<string, unknown>;
}

function tracking(ctx: RequestContext, profileId: string): void {
  if (!(legal(ctx.state.data).accepted[profileId]?.consents ?? []).includes('HEALTH_TRACKING')) {
    throw new ProblemError(403, 'consent_required', 'Health tracking needs consent');
  }
}

function withdraw(ctx: RequestContext, consent: string) {
  const profileId = bearerProfile(ctx);
  const record = legal(ctx.state.data).accepted[profileId] ?? { termsVersion: null, privacyVersion: null, consents: [] };
  record.consents = record.consents.filter((c) => c !== consent);
  legal(ctx.state.data).accepted[profileId] = record;
  return { profileId, record };
}

function registerAccount(router: Router): void {
  router.on('POST', '/api/v1/me/email/change', (ctx) => {
    const profileId = bearerProfile(ctx);
    const { email, password } = body(ctx);
    const data = accounts(ctx.state.data);
    const current = emailOf(ctx.state.data, profileId);
    if (typeof email !== 'string' || !EMAIL.test(email)) throw new ProblemError(400, 'validation_failed', 'Not an e-mail address');
    if (!current || data.users[current].password !== password) throw new ProblemError(401, 'invalid_credentials', 'Wrong password');
    if (email === current) throw new ProblemError(409, 'action_not_allowed', 'That is the current address');
    if (data.users[email]) throw new ProblemError(409, 'email_taken', 'Address in use');
    self(ctx.state.data).emailChanges[profileId] = { email, code: code() };
    return { status: 204 };
  });

  router.on('PUT', '/api/v1/me/email', (ctx) => {
    const profileId = bearerProfile(ctx);
    const pending = self(ctx.state.data).emailChanges[profileId];
    if (!pending || body(ctx).code !== pending.code) throw new ProblemError(400, 'code_invalid', 'Wrong code');
    const data = accounts(ctx.state.data);
    const current = emailOf(ctx.state.data, profileId);
    if (data.users[pending.email]) throw new ProblemError(409, 'email_taken', 'Address in use');
    if (current) {
      data.users[pending.email] = data.users[current];
      delete data.users[current];
    }
    for (const session of Object.values(auth(ctx.state.data).refreshTokens)) if (session.profileId === profileId) session.email = pending.email;
    delete self(ctx.state.data).emailChanges[profileId];
    return json(200, { email: pending.email });
  });

  router.on('POST', '/api/v1/me/deletion-code', (ctx) => {
    self(ctx.state.data).deletionCodes[bearerProfile(ctx)] = code();
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/me', (ctx) => {
    const profileId = bearerProfile(ctx);
    const data = self(ctx.state.data);
    if (!data.deletionCodes[profileId] || ctx.query.get('code') !== data.deletionCodes[profileId]) throw new ProblemError(400, 'code_invalid', 'Wrong code');
    delete data.deletionCodes[profileId];
    data.deleted.push(profileId);
    const email = emailOf(ctx.state.data, profileId);
    if (email) delete accounts(ctx.state.data).users[email];
    const sessions = auth(ctx.state.data);
    for (const owner of Object.values(sessions.accessTokens)) if (owner.profileId === profileId) owner.revoked = true;
    for (const [token, session] of Object.entries(sessions.refreshTokens)) if (session.profileId === profileId) delete sessions.refreshTokens[token];
    return { status: 204 };
  });

  const exportOf = (ctx: RequestContext) => {
    const data = self(ctx.state.data);
    const profileId = bearerProfile(ctx);
    return { data, profileId, record: (data.exports[profileId] ??= { state: 'none', polls: 0 }) };
  };
  const exportAnswer = (record: SelfData['exports'][string]) => json(200, {
    state: record.state, validHours: 72, ...(record.state === 'ready' ? { password: record.password, expiresAt: record.expiresAt } : {}),
  });

  router.on('GET', '/api/v1/me/data-export', (ctx) => {
    const { data, record } = exportOf(ctx);
    if (record.state === 'pending' && ++record.polls > data.exportPolls) {
      record.state = 'ready';
      record.password = 'Fake-Archive-7Q';
      record.expiresAt = Date.now() + 72 * 3_600_000;
    }
    return exportAnswer(record);
  });

  router.on('POST', '/api/v1/me/data-export', (ctx) => {
    const { record } = exportOf(ctx);
    if (record.state !== 'none') throw new ProblemError(429, 'rate_limited', 'Already requested today');
    record.state = 'pending';
    record.polls = 0;
    return exportAnswer(record);
  });

  router.on('DELETE', '/api/v1/me/data-export', (ctx) => {
    const { data, profileId } = exportOf(ctx);
    data.exports[profileId] = { state: 'none', polls: 0 };
    return { status: 204 };
  });
}

function registerIssues(router: Router): void {
  router.on('POST', '/api/v1/issues', (ctx) => {
    const profileId = bearerProfile(ctx);
    const report = body(ctx);
    const title = typeof report.title === 'string' ? report.title.trim() : '';
    const description = typeof report.description === 'string' ? report.description.trim() : '';
    if (!['BUG', 'FEATURE'].includes(String(report.kind)) || title.length < 3 || description.length < 10) {
      throw new ProblemError(400, 'validation_failed', 'The report is incomplete');
    }
    const issues = self(ctx.state.data).issues;
    const id = issues.length + 1;
    issues.push({ ...report, id, profileId, kind: String(report.kind), title, description, status: 'OPEN' });
    return json(201, { id });
  });

  router.on('GET', '/api/v1/issues', (ctx) => {
    const search = (ctx.query.get('search') ?? '').trim().toLowerCase();
    const kind = ctx.query.get('kind');
    const status = ctx.query.get('status');
    const limit = Math.min(100, Number(ctx.query.get('limit') ?? 20) || 20);
    const start = Number(ctx.query.get('cursor') ?? 0) || 0;
    const single = /^#(\d+)$/.exec(search);
    const matches = self(ctx.state.data).issues.filter((i) =>
      (single ? i.id === Number(single[1]) : !search || `${i.title} ${i.description}`.toLowerCase().includes(search))
      && (!kind || i.kind === kind) && (!status || i.status === status));
    const items = matches.slice(start, start + limit).map(({ id, kind: k, title, status: s }) => ({ id, kind: k, title, status: s }));
    return json(200, { items, total: matches.length, nextCursor: start + limit < matches.length ? String(start + limit) : null });
  });
}

function registerInsights(router: Router): void {
  router.on('GET', '/api/v1/me/insights', (ctx) => {
    const profileId = bearerProfile(ctx);
    if (!(legal(ctx.state.data).accepted[profileId]?.consents ?? []).includes('PROFILE_INSIGHTS')) {
      throw new ProblemError(403, 'consent_required', 'Insights need consent');
    }
    return json(200, self(ctx.state.data).insights[profileId] ?? { replyRate: 0, medianReplyMinutes: 0, chatsStarted: 0, showToOthers: false });
  });

  router.on('PUT', '/api/v1/me/insights/visibility', (ctx) => {
    const profileId = bearerProfile(ctx);
    const { showToOthers } = body(ctx);
    if (typeof showToOthers !== 'boolean') throw new ProblemError(400, 'invalid_body', 'showToOthers must be a boolean');
    const data = self(ctx.state.data);
    data.insights[profileId] = { ...(data.insights[profileId] ?? { replyRate: 0, medianReplyMinutes: 0, chatsStarted: 0 }), showToOthers };
    return { status: 204 };
  });

  router.on('DELETE', '/api/v1/me/legal/profile-health', (ctx) => json(200, withdraw(ctx, 'PROFILE_HEALTH_DETAILS').record));
  router.on('DELETE', '/api/v1/me/legal/map-visibility', (ctx) => json(200, withdraw(ctx, 'MAP_VISIBILITY').record));
}

function registerHealth(router: Router): void {
  router.on('DELETE', '/api/v1/me/health', (ctx) => {
    const { profileId } = withdraw(ctx, 'HEALTH_TRACKING');
    const data = self(ctx.state.data);
    delete data.doses[profileId];
    delete data.encounters[profileId];
    return { status: 204 };
  });

  router.on('GET', '/api/v1/me/prep/doses', (ctx) => {
    const profileId = bearerProfile(ctx);
    tracking(ctx, profileId);
    if (!DATE.test(ctx.query.get('today') ?? '')) throw new ProblemError(400, 'invalid_query', 'today is required');
    return json(200, { items: (self(ctx.state.data).doses[profileId] ?? []).map(({ date: _date, ...dose }) => dose) });
  });

  router.on('PUT', '/api/v1/me/prep/doses/:date', (ctx, { date }) => {
    const profileId = bearerProfile(ctx);
    tracking(ctx, profileId);
    const dose = body(ctx);
    if (!DATE.test(date) || !DATE.test(ctx.query.get('today') ?? '')) throw new ProblemError(400, 'invalid_query', 'dates are YYYY-MM-DD');
    if (typeof dose.id !== 'string' || typeof dose.takenAt !== 'number' || !['daily', 'on_demand'].includes(String(dose.scheme))) {
      throw new ProblemError(400, 'validation_failed', 'Not a dose');
    }
    const list = (self(ctx.state.data).doses[profileId] ??= []);
    if (list.some((d) => d.id === dose.id || (dose.role === 'daily' && d.role === 'daily' && d.date === date))) return json(200, { created: false });
    list.push({ id: dose.id, takenAt: dose.takenAt, scheme: String(dose.scheme), role: String(dose.role), note: typeof dose.note === 'string' ? dose.note : null, date });
    return json(200, { created: true });
  });

  router.on('DELETE', '/api/v1/me/prep/doses/:date', (ctx) => {
    const profileId = bearerProfile(ctx);
    const data = self(ctx.state.data);
    data.doses[profileId] = (data.doses[profileId] ?? []).filter((d) => d.id !== ctx.query.get('id'));
    return { status: 204 };
  });

  router.on('POST', '/api/v1/me/health/import', (ctx) => {
    const profileId = bearerProfile(ctx);
    tracking(ctx, profileId);
    const { doses, encounters } = body(ctx);
    const data = self(ctx.state.data);
    const doseList = (data.doses[profileId] ??= []);
    for (const d of Array.isArray(doses) ? doses as Record<string, unknown>[] : []) {
      if (typeof d.id !== 'string' || doseList.some((x) => x.id === d.id)) continue;
      doseList.push({ id: d.id, takenAt: Number(d.takenAt), scheme: String(d.scheme), role: String(d.role), note: typeof d.note === 'string' ? d.note : null, date: String(d.date) });
    }
    const encounterList = (data.encounters[profileId] ??= []);
    for (const e of Array.isArray(encounters) ? encounters as Record<string, unknown>[] : []) if (!encounterList.some((x) => x.id === e.id)) encounterList.push(e);
    return json(200, { doses: doseList.length, encounters: encounterList.length });
  });

  router.on('GET', '/api/v1/me/encounters', (ctx) => {
    const profileId = bearerProfile(ctx);
    tracking(ctx, profileId);
    return json(200, { items: self(ctx.state.data).encounters[profileId] ?? [] });
  });

  router.on('POST', '/api/v1/me/encounters', (ctx) => {
    const profileId = bearerProfile(ctx);
    tracking(ctx, profileId);
    const encounter = body(ctx);
    if (typeof encounter.id !== 'string' || typeof encounter.occurredAt !== 'number') throw new ProblemError(400, 'validation_failed', 'Not an encounter');
    (self(ctx.state.data).encounters[profileId] ??= []).push(encounter);
    return json(201, encounter);
  });

  router.on('PATCH', '/api/v1/me/encounters/:id', (ctx, { id }) => {
    const profileId = bearerProfile(ctx);
    const found = (self(ctx.state.data).encounters[profileId] ?? []).find((e) => e.id === id);
    if (!found) throw new ProblemError(404, 'not_found', 'No such encounter');
    Object.assign(found, body(ctx));
    return json(200, found);
  });

  router.on('DELETE', '/api/v1/me/encounters/:id', (ctx, { id }) => {
    const profileId = bearerProfile(ctx);
    const data = self(ctx.state.data);
    data.encounters[profileId] = (data.encounters[profileId] ?? []).filter((e) => e.id !== id);
    return { status: 204 };
  });
}

function registerAds(router: Router): void {
  router.on('GET', '/api/v1/ads/slot', (ctx) => {
    bearerProfile(ctx);
    if (!['desktop', 'mobile'].includes(ctx.query.get('format') ?? '')) throw new ProblemError(400, 'invalid_query', 'format is desktop or mobile');
    return json(200, self(ctx.state.data).adSlot);
  });

  router.on('POST', '/api/v1/ads/:id/events', (ctx, { id }) => {
    const profileId = bearerProfile(ctx);
    const { type } = body(ctx);
    if (type !== 'impression' && type !== 'click') throw new ProblemError(400, 'invalid_body', 'Unknown event');
    self(ctx.state.data).adEvents.push({ profileId, adId: id, type });
    return { status: 204 };
  });
}

export function register(router: Router): void {
  registerAds(router);
  registerAccount(router);
  registerIssues(router);
  registerInsights(router);
  registerHealth(router);
}
