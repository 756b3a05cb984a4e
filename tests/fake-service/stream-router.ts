// Routes that read their request body themselves, as it arrives, instead of
// being handed the whole body: uploads that must never be held in memory and
// the faults of a service that stops reading. The server consults this table
// before it reads a body; a route with a scripted answer waiting is answered
// the usual way instead.

import type { ServerResponse } from 'node:http';
import type { RequestContext } from './router.ts';

// `ctx.body` is empty: the handler reads `ctx.req` and answers through `res`.
// Bytes read go into `ctx.entry.bodyLength` as they arrive.
export type StreamHandler = (ctx: RequestContext, res: ServerResponse) => void | Promise<void>;

export class StreamRouter {
  private m_routes = new Map<string, StreamHandler>();
  private m_prefixes: { method: string; prefix: string; handler: StreamHandler }[] = [];
  private m_patterns: { method: string; pattern: RegExp; handler: StreamHandler }[] = [];

  on(method: string, path: string, handler: StreamHandler): void {
    this.m_routes.set(`${method.toUpperCase()} ${path}`, handler);
  }

  // Every path below `prefix` (which ends in "/"); the handler reads the rest.
  onPrefix(method: string, prefix: string, handler: StreamHandler): void {
    this.m_prefixes.push({ method: method.toUpperCase(), prefix, handler });
  }

  onPattern(method: string, pattern: RegExp, handler: StreamHandler): void {
    this.m_patterns.push({ method: method.toUpperCase(), pattern, handler });
  }

  /** Whether a handler answers `method path`. */
  serves(method: string, path: string): boolean {
    return this.find(method, path) !== undefined;
  }

  find(method: string, path: string): StreamHandler | undefined {
    const exact = this.m_routes.get(`${method.toUpperCase()} ${path}`);
    if (exact) return exact;
    const upper = method.toUpperCase();
    return this.m_prefixes.find((route) => route.method === upper && path.startsWith(route.prefix) && path.length > route.prefix.length)?.handler
      ?? this.m_patterns.find((route) => route.method === upper && route.pattern.test(path))?.handler;
  }
}
