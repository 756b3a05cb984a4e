// Blocking, hiding and reporting other profiles and their Now posts. Blocks
// live in the chat area's data (they also stop messages); hides and reports
// under state.data.safety, keyed by the member who made them.

import { ProblemError, json, type Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import { bearerProfile } from './auth-data.ts';
import { chat } from './chat-data.ts';
import { profileSummary, profiles } from './profiles.ts';
import { rightNow } from './rightnow.ts';

export const REPORT_REASONS = [
  'SPAM', 'HARASSMENT_BULLYING', 'HATE_DISCRIMINATION', 'NUDITY_PORNOGRAPHY', 'UNDERAGE', 'IMPERSONATION', 'ILLEGAL_ACTIVITY',
  'SEXUAL_SOLICITATION', 'SERIOUS_IN_PERSON_INCIDENT',
];
export const REPORT_LOCATIONS = ['PROFILE_PHOTO', 'PROFILE_INFORMATION', 'CHAT_MESSAGE', 'ALBUM', 'RIGHT_NOW_PHOTO', 'RIGHT_NOW_TEXT'];
const POST_LOCATIONS = ['RIGHT_NOW_PHOTO', 'RIGHT_NOW_TEXT'];

export interface StoredReport {
  reason: string;
  comment: string;
  locations: string[];
  rightNowPostId?: number | string;
  at: number;
}

export interface SafetyData {
  // member -> the profiles they hid, in the order they hid them
  hides: Record<string, string[]>;
  // member -> reported profile -> the report
  reports: Record<string, Record<string, StoredReport>>;
  // member -> reported Now post id -> the report
  postReports: Record<string, Record<string, StoredReport>>;
}

export function safety(data: ServiceData): SafetyData {
  data.safety = { hides: {}, reports: {}, postReports: {}, ...(data.safety as Partial<SafetyData> | undefined) };
  return data.safety as SafetyData;
}

function knownProfile(data: ServiceData, id: string): void {
  if (!/^\d+$/.test(id) || !profiles(data).cards[id]) throw new ProblemError(404, 'profile_not_found', 'No such profile');
}

function validReport(body: unknown, allowed = REPORT_LOCATIONS): StoredReport {
  const report = (body ?? {}) as Record<string, unknown>;
  if (!REPORT_REASONS.includes(String(report.reason))) throw new ProblemError(400, 'invalid_reason', 'Unknown report reason');
  const locations = Array.isArray(report.locations) ? report.locations.map(String) : [];
  if (locations.some((l) => !allowed.includes(l))) throw new ProblemError(400, 'invalid_location', 'Unknown report location');
  return {
    reason: String(report.reason), comment: typeof report.comment === 'string' ? report.comment : '', locations,
    ...(report.rightNowPostId !== undefined ? { rightNowPostId: report.rightNowPostId as number } : {}), at: Date.now(),
  };
}

// PUT and DELETE "/profiles/{id}/<noun>" and DELETE "/me/<plural>" over
// one list per member.
function listRoutes(router: Router, noun: string, plural: string, lists: (data: ServiceData) => Record<string, string[]>): void {
  router.on('PUT', `/api/v1/profiles/:id/${noun}`, (ctx, { id }) => {
    const self = bearerProfile(ctx);
    knownProfile(ctx.state.data, id);
    const all = lists(ctx.state.data);
    all[self] = [...new Set([...(all[self] ?? []), id])];
    return { status: 204 };
  });
  router.on('DELETE', `/api/v1/profiles/:id/${noun}`, (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const all = lists(ctx.state.data);
    all[self] = (all[self] ?? []).filter((p) => p !== id);
    return { status: 204 };
  });
  router.on('DELETE', `/api/v1/me/${plural}`, (ctx) => {
    delete lists(ctx.state.data)[bearerProfile(ctx)];
    return { status: 204 };
  });
}

export function register(router: Router): void {
  listRoutes(router, 'block', 'blocks', (data) => chat(data).blocks);
  listRoutes(router, 'hide', 'hides', (data) => safety(data).hides);

  router.on('GET', '/api/v1/me/hides', (ctx) => {
    const self = bearerProfile(ctx);
    const items = (safety(ctx.state.data).hides[self] ?? []).map((id) => {
      const profile = profileSummary(ctx, id, self);
      return { profileId: id, displayName: profile?.displayName ?? null, primaryMediaHash: profile?.primaryMediaHash ?? null };
    });
    return json(200, { items });
  });

  router.on('PUT', '/api/v1/profiles/:id/report', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    knownProfile(ctx.state.data, id);
    const report = validReport(ctx.json());
    (safety(ctx.state.data).reports[self] ??= {})[id] = report;
    return json(200, report);
  });

  router.on('GET', '/api/v1/profiles/:id/report', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const report = safety(ctx.state.data).reports[self]?.[id];
    if (!report) throw new ProblemError(404, 'not_found', 'No report');
    return json(200, report);
  });

  // A Now post of someone else, while it is not called off; only where in
  // the post the problem is may be named.
  router.on('PUT', '/api/v1/rightnow/posts/:id/report', (ctx, { id }) => {
    const self = bearerProfile(ctx);
    const post = rightNow(ctx.state.data).posts.find((p) => String(p.id) === id && p.status !== 'CANCELLED');
    if (!post) throw new ProblemError(404, 'not_found', 'No such post');
    if (post.ownerId === self) throw new ProblemError(403, 'forbidden', 'This is your own post');
    const report = validReport(ctx.json(), POST_LOCATIONS);
    (safety(ctx.state.data).postReports[self] ??= {})[id] = report;
    return json(200, report);
  });

  router.on('GET', '/api/v1/rightnow/posts/:id/report', (ctx, { id }) => {
    const report = safety(ctx.state.data).postReports[bearerProfile(ctx)]?.[id];
    if (!report) throw new ProblemError(404, 'not_found', 'No report');
    return json(200, report);
  });
}
