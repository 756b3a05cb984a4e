// The media host as the client sees it: byte bodies of a chosen size with
// Range support (held in memory, or streamed and never held), fixture files,
// redirect chains and redirects to any address. Stalls and drops come from
// the scripted answers ("GET /media/...").

import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import type { ServerResponse } from 'node:http';
import { dirname, extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { json, type Answer, type RequestContext, type Router } from '../router.ts';
import type { StreamRouter } from '../stream-router.ts';
import type { ServiceData } from '../state.ts';
import { albumsData } from './albums-data.ts';
import { picturePng } from './pictures.ts';

export const MEDIA_PREFIX = '/media';

// Where the picture with `hash` is served.
export function pictureUrl(origin: string, hash: string): string {
  return `${origin}${MEDIA_PREFIX}/pictures/${encodeURIComponent(hash)}`;
}

// Drawn once per hash: records name few pictures, and pages ask for them often.
const s_pictures = new Map<string, Buffer>();

// The byte at `offset` of every blob, so a range can be checked anywhere.
export function blobByte(offset: number): number {
  return (offset * 31 + 7) & 0xff;
}

function blob(start: number, end: number): Buffer {
  const bytes = Buffer.alloc(Math.max(0, end - start));
  for (let i = 0; i < bytes.length; i++) bytes[i] = blobByte(start + i);
  return bytes;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes.
function parseRange(value: string, size: number): { start: number; end: number } | 'unsatisfiable' | undefined {
  const match = /^bytes=(\d*)-(\d*)$/.exec(value.trim());
  if (!match || (match[1] === '' && match[2] === '')) return undefined;
  let start: number;
  let end: number;
  if (match[1] === '') {
    start = Math.max(0, size - Number(match[2]));
    end = size;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size : Math.min(size, Number(match[2]) + 1);
  }
  if (start >= size || start >= end) return 'unsatisfiable';
  return { start, end };
}

function blobAnswer(ctx: RequestContext, size: number): Answer {
  return rangedAnswer(ctx, size, ctx.query.get('type') ?? 'application/octet-stream', blob);
}

const s_fixtures = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const s_fixture_types: Record<string, string> = { '.png': 'image/png', '.mp4': 'video/mp4', '.webm': 'video/webm' };

// A file a test added (Control.addMediaFile) or a committed fixture, with
// the same Range rules as the blobs.
function fileAnswer(ctx: RequestContext, name: string): Answer {
  if (!/^[A-Za-z0-9_-][A-Za-z0-9._-]*$/.test(name)) return { status: 404, body: 'no such fixture' };
  let bytes = ctx.control.mediaFile(name);
  try {
    bytes ??= readFileSync(join(s_fixtures, name));
  } catch {
    return { status: 404, body: 'no such fixture' };
  }
  const type = s_fixture_types[extname(name)] ?? 'application/octet-stream';
  return rangedAnswer(ctx, bytes.length, type, (start, end) => bytes.subarray(start, end));
}

function rangedAnswer(ctx: RequestContext, size: number, type: string, slice: (start: number, end: number) => Buffer): Answer {
  // Without a length the body goes out chunked.
  const framing: [string, string][] = ctx.query.get('chunked') === '1' ? [['transfer-encoding', 'chunked']] : [];
  const range = ctx.header('range');
  if (range !== undefined) {
    const parsed = parseRange(range, size);
    if (parsed === 'unsatisfiable') return { status: 416, headers: [['content-range', `bytes */${size}`]], body: '' };
    if (parsed) {
      return {
        status: 206,
        headers: [['content-type', type], ['accept-ranges', 'bytes'], ['content-range', `bytes ${parsed.start}-${parsed.end - 1}/${size}`], ...framing],
        body: slice(parsed.start, parsed.end),
      };
    }
  }
  return { status: 200, headers: [['content-type', type], ['accept-ranges', 'bytes'], ...framing], body: slice(0, size) };
}

// 64 KiB of the blob pattern, plus one period so any offset can start a piece.
const s_period = blob(0, 65536 + 256);

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits for room in the socket or its end, leaving no listener behind: a
// long body waits thousands of times.
async function drainedOrClosed(res: ServerResponse): Promise<void> {
  const settled = new AbortController();
  // The loser rejects when its listener is removed; that is expected.
  const waits = [once(res, 'drain', { signal: settled.signal }), once(res, 'close', { signal: settled.signal })]
    .map((wait) => wait.catch(() => undefined));
  await Promise.race(waits);
  settled.abort();
}

// GET /media/stream/<size>: the blob of that size written piece by piece as
// the client takes it, so sizes beyond 1 GiB cost no memory. Range as for
// the blobs; ?type=, ?chunked=1 (no length), ?pieceBytes=N (default 65536)
// with ?trickleMs=M (a pause before every piece), ?pauseAfter=B&pauseMs=M (one
// pause once B bytes are out), ?ignoreRange=1 (the whole body, 200, whatever
// the Range).
async function streamBlob(ctx: RequestContext, res: ServerResponse): Promise<void> {
  const size = Number(ctx.path.slice(`${MEDIA_PREFIX}/stream/`.length));
  if (!Number.isSafeInteger(size) || size < 0) {
    ctx.entry.status = 404;
    res.writeHead(404, { 'content-length': 0 }).end();
    return;
  }
  const query = ctx.query;
  const type = query.get('type') ?? 'application/octet-stream';
  const pieceBytes = Math.max(1, Math.min(65536, Number(query.get('pieceBytes') ?? 65536)));
  const trickleMs = Number(query.get('trickleMs') ?? 0);
  const pauseAfter = query.has('pauseAfter') ? Number(query.get('pauseAfter')) : undefined;
  const pauseMs = Number(query.get('pauseMs') ?? 0);
  const chunked = query.get('chunked') === '1';
  let start = 0;
  let end = size;
  let status = 200;
  const headers: Record<string, string | number> = { 'content-type': type, 'accept-ranges': 'bytes' };
  const range = query.get('ignoreRange') === '1' ? undefined : ctx.header('range');
  if (range !== undefined) {
    const parsed = parseRange(range, size);
    if (parsed === 'unsatisfiable') {
      ctx.entry.status = 416;
      res.writeHead(416, { 'content-range': `bytes */${size}`, 'content-length': 0 }).end();
      return;
    }
    if (parsed) {
      ({ start, end } = parsed);
      status = 206;
      headers['content-range'] = `bytes ${start}-${end - 1}/${size}`;
    }
  }
  if (!chunked) headers['content-length'] = end - start;
  ctx.entry.status = status;
  res.writeHead(status, headers);
  let closed = false;
  res.once('close', () => { closed = true; });
  let offset = start;
  let paused = false;
  while (offset < end && !closed) {
    if (trickleMs > 0) await sleep(trickleMs);
    if (pauseAfter !== undefined && !paused && offset - start >= pauseAfter) {
      paused = true;
      await sleep(pauseMs);
    }
    const length = Math.min(pieceBytes, end - offset);
    const from = offset % 256;
    const piece = s_period.subarray(from, from + length);
    offset += length;
    if (!res.write(piece)) await drainedOrClosed(res);
  }
  if (!closed) res.end();
}

export function register(router: Router): void {
  router.on('GET', `${MEDIA_PREFIX}/blob/:size`, (ctx, params) => blobAnswer(ctx, Number(params.size)));
  router.on('GET', `${MEDIA_PREFIX}/file/:name`, (ctx, params) => fileAnswer(ctx, params.name));
  // A chain: /media/redirect/3 -> 2 -> 1 -> 0, which answers a blob of 16 bytes.
  router.on('GET', `${MEDIA_PREFIX}/redirect/:left`, (ctx, params) => {
    const left = Number(params.left);
    if (left <= 0) return blobAnswer(ctx, 16);
    return { status: 302, headers: [['location', `${MEDIA_PREFIX}/redirect/${left - 1}`]], body: '' };
  });
  // The picture of a profile record, drawn from its hash, unless a test
  // seeded its bytes (state.data.pictureBodies: hash -> {contentType,
  // bodyBase64}); also under the sized addresses the page builds
  // ("/images/profile/1024x1024/<hash>"); a member's upload under the hash
  // is answered as it was sent.
  const picture = (hash: string, data: ServiceData): Answer => {
    const seeded = (data.pictureBodies as Record<string, { contentType: string; bodyBase64: string }> | undefined)?.[hash];
    if (seeded) return { status: 200, headers: [['content-type', seeded.contentType]], body: Buffer.from(seeded.bodyBase64, 'base64') };
    // What a member uploaded under the hash (kept when small).
    const upload = albumsData(data).uploads[hash];
    if (upload?.body) return { status: 200, headers: [['content-type', upload.contentType]], body: Buffer.from(upload.body, 'base64') };
    let png = s_pictures.get(hash);
    if (!png) {
      png = picturePng(hash);
      if (s_pictures.size < 256) s_pictures.set(hash, png);
    }
    return { status: 200, headers: [['content-type', 'image/png'], ['cache-control', 'max-age=86400']], body: png };
  };
  router.on('GET', `${MEDIA_PREFIX}/pictures/:hash`, (ctx, params) => picture(params.hash, ctx.state.data));
  router.on('GET', '/images/:kind/:size/:hash', (ctx, params) => {
    if (!['profile', 'thumb'].includes(params.kind) || !/^\d+x\d+$/.test(params.size)) return json(404, { code: 'not_found', status: 404, title: 'No such picture' });
    return picture(params.hash, ctx.state.data);
  });
  // Takes a streamed body and says how much arrived.
  router.on('POST', `${MEDIA_PREFIX}/sink`, (ctx) => json(200, { received: ctx.body.length }));
  // A redirect to whatever ?to= names.
  router.on('GET', `${MEDIA_PREFIX}/redirect-to`, (ctx) => ({ status: 302, headers: [['location', ctx.query.get('to') ?? '/']], body: '' }));
}

export function registerStreaming(routes: StreamRouter): void {
  routes.onPrefix('GET', `${MEDIA_PREFIX}/stream/`, streamBlob);
}
