// The control interface over HTTPS, for tests in other processes (native
// tests, the demo). Requests under /_control/ are not journaled.

import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Control, ScriptRequest } from './control.ts';
import { entryToJson, type Journal } from './journal.ts';
import type { MediaStats } from './media-stats.ts';
import { mintSession } from './routes/auth-data.ts';
import type { WsHub } from './ws.ts';
import { chatControl } from './routes/chat.ts';

export const CONTROL_PREFIX = '/_control/';

interface ControlRequest {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  body: Buffer;
  control: Control;
  journal: Journal;
  ws: WsHub;
  reset: () => void;
  mediaStats: MediaStats;
  secrets: () => string[];
}

function reply(res: ServerResponse, status: number, body?: unknown): void {
  const text = body === undefined ? '' : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function parse<T>(body: Buffer): T {
  return JSON.parse(body.length ? body.toString('utf8') : '{}') as T;
}

export function handleControl({ req, res, url, body, control, journal, ws, reset, mediaStats, secrets }: ControlRequest): void {
  const action = `${req.method} ${url.pathname.slice(CONTROL_PREFIX.length)}`;
  try {
    switch (action) {
      case 'POST script': {
        const request = parse<ScriptRequest>(body);
        control.script(request.route, request.answers, request.times ?? 1);
        return reply(res, 204);
      }
      case 'GET pending':
        return reply(res, 200, { pending: control.pending(url.searchParams.get('route') ?? '') });
      case 'POST seed':
        control.seed(parse(body));
        return reply(res, 204);
      case 'GET state':
        return reply(res, 200, control.state.data);
      case 'POST auth/session': {
        const { profileId, email, ttlSec } = parse<{ profileId?: string; email?: string; ttlSec?: number }>(body);
        if (typeof profileId !== 'string' || !profileId) throw new Error('profileId is required');
        return reply(res, 200, mintSession(control.state.data, profileId, { email, ttlSec }));
      }
      case 'GET secrets':
        return reply(res, 200, { secrets: secrets() });
      case 'POST reset':
        reset();
        return reply(res, 204);
      case 'GET journal': {
        const since = Number(url.searchParams.get('since') ?? 0);
        const entries = journal.entries({
          method: url.searchParams.get('method') ?? undefined,
          path: url.searchParams.get('path') ?? undefined,
          sinceSeq: Number.isFinite(since) ? since : 0,
        });
        return reply(res, 200, { next: journal.mark(), entries: entries.map(entryToJson) });
      }
      case 'GET media/stats':
        return reply(res, 200, { paths: mediaStats.toJson() });
      case 'DELETE media/stats':
        mediaStats.clear();
        return reply(res, 204);
      case 'DELETE journal':
        journal.clear();
        return reply(res, 204);
      case 'POST ws/send': {
        const { text, base64 } = parse<{ text?: string; base64?: string }>(body);
        const sent = ws.broadcast(base64 !== undefined ? Buffer.from(base64, 'base64') : text ?? '');
        return reply(res, 200, { sent });
      }
      default: {
        const answer = action.includes(' ws/') ? ws.control(action, parse(body))
          : action.includes(' chat/') ? chatControl(control.state, ws, action, parse(body)) : undefined;
        if (answer !== undefined) return reply(res, 200, answer);
        return reply(res, 404, { error: `unknown control action ${action}` });
      }
    }
  } catch (error) {
    return reply(res, 400, { error: error instanceof Error ? error.message : String(error) });
  }
}
