// The route table. Each area of the service (routes/<area>.ts) registers its
// handlers here; a request nobody handles gets a 404 problem body.

import type { IncomingMessage } from 'node:http';
import type { Control } from './control.ts';
import type { HeaderList, Journal, JournalEntry } from './journal.ts';
import type { ServiceState } from './state.ts';
import type { WsHub } from './ws.ts';

export interface RequestContext {
  req: IncomingMessage;
  method: string;
  path: string;
  query: URLSearchParams;
  // Header lookup without regard to case (first value).
  header(name: string): string | undefined;
  body: Buffer;
  // The body as JSON; throws a ProblemError (400) when it is not.
  json<T = unknown>(): T;
  entry: JournalEntry;
  state: ServiceState;
  control: Control;
  journal: Journal;
  // The real-time endpoint, for changes pushed to the members concerned.
  ws: WsHub;
  // The service's own origin, for links it hands out.
  origin: string;
}

export interface Answer {
  status: number;
  headers?: Record<string, string> | HeaderList;
  body?: unknown;
}

export type Handler = (ctx: RequestContext) => Answer | Promise<Answer>;

// Thrown by handlers to answer with a problem body.
export class ProblemError extends Error {
  // `extra` carries the further members some answers have (reason, retryAfterSeconds, entitlement...).
  constructor(readonly status: number, readonly code: string, readonly title: string, readonly detail?: string,
    readonly extra: Record<string, unknown> = {}) {
    super(`${status} ${code}`);
  }
}

export function json(status: number, body: unknown, headers: Record<string, string> = {}): Answer {
  return { status, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) };
}

export function problem(status: number, code: string, title: string, detail?: string, extra: Record<string, unknown> = {}): Answer {
  const body: Record<string, unknown> = { ...extra, code, status, title };
  if (detail !== undefined) body.detail = detail;
  return { status, headers: { 'content-type': 'application/problem+json' }, body: JSON.stringify(body) };
}

interface Route {
  method: string;
  pattern: RegExp;
  names: string[];
  handler: (ctx: RequestContext, params: Record<string, string>) => Answer | Promise<Answer>;
}

export class Router {
  private m_routes: Route[] = [];

  // `path` may hold ":name" segments, passed to the handler as params.
  on(method: string, path: string, handler: (ctx: RequestContext, params: Record<string, string>) => Answer | Promise<Answer>): void {
    const names: string[] = [];
    const source = path.split('/').map((segment) => {
      if (!segment.startsWith(':')) return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(segment.slice(1));
      return '([^/]+)';
    }).join('/');
    this.m_routes.push({ method: method.toUpperCase(), pattern: new RegExp(`^${source}$`), names, handler });
  }

  /** Whether a handler answers `method path` (a concrete path, placeholders filled). */
  serves(method: string, path: string): boolean {
    return this.m_routes.some((route) => route.method === method.toUpperCase() && route.pattern.test(path));
  }

  async handle(ctx: RequestContext): Promise<Answer> {
    let pathKnown = false;
    for (const route of this.m_routes) {
      const match = route.pattern.exec(ctx.path);
      if (!match) continue;
      pathKnown = true;
      if (route.method !== ctx.method) continue;
      const params = Object.fromEntries(route.names.map((name, i) => [name, decodeURIComponent(match[i + 1])]));
      try {
        return await route.handler(ctx, params);
      } catch (error) {
        if (error instanceof ProblemError) return problem(error.status, error.code, error.title, error.detail, error.extra);
        return problem(500, 'internal', 'Fake service handler failed', String(error));
      }
    }
    if (pathKnown) return problem(405, 'method_not_allowed', 'Method not allowed');
    return problem(404, 'not_found', 'Not found', `no route for ${ctx.method} ${ctx.path}`);
  }
}
