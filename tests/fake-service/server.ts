// The fake Tovix service: HTTPS on 127.0.0.1 with a CA made for this run, the
// REST routes of every area, the WebSocket endpoint, scripted faults and a
// journal of every request.

import { mkdtemp, rm } from 'node:fs/promises';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { createServer, type Server } from 'node:https';
import type { Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Duplex } from 'node:stream';
import { makeCertificates } from './certs.ts';
import { Control, type ScriptedAnswer } from './control.ts';
import { handleControl, CONTROL_PREFIX } from './control-http.ts';
import { demoData } from './demo.ts';
import { mintSession, profileOfBearer, serviceNow, type SessionAnswer } from './routes/auth-data.ts';
import { onChannelFrame } from './routes/chat.ts';
import { headerPairs, headerValue, Journal, type HeaderList, type JournalEntry } from './journal.ts';
import { SecretLedger } from './secrets.ts';
import { ProblemError, Router, type Answer, type RequestContext } from './router.ts';
import { registerAll, registerStreaming } from './routes/index.ts';
import { MEDIA_PREFIX } from './routes/media.ts';
import { MediaStats } from './media-stats.ts';
import { StreamRouter } from './stream-router.ts';
import { initialData, ServiceState } from './state.ts';
import { WS_PATH, WsHub } from './ws.ts';

export interface FakeServiceOptions {
  // 0 (the default) lets the system pick a free port.
  port?: number;
  // Where the certificates go; a fresh temporary folder (removed on close) by default.
  certDir?: string;
  // Start with the demo data (also what reset returns to).
  demo?: boolean;
  // Extra DNS names for the server certificate (media hosts and the like).
  hostNames?: string[];
}

export interface FakeService {
  origin: string;
  wsUrl: string;
  caFile: string;
  port: number;
  control: Control;
  journal: Journal;
  // Requests per media path (count, in flight, highest in flight).
  mediaStats: MediaStats;
  ws: WsHub;
  router: Router;
  // The routes that read their bodies as they arrive.
  streams: StreamRouter;
  // Clears scripts, journal and WebSocket frames and restores the initial data.
  reset(): void;
  // A signed-in session for `profileId`, as a sign-in would hand it out.
  session(profileId: string, options?: { email?: string; ttlSec?: number }): SessionAnswer;
  // The tokens, signatures and passwords the service issued or was sent since it started.
  secrets(): string[];
  // Takes the service off the network: open connections are cut and new ones
  // refused, as when the machine loses its connection, until `comeBack`.
  goAway(): Promise<void>;
  comeBack(): Promise<void>;
  close(): Promise<void>;
}

export async function startFakeService(options: FakeServiceOptions = {}): Promise<FakeService> {
  const ownCertDir = !options.certDir;
  const certDir = options.certDir ?? await mkdtemp(join(tmpdir(), 'tovix-fake-service-'));
  const certs = await makeCertificates(certDir, options.hostNames);

  const state = new ServiceState(options.demo ? demoData : initialData);
  const control = new Control(state);
  const journal = new Journal();
  const ws = new WsHub();
  const router = new Router();
  registerAll(router);
  ws.onMessage((connection, frame) => {
    if (!connection.profileId || frame.binary) return;
    onChannelFrame(state, ws, connection.profileId, frame.data.toString('utf8'), (answer) => connection.socket.send(JSON.stringify(answer)));
  });
  const streamRouter = new StreamRouter();
  registerStreaming(streamRouter);
  const mediaStats = new MediaStats();

  const sockets = new Set<Socket>();
  const timers = new Set<NodeJS.Timeout>();
  const sleep = (ms: number) => new Promise<void>((resolve) => {
    const timer = setTimeout(() => { timers.delete(timer); resolve(); }, ms);
    timers.add(timer);
  });

  const ledger = new SecretLedger();
  journal.beforeClear((entries) => ledger.noteRequests(entries));
  const secrets = () => ledger.secrets(state.data, journal.entries());

  let origin = '';
  const reset = () => {
    ledger.noteData(state.data);
    control.clearScripts();
    journal.clear();
    mediaStats.clear();
    for (const connection of ws.connections()) connection.frames.length = 0;
    state.reset();
  };

  const server: Server = createServer({ key: certs.key, cert: certs.cert });
  server.on('secureConnection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });

  server.on('request', (req: IncomingMessage, res: ServerResponse) => {
    const url = new URL(req.url ?? '/', 'https://fake.invalid');
    if (url.pathname.startsWith(CONTROL_PREFIX)) {
      void readBody(req).then((body) => handleControl({ req, res, url, body, control, journal, ws, reset, mediaStats, secrets }));
      return;
    }
    const offset = Number(state.data.clockOffsetMs ?? 0);
    if (offset) res.setHeader('Date', new Date(serviceNow(state.data)).toUTCString());
    const method = req.method ?? 'GET';
    if (url.pathname.startsWith(MEDIA_PREFIX + '/')) mediaStats.track(url.pathname, res);
    const streaming = streamRouter.find(method, url.pathname);
    if (streaming && !control.pending(`${method} ${url.pathname}`) && !control.pending(`* ${url.pathname}`)) {
      const entry = journal.record({
        method,
        path: url.pathname,
        query: rawQuery(req.url ?? ''),
        headers: headerPairs(req.rawHeaders),
        body: Buffer.alloc(0),
        bodyLength: 0,
        httpVersion: req.httpVersion,
        scripted: false,
      });
      Promise.resolve(streaming(makeContext(req, url, Buffer.alloc(0), entry), res)).catch((error) => {
        if (!res.headersSent) send(res, entry, { status: 500, body: String(error) });
      });
      return;
    }
    void readBody(req).then(async (body) => {
      const entry = journal.record({
        method: req.method ?? 'GET',
        path: url.pathname,
        query: rawQuery(req.url ?? ''),
        headers: headerPairs(req.rawHeaders),
        body,
        httpVersion: req.httpVersion,
        scripted: false,
      });
      const ctx = makeContext(req, url, body, entry);
      const scripted = control.take(entry.method, entry.path);
      if (!scripted) {
        send(res, entry, await router.handle(ctx));
        return;
      }
      entry.scripted = !scripted.passthrough;
      await answerScripted(res, entry, scripted, ctx);
    }).catch((error) => {
      if (!res.headersSent) send(res, undefined, { status: 500, body: String(error) });
    });
  });

  server.on('upgrade', (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    const url = new URL(req.url ?? '/', 'https://fake.invalid');
    const entry = journal.record({
      method: req.method ?? 'GET',
      path: url.pathname,
      query: rawQuery(req.url ?? ''),
      headers: headerPairs(req.rawHeaders),
      body: Buffer.alloc(0),
      httpVersion: req.httpVersion,
      scripted: false,
    });
    if (url.pathname !== WS_PATH) {
      rejectUpgrade(socket, entry, 404, 'no WebSocket here');
      return;
    }
    void (async () => {
      const scripted = control.take(entry.method, entry.path);
      if (scripted?.delayMs) await sleep(scripted.delayMs);
      if (scripted?.stall === 'before-head') return;
      if (scripted?.drop === 'before-head') { socket.destroy(); return; }
      if (scripted && !scripted.passthrough) {
        entry.scripted = true;
        rejectUpgrade(socket, entry, scripted.status ?? 400, bodyBytes(scripted).toString('utf8'), scripted.headers);
        return;
      }
      ws.server.handleUpgrade(req, socket, head, (socketWs) => {
        entry.status = 101;
        const profileId = profileOfBearer(state.data, headerValue(entry, 'authorization'));
        ws.accept({ socket: socketWs, request: req, frames: [], ...(profileId ? { profileId } : {}) }, socket);
      });
    })();
  });

  function makeContext(req: IncomingMessage, url: URL, body: Buffer, entry: JournalEntry): RequestContext {
    return {
      req,
      method: entry.method,
      path: entry.path,
      query: url.searchParams,
      header: (name) => headerValue(entry, name),
      body,
      json<T>() {
        try {
          return JSON.parse(body.toString('utf8')) as T;
        } catch {
          throw new ProblemError(400, 'invalid_body', 'Body is not JSON');
        }
      },
      entry,
      state,
      control,
      journal,
      ws,
      origin,
    };
  }

  async function answerScripted(res: ServerResponse, entry: JournalEntry, scripted: ScriptedAnswer, ctx: RequestContext): Promise<void> {
    if (scripted.delayMs) await sleep(scripted.delayMs);
    if (scripted.stall === 'before-head') return;
    if (scripted.drop === 'before-head') { res.socket?.destroy(); return; }
    const answer: Answer = scripted.passthrough
      ? await router.handle(ctx)
      : { status: scripted.status ?? 200, headers: scripted.headers, body: bodyBytes(scripted) };
    const phase = scripted.stall ?? scripted.drop;
    if (phase !== 'after-head') {
      send(res, entry, answer);
      return;
    }
    const body = toBytes(answer.body);
    writeHead(res, entry, answer, body.length);
    const prefix = body.subarray(0, scripted.sendBytes ?? 0);
    if (prefix.length) res.write(prefix); else res.flushHeaders();
    // Closing after what was written lets the head and prefix reach the
    // client; the answer stays short of its announced length.
    if (scripted.drop === 'after-head') res.socket?.end();
  }

  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, '127.0.0.1', () => { server.off('error', reject); resolve(); });
  });
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  origin = `https://127.0.0.1:${port}`;

  return {
    origin,
    wsUrl: `wss://127.0.0.1:${port}${WS_PATH}`,
    caFile: certs.caFile,
    port,
    control,
    journal,
    mediaStats,
    ws,
    router,
    streams: streamRouter,
    reset,
    session: (profileId, sessionOptions) => mintSession(state.data, profileId, sessionOptions),
    secrets,
    async goAway() {
      ws.terminateAll();
      await new Promise<void>((resolve) => {
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      });
    },
    async comeBack() {
      await new Promise<void>((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => { server.off('error', reject); resolve(); });
      });
    },
    async close() {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
      ws.terminateAll();
      ws.server.close();
      await new Promise<void>((resolve) => {
        server.close(() => resolve());
        for (const socket of sockets) socket.destroy();
      });
      if (ownCertDir) await rm(certDir, { recursive: true, force: true });
    },
  };
}

function readBody(req: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    req.on('data', (chunk: Buffer) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function rawQuery(target: string): string {
  const at = target.indexOf('?');
  return at < 0 ? '' : target.slice(at + 1);
}

function bodyBytes(answer: ScriptedAnswer): Buffer {
  if (answer.bodyBase64 !== undefined) return Buffer.from(answer.bodyBase64, 'base64');
  return toBytes(answer.body);
}

function toBytes(body: unknown): Buffer {
  if (body === undefined || body === null) return Buffer.alloc(0);
  if (Buffer.isBuffer(body)) return body;
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  return Buffer.from(JSON.stringify(body), 'utf8');
}

function headerList(headers: Answer['headers']): HeaderList {
  if (!headers) return [];
  return Array.isArray(headers) ? headers : Object.entries(headers);
}

function writeHead(res: ServerResponse, entry: JournalEntry | undefined, answer: Answer, length: number): void {
  const headers = headerList(answer.headers);
  if (headers.some(([name]) => name.toLowerCase() === 'date')) res.removeHeader('date');
  for (const [name, value] of headers) res.appendHeader(name, value);
  if (!headers.some(([name]) => /^(content-length|transfer-encoding)$/i.test(name))) res.setHeader('Content-Length', length);
  res.writeHead(answer.status);
  if (entry) entry.status = answer.status;
}

function send(res: ServerResponse, entry: JournalEntry | undefined, answer: Answer): void {
  const body = toBytes(answer.body);
  writeHead(res, entry, answer, body.length);
  res.end(body);
}

function rejectUpgrade(socket: Duplex, entry: JournalEntry, status: number, body: string, headers?: Answer['headers']): void {
  entry.status = status;
  const lines = [`HTTP/1.1 ${status} Upgrade Refused`, ...headerList(headers).map(([n, v]) => `${n}: ${v}`),
    `Content-Length: ${Buffer.byteLength(body)}`, 'Connection: close', '', ''];
  socket.end(lines.join('\r\n') + body);
}
