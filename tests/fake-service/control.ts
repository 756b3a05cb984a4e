// The control interface: scripts the next answers of a route, seeds state,
// resets everything. Reachable in-process (page tests, e2e) and over HTTPS
// under /_control/ (native tests), which the journal does not record.

import type { HeaderList } from './journal.ts';
import { ServiceState, type ServiceData } from './state.ts';

export type FaultPhase = 'before-head' | 'after-head';

export interface ScriptedAnswer {
  status?: number;
  headers?: Record<string, string> | HeaderList;
  // A string is sent as is; any other value as JSON.
  body?: unknown;
  bodyBase64?: string;
  // Milliseconds to wait before anything is sent.
  delayMs?: number;
  // Hold the connection open without sending (more): before the head, or
  // after the head and the first `sendBytes` bytes of the body.
  stall?: FaultPhase;
  // Close the connection abruptly, at the same points as `stall`.
  drop?: FaultPhase;
  sendBytes?: number;
  // After the delay, let the route's own handler answer.
  passthrough?: boolean;
}

export interface ScriptRequest {
  // "METHOD /path" ("*" matches any method); the query is not part of it.
  route: string;
  answers: ScriptedAnswer | ScriptedAnswer[];
  // Repeat the answers this many times (the next K requests).
  times?: number;
}

export function routeKey(method: string, path: string): string {
  return `${method.toUpperCase()} ${path}`;
}

function parseRoute(route: string): string {
  const match = /^\s*(\*|[A-Za-z]+)\s+(\/\S*)\s*$/.exec(route);
  if (!match) throw new Error(`route must look like "GET /path", got ${JSON.stringify(route)}`);
  return routeKey(match[1], match[2]);
}

export class Control {
  readonly state: ServiceState;
  private m_scripts = new Map<string, ScriptedAnswer[]>();
  private m_media_files = new Map<string, Buffer>();

  constructor(state: ServiceState) {
    this.state = state;
  }

  script(route: string, answers: ScriptedAnswer | ScriptedAnswer[], times = 1): void {
    const key = parseRoute(route);
    const list = Array.isArray(answers) ? answers : [answers];
    if (!Number.isInteger(times) || times < 1) throw new Error('times must be a positive integer');
    const queue = this.m_scripts.get(key) ?? [];
    for (let i = 0; i < times; i++) queue.push(...list.map((answer) => ({ ...answer })));
    this.m_scripts.set(key, queue);
  }

  // Scripted answers still waiting for a request of the route.
  pending(route: string): number {
    return this.m_scripts.get(parseRoute(route))?.length ?? 0;
  }

  // Takes the next scripted answer for a request, exact method before "*".
  take(method: string, path: string): ScriptedAnswer | undefined {
    for (const key of [routeKey(method, path), routeKey('*', path)]) {
      const queue = this.m_scripts.get(key);
      if (queue?.length) {
        const answer = queue.shift();
        if (!queue.length) this.m_scripts.delete(key);
        return answer;
      }
    }
    return undefined;
  }

  // Serves `bytes` under /media/file/<name>, with the fixtures' Range rules,
  // ahead of the committed fixtures: for files a test makes when it runs.
  addMediaFile(name: string, bytes: Buffer): void {
    this.m_media_files.set(name, bytes);
  }

  mediaFile(name: string): Buffer | undefined {
    return this.m_media_files.get(name);
  }

  seed(parts: Partial<ServiceData>): void {
    this.state.seed(parts);
  }

  clearScripts(): void {
    this.m_scripts.clear();
  }
}
