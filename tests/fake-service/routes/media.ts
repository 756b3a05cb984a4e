// The media host as the client sees it: byte bodies of a chosen size with
// Range support, redirect chains and redirects to any address. Stalls and
// drops come from the scripted answers ("GET /media/...").

import { json, type Answer, type RequestContext, type Router } from '../router.ts';

export const MEDIA_PREFIX = '/media';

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
  const type = ctx.query.get('type') ?? 'application/octet-stream';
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
        body: blob(parsed.start, parsed.end),
      };
    }
  }
  return { status: 200, headers: [['content-type', type], ['accept-ranges', 'bytes'], ...framing], body: blob(0, size) };
}

export function register(router: Router): void {
  router.on('GET', `${MEDIA_PREFIX}/blob/:size`, (ctx, params) => blobAnswer(ctx, Number(params.size)));
  // A chain: /media/redirect/3 -> 2 -> 1 -> 0, which answers a blob of 16 bytes.
  router.on('GET', `${MEDIA_PREFIX}/redirect/:left`, (ctx, params) => {
    const left = Number(params.left);
    if (left <= 0) return blobAnswer(ctx, 16);
    return { status: 302, headers: [['location', `${MEDIA_PREFIX}/redirect/${left - 1}`]], body: '' };
  });
  // Takes a streamed body and says how much arrived.
  router.on('POST', `${MEDIA_PREFIX}/sink`, (ctx) => json(200, { received: ctx.body.length }));
  // A redirect to whatever ?to= names.
  router.on('GET', `${MEDIA_PREFIX}/redirect-to`, (ctx) => ({ status: 302, headers: [['location', ctx.query.get('to') ?? '/']], body: '' }));
}
