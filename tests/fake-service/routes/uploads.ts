// The upload sink: takes a streamed body as it arrives, counts and hashes it
// and throws the bytes away, so uploads of any size cost the service no
// memory. Its query picks how the service misbehaves, for the client's stall
// watchdog:
//   stopReadingAt=N      read at least N bytes, then stop reading; no answer
//   answer=never         read the whole body, then never answer
//   answer=trickle       read the whole body, send the head and `sendBytes`
//                        (default 5) bytes of a 100-byte answer, then stall
//   earlyStatus=S&at=N   after at least N bytes answer S and read no further
// A request with signature headers is verified over the streamed digest and
// needs the bearer's session. The answer is {received, sha256} (base64url).

import { createHash } from 'node:crypto';
import type { ServerResponse } from 'node:http';
import { ProblemError, type RequestContext } from '../router.ts';
import type { StreamRouter } from '../stream-router.ts';
import { bearerProfile, verifySignedRequest } from './auth-data.ts';

export const UPLOAD_SINK = '/api/v1/uploads/sink';

function answerJson(res: ServerResponse, ctx: RequestContext, status: number, body: unknown): void {
  const bytes = Buffer.from(JSON.stringify(body), 'utf8');
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': bytes.length });
  ctx.entry.status = status;
  res.end(bytes);
}

function sink(ctx: RequestContext, res: ServerResponse): void {
  const { req, query } = ctx;
  const stopAt = query.has('stopReadingAt') ? Number(query.get('stopReadingAt')) : undefined;
  const earlyStatus = query.has('earlyStatus') ? Number(query.get('earlyStatus')) : undefined;
  const earlyAt = Number(query.get('at') ?? 0);
  const answer = query.get('answer');
  const hash = createHash('sha256');
  let received = 0;
  let done = false;

  const stopReading = () => {
    done = true;
    req.pause();
    req.removeAllListeners('data');
  };

  req.on('data', (chunk: Buffer) => {
    if (done) return;
    received += chunk.length;
    ctx.entry.bodyLength = received;
    hash.update(chunk);
    if (stopAt !== undefined && received >= stopAt) {
      stopReading();
      return;
    }
    if (earlyStatus !== undefined && received >= earlyAt) {
      stopReading();
      answerJson(res, ctx, earlyStatus, { code: 'upload_refused', status: earlyStatus, title: 'Upload refused', detail: `after ${received} bytes` });
    }
  });

  req.on('end', () => {
    if (done) return;
    done = true;
    const digest = hash.digest('base64url');
    if (answer === 'never') return;
    if (answer === 'trickle') {
      const body = Buffer.alloc(100, 'r');
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': body.length });
      ctx.entry.status = 200;
      res.write(body.subarray(0, Number(query.get('sendBytes') ?? 5)));
      return;
    }
    try {
      if (ctx.header('x-sig') !== undefined || ctx.header('x-key-id') !== undefined) verifySignedRequest(ctx, bearerProfile(ctx), digest);
      answerJson(res, ctx, 200, { received, sha256: digest });
    } catch (error) {
      if (!(error instanceof ProblemError)) throw error;
      const body: Record<string, unknown> = { code: error.code, status: error.status, title: error.title };
      answerJson(res, ctx, error.status, body);
    }
  });
}

export function register(routes: StreamRouter): void {
  routes.on('POST', UPLOAD_SINK, sink);
  routes.on('PUT', UPLOAD_SINK, sink);
}
