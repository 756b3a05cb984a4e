// The upload sink: takes a streamed body as it arrives, counts and hashes it
// and throws the bytes away, so uploads of any size cost the service no
// memory. Its query picks how the service misbehaves, for the client's stall
// watchdog:
//   stopReadingAt=N      read at least N bytes, then stop reading; no answer
//   answer=never         read the whole body, then never answer
//   answer=trickle       read the whole body, send the head and `sendBytes`
//                        (default 5) bytes of a 100-byte answer, then stall
//   earlyStatus=S&at=N   after at least N bytes answer S and read no further
//   answerAfterMs=T      read the whole body, then answer T milliseconds later
// A request with signature headers is verified over the streamed digest and
// needs the bearer's session. The answer is {received, sha256} (base64url).
//
// A photo sent to the profile endpoint (an image content type) is kept: its
// hash is the hexadecimal SHA-256 of the bytes, it joins the member's profile
// media, and its bytes stay readable under state.data.profileUploads, so a
// test can check what reached the service.
//
// The video upload endpoints (profile, album items, chat) take their bodies
// the same way. Their queries are the service's own, so their misbehaviour is
// seeded instead: `videoUploads: {behaviour: {...}}` with the fields above
// (stopReadingAt, answer, sendBytes, earlyStatus, at, answerAfterMs). They
// need the bearer's session, refuse a body whose length differs from its
// content-length, and answer {received, sha256, path, query} with the
// service's record of the upload: chat media {mediaId, url, hash, expiresAt},
// a profile upload {hash, state}, an album item {id} (added to the album).
// Bodies up to KEPT_UPLOAD_BYTES are kept, so the media host serves them and
// tests read what the client sent.

import { createHash } from 'node:crypto';
import type { ServerResponse } from 'node:http';
import { ProblemError, type RequestContext } from '../router.ts';
import type { StreamRouter } from '../stream-router.ts';
import type { ServiceData } from '../state.ts';
import { addItem, albumsData, type StoredUpload } from './albums-data.ts';
import { bearerProfile, verifySignedRequest } from './auth-data.ts';

export const KEPT_UPLOAD_BYTES = 16 * 1024 * 1024;
const CHAT_MEDIA_LIFETIME_MS = 30 * 24 * 60 * 60_000;

/** Records an upload under its SHA-256 (hex); the bytes are kept when small. */
export function recordUpload(data: ServiceData, profileId: string, contentType: string, body: Buffer | null, size = body?.length ?? 0, hash?: string): StoredUpload & { hash: string } {
  const store = albumsData(data);
  const hex = hash ?? createHash('sha256').update(body ?? Buffer.alloc(0)).digest('hex');
  const mediaId = store.uploads[hex]?.mediaId ?? `m${Object.keys(store.uploads).length + 1}${hex.slice(0, 8)}`;
  const upload: StoredUpload = { mediaId, contentType, size, profileId, ...(body && body.length <= KEPT_UPLOAD_BYTES ? { body: body.toString('base64') } : {}) };
  store.uploads[hex] = upload;
  return { ...upload, hash: hex };
}

// The service's record of an upload at `path`.
function uploadRecord(ctx: RequestContext, profileId: string, upload: StoredUpload & { hash: string }): Record<string, unknown> {
  const url = `${ctx.origin}/media/uploads/${upload.hash}`;
  if (ctx.path === VIDEO_UPLOAD_PROFILE) {
    const store = albumsData(ctx.state.data);
    const list = (store.profileMedia[profileId] ??= []);
    if (!list.some((m) => m.hash === upload.hash)) {
      list.push({ hash: upload.hash, type: upload.contentType.startsWith('video/') ? 'video' : 'image', processingReads: store.processingReads });
    }
    return { hash: upload.hash, state: 'processing' };
  }
  if (ctx.path === VIDEO_UPLOAD_CHAT) {
    return { mediaId: upload.mediaId, url, hash: upload.hash, expiresAt: Date.now() + CHAT_MEDIA_LIFETIME_MS };
  }
  const albumId = ctx.path.slice(VIDEO_UPLOAD_ALBUM_PREFIX.length).split('/')[0];
  const store = albumsData(ctx.state.data);
  const album = store.albums[albumId];
  // An album the fake was never told of takes the upload without filing it,
  // so the upload path is testable without setting up albums first.
  if (!album) return { id: store.nextItemId++ };
  if (album.ownerId !== profileId) throw new ProblemError(403, 'forbidden', 'Not your album');
  return { id: addItem(store, album, upload.hash, upload.contentType).id };
}

export const UPLOAD_SINK = '/api/v1/uploads/sink';

function answerJson(res: ServerResponse, ctx: RequestContext, status: number, body: unknown): void {
  const bytes = Buffer.from(JSON.stringify(body), 'utf8');
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': bytes.length });
  ctx.entry.status = status;
  res.end(bytes);
}

export const VIDEO_UPLOAD_PROFILE = '/api/v1/media/profile';
export const VIDEO_UPLOAD_CHAT = '/api/v1/media/chat';
export const VIDEO_UPLOAD_ALBUM_PREFIX = '/api/v1/albums/';

// How a streaming route misbehaves; every field is optional.
export interface UploadBehaviour {
  stopReadingAt?: number;
  answer?: 'never' | 'trickle';
  sendBytes?: number;
  earlyStatus?: number;
  at?: number;
  answerAfterMs?: number;
}

function behaviourFromQuery(query: URLSearchParams): UploadBehaviour {
  const number = (key: string) => (query.has(key) ? Number(query.get(key)) : undefined);
  const answer = query.get('answer');
  return {
    stopReadingAt: number('stopReadingAt'),
    answer: answer === 'never' || answer === 'trickle' ? answer : undefined,
    sendBytes: number('sendBytes'),
    earlyStatus: number('earlyStatus'),
    at: number('at'),
    answerAfterMs: number('answerAfterMs'),
  };
}

interface SinkOptions {
  behaviour: UploadBehaviour;
  // Keep the body's bytes up to this many (the answer gets them, or null above).
  keep?: number;
  // Checks made once the whole body is in; a ProblemError becomes the answer.
  verify(ctx: RequestContext, received: number, digest: string): void;
  answer(ctx: RequestContext, received: number, digest: string, body: Buffer | null, hex: string): unknown;
}

function verifyIfSigned(ctx: RequestContext, digest: string, profile: () => string): void {
  if (ctx.header('x-sig') !== undefined || ctx.header('x-key-id') !== undefined) verifySignedRequest(ctx, profile(), digest);
}

function sink(ctx: RequestContext, res: ServerResponse): void {
  streamBody(ctx, res, {
    behaviour: behaviourFromQuery(ctx.query),
    verify: (c, _received, digest) => verifyIfSigned(c, digest, () => bearerProfile(c)),
    answer: (_c, received, digest) => ({ received, sha256: digest }),
  });
}

function videoUpload(ctx: RequestContext, res: ServerResponse): void {
  const seeded = (ctx.state.data.videoUploads as { behaviour?: UploadBehaviour } | undefined)?.behaviour ?? {};
  streamBody(ctx, res, {
    behaviour: seeded,
    verify: (c, received, digest) => {
      const profile = bearerProfile(c);
      const declared = c.header('content-length');
      if (declared === undefined || Number(declared) !== received)
        throw new ProblemError(400, 'length_mismatch', `content-length ${declared ?? 'missing'}, body ${received} bytes`);
      verifyIfSigned(c, digest, () => profile);
    },
    keep: KEPT_UPLOAD_BYTES,
    answer: (c, received, digest, body, hex) => {
      const profile = bearerProfile(c);
      const upload = recordUpload(c.state.data, profile, c.header('content-type') ?? 'application/octet-stream', body, received, hex);
      return { received, sha256: digest, path: c.path, query: Object.fromEntries(c.query), ...uploadRecord(c, profile, upload) };
    },
  });
}

export interface ProfileUpload {
  profileId: string;
  hash: string;
  contentType: string;
  thumbnail: string | null;
  bodyBase64: string;
}

const PHOTO_LIMIT = 32 * 1024 * 1024;

function profileUpload(ctx: RequestContext, res: ServerResponse): void {
  if (!(ctx.header('content-type') ?? '').startsWith('image/')) {
    videoUpload(ctx, res);
    return;
  }
  const chunks: Buffer[] = [];
  let received = 0;
  let refused = false;
  ctx.req.on('data', (chunk: Buffer) => {
    if (refused) return;
    received += chunk.length;
    ctx.entry.bodyLength = received;
    if (received > PHOTO_LIMIT) {
      refused = true;
      ctx.req.pause();
      answerJson(res, ctx, 413, { code: 'too_large', status: 413, title: 'Photo too large' });
      return;
    }
    chunks.push(chunk);
  });
  ctx.req.on('end', () => {
    if (refused) return;
    try {
      const body = Buffer.concat(chunks);
      const profileId = bearerProfile(ctx);
      verifyIfSigned(ctx, createHash('sha256').update(body).digest('base64url'), () => profileId);
      const hash = createHash('sha256').update(body).digest('hex');
      const uploads = ((ctx.state.data.profileUploads as ProfileUpload[] | undefined) ??= []);
      uploads.push({ profileId, hash, contentType: ctx.header('content-type') ?? '', thumbnail: ctx.query.get('thumbnail'), bodyBase64: body.toString('base64') });
      const store = albumsData(ctx.state.data);
      const list = (store.profileMedia[profileId] ??= []);
      if (!list.some((m) => m.hash === hash)) list.push({ hash, type: 'image', processingReads: store.processingReads });
      answerJson(res, ctx, 200, { hash, state: 'processing' });
    } catch (error) {
      if (!(error instanceof ProblemError)) throw error;
      answerJson(res, ctx, error.status, { code: error.code, status: error.status, title: error.title });
    }
  });
}

function streamBody(ctx: RequestContext, res: ServerResponse, options: SinkOptions): void {
  const { req } = ctx;
  const { behaviour } = options;
  const stopAt = behaviour.stopReadingAt;
  const earlyStatus = behaviour.earlyStatus;
  const earlyAt = behaviour.at ?? 0;
  const answer = behaviour.answer;
  const hash = createHash('sha256');
  const hex = createHash('sha256');
  const kept: Buffer[] = [];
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
    hex.update(chunk);
    if (options.keep !== undefined && received <= options.keep) kept.push(chunk);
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
    const hexDigest = hex.digest('hex');
    const body = options.keep !== undefined && received <= options.keep ? Buffer.concat(kept) : null;
    if (answer === 'never') return;
    if (answer === 'trickle') {
      const body = Buffer.alloc(100, 'r');
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': body.length });
      ctx.entry.status = 200;
      res.write(body.subarray(0, behaviour.sendBytes ?? 5));
      return;
    }
    const finish = () => {
      try {
        options.verify(ctx, received, digest);
        answerJson(res, ctx, 200, options.answer(ctx, received, digest, body, hexDigest));
      } catch (error) {
        if (!(error instanceof ProblemError)) throw error;
        const body: Record<string, unknown> = { code: error.code, status: error.status, title: error.title };
        answerJson(res, ctx, error.status, body);
      }
    };
    const answerAfter = behaviour.answerAfterMs ?? 0;
    if (answerAfter > 0) setTimeout(finish, answerAfter);
    else finish();
  });
}

export function register(routes: StreamRouter): void {
  routes.on('POST', UPLOAD_SINK, sink);
  routes.on('PUT', UPLOAD_SINK, sink);
  routes.on('POST', VIDEO_UPLOAD_PROFILE, profileUpload);
  routes.on('POST', VIDEO_UPLOAD_CHAT, videoUpload);
  // /api/v1/albums/<id>/items; the album's other POST routes are ordinary ones.
  routes.onPattern('POST', /^\/api\/v1\/albums\/[0-9]+\/items$/, videoUpload);
}
