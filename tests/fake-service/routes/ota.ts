// The front-end update host: GET /ota/:channel/latest.json,
// GET /ota/bundles/:name and the program's release list
// GET /releases/releases.json. Data under `ota`:
// - `manifests`: channel -> the manifest object (or text), or {status} for a
//   bare status such as 204 or 404; a channel not listed answers 404. A
//   manifest that names `bundle` (a name in `bundles`) instead of a `url` is
//   answered with that bundle's address on this host and, unless it has a
//   `signature` of its own, the bundle's signature by the test update key.
// - `bundles`: name -> base64 bytes. A bundle is sent with its Content-Length,
//   or chunked without one when the query holds chunked=1; ?pieceBytes=N with
//   ?trickleMs=M sends it N bytes at a time with a pause before each piece.
// - `releases`: the release list (any JSON), or {status}; absent: 404.
// Other faults (503s, stalls, drops) come from the control interface's scripts.

import type { ServerResponse } from 'node:http';
import type { RequestContext, Router } from '../router.ts';
import type { ServiceData } from '../state.ts';
import type { StreamRouter } from '../stream-router.ts';
import { signBundle } from '../update-signing.ts';

export interface OtaData {
  manifests: Record<string, unknown>;
  bundles: Record<string, string>;
  releases?: unknown;
}

const BUNDLE_PREFIX = '/ota/bundles/';

function ota(data: ServiceData): OtaData {
  const part = (data.ota ?? {}) as Partial<OtaData>;
  return { manifests: part.manifests ?? {}, bundles: part.bundles ?? {}, releases: part.releases };
}

function isBareStatus(value: unknown): value is { status: number } {
  return typeof value === 'object' && value !== null && Object.keys(value).length === 1 && typeof (value as { status?: unknown }).status === 'number';
}

// A manifest naming one of the seeded bundles, completed with its address and signature.
function published(ctx: RequestContext, manifest: Record<string, unknown>, bundles: Record<string, string>): Record<string, unknown> {
  const { bundle, ...rest } = manifest;
  if (typeof bundle !== 'string') return manifest;
  const bytes = bundles[bundle];
  const signature = rest.signature ?? (bytes === undefined ? '' : signBundle(Buffer.from(bytes, 'base64'), `timestamp:0\tfile:${bundle}\thashed`));
  return { ...rest, url: `${ctx.origin}${BUNDLE_PREFIX}${encodeURIComponent(bundle)}`, signature };
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function sendBundle(ctx: RequestContext, res: ServerResponse): Promise<void> {
  const name = decodeURIComponent(ctx.path.slice(BUNDLE_PREFIX.length));
  const encoded = ota(ctx.state.data).bundles[name];
  if (encoded === undefined) {
    ctx.entry.status = 404;
    res.writeHead(404, { 'content-length': 0 }).end();
    return;
  }
  const bytes = Buffer.from(encoded, 'base64');
  const pieceBytes = Math.max(1, Number(ctx.query.get('pieceBytes') ?? bytes.length) || bytes.length);
  const trickleMs = Number(ctx.query.get('trickleMs') ?? 0);
  const headers: Record<string, string | number> = { 'content-type': 'application/gzip' };
  if (ctx.query.get('chunked') !== '1') headers['content-length'] = bytes.length;
  ctx.entry.status = 200;
  res.writeHead(200, headers);
  let closed = false;
  res.once('close', () => { closed = true; });
  for (let offset = 0; offset < bytes.length && !closed; offset += pieceBytes) {
    if (trickleMs > 0) await sleep(trickleMs);
    if (closed) break;
    if (!res.write(bytes.subarray(offset, offset + pieceBytes))) await new Promise((resolve) => { res.once('drain', resolve); res.once('close', resolve); });
  }
  if (!closed) res.end();
}

export function register(router: Router): void {
  router.on('GET', '/ota/:channel/latest.json', (ctx, params) => {
    const { manifests, bundles } = ota(ctx.state.data);
    const manifest = manifests[params.channel];
    if (manifest === undefined) return { status: 404 };
    if (isBareStatus(manifest)) return { status: manifest.status };
    const body = typeof manifest === 'string' ? manifest : JSON.stringify(published(ctx, manifest as Record<string, unknown>, bundles));
    return { status: 200, headers: { 'content-type': 'application/json' }, body };
  });

  router.on('GET', '/releases/releases.json', (ctx) => {
    const { releases } = ota(ctx.state.data);
    if (releases === undefined) return { status: 404 };
    if (isBareStatus(releases)) return { status: releases.status };
    // The page reads it with a plain fetch from its own origin.
    return { status: 200, headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' }, body: JSON.stringify(releases) };
  });
}

// Bundles are written piece by piece, so a trickled one shows its progress.
export function registerStreaming(routes: StreamRouter): void {
  routes.onPrefix('GET', BUNDLE_PREFIX, sendBundle);
}
