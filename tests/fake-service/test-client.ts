// A small HTTPS client for the service's own tests: verifies the server
// against the run's CA and reports how far an answer got before a fault.

import { readFileSync } from 'node:fs';
import { request } from 'node:https';

export interface Outcome {
  status?: number;
  headers?: string[];
  body?: Buffer;
  // Set when the exchange failed; `status` tells whether a head had arrived.
  error?: string;
}

export interface CallOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Buffer;
  caFile: string;
  // Gives up (error "timeout") when nothing arrives for this long.
  idleMs?: number;
}

export function call(url: string, options: CallOptions): Promise<Outcome> {
  return new Promise((resolve) => {
    const outcome: Outcome = {};
    const chunks: Buffer[] = [];
    let settled = false;
    const finish = (error?: string) => {
      if (settled) return;
      settled = true;
      if (error) outcome.error = error;
      if (outcome.status !== undefined) outcome.body = Buffer.concat(chunks);
      resolve(outcome);
    };
    const req = request(url, {
      method: options.method ?? 'GET',
      headers: options.headers,
      ca: readFileSync(options.caFile),
      agent: false,
    }, (res) => {
      outcome.status = res.statusCode;
      outcome.headers = res.rawHeaders;
      res.on('data', (chunk: Buffer) => chunks.push(chunk));
      res.on('end', () => finish());
      res.on('aborted', () => finish('aborted'));
      res.on('error', (error) => finish(error.message));
    });
    if (options.idleMs) req.setTimeout(options.idleMs, () => { finish('timeout'); req.destroy(); });
    req.on('error', (error) => finish((error as NodeJS.ErrnoException).code ?? error.message));
    req.end(options.body);
  });
}
