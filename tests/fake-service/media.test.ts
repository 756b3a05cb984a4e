import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { startFakeService, type FakeService } from './index.ts';
import { mintSession } from './routes/auth-data.ts';
import { blobByte } from './routes/media.ts';
import { call } from './test-client.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

// Reads a streamed body without keeping it: its length and whether every byte
// follows the blob pattern from `start`.
function drain(path: string, headers: Record<string, string> = {}): Promise<{ status: number; headers: Record<string, unknown>; length: number; ok: boolean }> {
  return new Promise((resolve, reject) => {
    const req = request(`${service.origin}${path}`, { ca: readFileSync(service.caFile), headers }, (res) => {
      const range = /^bytes (\d+)-/.exec(String(res.headers['content-range'] ?? ''));
      let offset = range ? Number(range[1]) : 0;
      let length = 0;
      let ok = true;
      res.on('data', (chunk: Buffer) => {
        for (let i = 0; i < chunk.length && ok; i++) ok = chunk[i] === blobByte(offset + i);
        offset += chunk.length;
        length += chunk.length;
      });
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, length, ok }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('streamed media', () => {
  test('a body beyond what the service could hold streams in pieces with the blob pattern', async () => {
    const whole = await drain('/media/stream/50000000');
    assert.equal(whole.status, 200);
    assert.equal(whole.headers['content-length'], '50000000');
    assert.equal(whole.length, 50000000);
    assert.ok(whole.ok);
  });

  test('ranges, refusals, chunked framing and trickled pieces', async () => {
    const ranged = await drain('/media/stream/1000000', { range: 'bytes=999990-' });
    assert.equal(ranged.status, 206);
    assert.equal(ranged.headers['content-range'], 'bytes 999990-999999/1000000');
    assert.equal(ranged.length, 10);
    assert.ok(ranged.ok);
    assert.equal((await drain('/media/stream/10', { range: 'bytes=10-' })).status, 416);
    const ignored = await drain('/media/stream/1000?ignoreRange=1', { range: 'bytes=500-' });
    assert.equal(ignored.status, 200);
    assert.equal(ignored.length, 1000);
    const chunked = await drain('/media/stream/70000?chunked=1');
    assert.equal(chunked.headers['transfer-encoding'], 'chunked');
    assert.equal(chunked.length, 70000);
    const started = Date.now();
    const trickled = await drain('/media/stream/4?pieceBytes=1&trickleMs=50');
    assert.equal(trickled.length, 4);
    assert.ok(Date.now() - started >= 180);
  });
});

describe('fixture files and statistics', () => {
  test('a committed PNG is served with its type and Range', async () => {
    const png = readFileSync(new URL('./fixtures/pixel.png', import.meta.url));
    const whole = await call(`${service.origin}/media/file/pixel.png`, { caFile: service.caFile });
    assert.equal(whole.status, 200);
    const raw = whole.headers ?? [];
    assert.equal(raw[raw.findIndex((name) => name.toLowerCase() === 'content-type') + 1], 'image/png');
    assert.deepEqual(whole.body, png);
    const head = await call(`${service.origin}/media/file/pixel.png`, { caFile: service.caFile, headers: { range: 'bytes=0-7' } });
    assert.equal(head.status, 206);
    assert.deepEqual(head.body, png.subarray(0, 8));
    assert.equal((await call(`${service.origin}/media/file/..%2Fstate.ts`, { caFile: service.caFile })).status, 404);
  });

  test('per path: count, in flight and the highest number at once', async () => {
    service.control.script('GET /media/blob/8', { delayMs: 200, passthrough: true }, 3);
    await Promise.all([1, 2, 3].map(() => call(`${service.origin}/media/blob/8`, { caFile: service.caFile })));
    await call(`${service.origin}/media/blob/8`, { caFile: service.caFile });
    const stats = await call(`${service.origin}/_control/media/stats`, { caFile: service.caFile });
    const paths = JSON.parse(stats.body!.toString()).paths;
    assert.deepEqual(paths['/media/blob/8'], { count: 4, inFlight: 0, highestInFlight: 3 });
    service.reset();
    assert.deepEqual(service.mediaStats.toJson(), {});
  });
});

describe('video uploads', () => {
  const upload = (path: string, body: Buffer, headers: Record<string, string> = {}) =>
    call(`${service.origin}${path}`, { method: 'POST', body, caFile: service.caFile, headers: { 'content-type': 'video/mp4', ...headers } });

  test('the three endpoints hash what arrives and answer with the path and query', async () => {
    const { accessToken } = mintSession(service.control.state.data, '42');
    const body = Buffer.alloc(300000, 7);
    const sha256 = createHash('sha256').update(body).digest('base64url');
    const bearer = { authorization: `Bearer ${accessToken}` };
    for (const path of ['/api/v1/media/profile', '/api/v1/albums/9/items?width=640&height=360&announce=false', '/api/v1/media/chat?durationMs=3000&looping=true']) {
      const answered = await upload(path, body, bearer);
      assert.equal(answered.status, 200, path);
      const reply = JSON.parse(String(answered.body));
      assert.equal(reply.received, 300000);
      assert.equal(reply.sha256, sha256);
      assert.equal(reply.path, path.split('?')[0]);
      assert.deepEqual(reply.query, Object.fromEntries(new URLSearchParams(path.split('?')[1] ?? '')));
    }
    assert.equal(service.journal.last({ path: '/api/v1/media/chat' })?.bodyLength, 300000);
    assert.equal((await upload('/api/v1/albums/x/items', body, bearer)).status, 404);
    assert.equal((await upload('/api/v1/media/profile', body)).status, 401);
  });

  test('seeded misbehaviour applies to the video endpoints', async () => {
    const { accessToken } = mintSession(service.control.state.data, '43');
    service.control.seed({ videoUploads: { behaviour: { earlyStatus: 413, at: 0 } } });
    const refused = await upload('/api/v1/media/profile', Buffer.alloc(1000, 1), { authorization: `Bearer ${accessToken}` });
    assert.equal(refused.status, 413);
  });
});
