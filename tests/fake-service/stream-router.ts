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

  on(method: string, path: string, handler: StreamHandler): void {
    this.m_routes.set(`${method.toUpperCase()} ${path}`, handler);
  }

  find(method: string, path: string): StreamHandler | undefined {
    return this.m_routes.get(`${method.toUpperCase()} ${path}`);
  }
}
