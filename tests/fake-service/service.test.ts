import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { WebSocket } from 'ws';
import { readFileSync } from 'node:fs';
import { startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';
import { initialData } from './state.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

describe('TLS with the generated CA', () => {
  test('a client trusting the CA gets through; one trusting only the system store is refused', async () => {
    const trusted = await call(`${service.origin}/status`, { caFile: service.caFile });
    assert.equal(trusted.status, 200);
    assert.deepEqual(JSON.parse(trusted.body!.toString()), { status: 'ok' });

    const untrusted = await fetch(`${service.origin}/status`).then(() => 'connected', (error) => String(error.cause?.code));
    assert.match(untrusted, /UNABLE_TO_VERIFY_LEAF_SIGNATURE|SELF_SIGNED|UNABLE_TO_GET_ISSUER_CERT/);
  });
});

describe('journal', () => {
  test('records method, path, raw query, headers in arrival order with their case, and the body bytes', async () => {
    const mark = service.journal.mark();
    const body = Buffer.from([0x7b, 0x00, 0xff, 0x7d]);
    await call(`${service.origin}/api/v1/things?b=2&a=%20x`, {
      caFile: service.caFile,
      method: 'POST',
      headers: { 'X-Second': 'b', 'x-first': 'a', 'L-Mixed-Case': ' spaced\tvalue' },
      body,
    });
    const [entry] = service.journal.entries({ sinceSeq: mark });
    assert.equal(entry.method, 'POST');
    assert.equal(entry.path, '/api/v1/things');
    assert.equal(entry.query, 'b=2&a=%20x');
    const names = entry.headers.map(([name]) => name);
    assert.deepEqual(names.filter((name) => /^(x-|l-)/i.test(name)), ['X-Second', 'x-first', 'L-Mixed-Case']);
    assert.deepEqual(entry.headers.find(([name]) => name === 'L-Mixed-Case'), ['L-Mixed-Case', 'spaced\tvalue']);
    assert.deepEqual(entry.body, body);
    assert.equal(entry.status, 404);
    assert.equal(entry.scripted, false);
  });

  test('control requests are not journaled; the journal is readable over HTTPS', async () => {
    await call(`${service.origin}/status`, { caFile: service.caFile });
    const read = await call(`${service.origin}/_control/journal?path=/status`, { caFile: service.caFile });
    const { entries } = JSON.parse(read.body!.toString());
    assert.deepEqual(entries.map((e: { path: string }) => e.path), ['/status']);
    assert.equal(service.journal.entries().length, 1);
  });
});

describe('scripted answers', () => {
  test('the next K answers of a route follow the script, then the route answers normally again', async () => {
    service.control.script('GET /api/v1/config', {
      status: 503,
      headers: [['Retry-After', '7'], ['X-Edge', 'one'], ['x-edge', 'two']],
      body: { code: 'unavailable', title: 'Down' },
    }, 2);
    const url = `${service.origin}/api/v1/config?x=1`;
    const first = await call(url, { caFile: service.caFile });
    const second = await call(url, { caFile: service.caFile });
    const third = await call(url, { caFile: service.caFile });
    for (const outcome of [first, second]) {
      assert.equal(outcome.status, 503);
      assert.deepEqual(JSON.parse(outcome.body!.toString()), { code: 'unavailable', title: 'Down' });
      const edges = outcome.headers!.filter((_, i, all) => i % 2 === 1 && /^x-edge$/i.test(all[i - 1]));
      assert.deepEqual(edges, ['one', 'two']);
    }
    assert.equal(third.status, 200);
    assert.deepEqual(service.journal.entries({ path: '/api/v1/config' }).map((e) => [e.status, e.scripted]),
      [[503, true], [503, true], [200, false]]);
  });

  test('answers of one script come in order and a method-specific script wins over "*"', async () => {
    service.control.script('* /status', { status: 500 });
    service.control.script('GET /status', [{ status: 418 }, { status: 202 }]);
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await call(`${service.origin}/status`, { caFile: service.caFile })).status);
    assert.deepEqual(statuses, [418, 202, 500, 200]);
  });

  test('a delayed answer arrives no earlier than the delay; passthrough lets the route answer', async () => {
    service.control.script('GET /status', { delayMs: 150, passthrough: true });
    const started = performance.now();
    const outcome = await call(`${service.origin}/status`, { caFile: service.caFile });
    assert.ok(performance.now() - started >= 145);
    assert.equal(outcome.status, 200);
    assert.deepEqual(JSON.parse(outcome.body!.toString()), { status: 'ok' });
  });

  const faults = [
    { name: 'stall before the head', answer: { stall: 'before-head' }, status: undefined, body: undefined, error: 'timeout' },
    { name: 'stall after the head and 3 bytes', answer: { stall: 'after-head', status: 200, body: 'abcdef', sendBytes: 3 }, status: 200, body: 'abc', error: 'timeout' },
    { name: 'drop before the head', answer: { drop: 'before-head' }, status: undefined, body: undefined, error: 'ECONNRESET' },
    { name: 'drop after the head and 2 bytes', answer: { drop: 'after-head', status: 206, body: 'abcdef', sendBytes: 2 }, status: 206, body: 'ab', error: 'aborted' },
  ] as const;
  for (const fault of faults) {
    test(`fault: ${fault.name}`, async () => {
      service.control.script('POST /api/v1/upload', fault.answer);
      const outcome = await call(`${service.origin}/api/v1/upload`, {
        caFile: service.caFile, method: 'POST', body: 'payload', idleMs: 300,
      });
      assert.equal(outcome.status, fault.status);
      if (fault.body !== undefined) assert.equal(outcome.body?.toString(), fault.body);
      assert.equal(outcome.error, fault.error);
      const entry = service.journal.last({ path: '/api/v1/upload' });
      assert.equal(entry?.body.toString(), 'payload');
    });
  }

  test('scripts, seeds and resets work over HTTPS', async () => {
    const post = (path: string, body: unknown) => call(`${service.origin}/_control/${path}`, {
      caFile: service.caFile, method: 'POST', body: JSON.stringify(body),
    });
    assert.equal((await post('script', { route: 'GET /api/v1/config', answers: [{ status: 401 }], times: 1 })).status, 204);
    assert.equal((await post('seed', { publicConfig: { feature: true } })).status, 204);
    assert.equal((await call(`${service.origin}/api/v1/config`, { caFile: service.caFile })).status, 401);
    const seeded = await call(`${service.origin}/api/v1/config`, { caFile: service.caFile });
    assert.deepEqual(JSON.parse(seeded.body!.toString()), { feature: true });
    const bad = await post('script', { route: 'nonsense', answers: [] });
    assert.equal(bad.status, 400);
    assert.equal((await post('reset', {})).status, 204);
    const restored = await call(`${service.origin}/api/v1/config`, { caFile: service.caFile });
    assert.deepEqual(JSON.parse(restored.body!.toString()), initialData().publicConfig);
    assert.equal(service.journal.entries().length, 1);
  });
});

describe('WebSocket endpoint', () => {
  const open = (headers: Record<string, string> = {}) => new WebSocket(service.wsUrl, { ca: readFileSync(service.caFile), headers });

  test('accepts a connection, journals the upgrade, keeps client frames and pushes frames to clients', async () => {
    const client = open({ Authorization: 'Bearer t' });
    const pushed = new Promise<string>((resolve) => client.once('message', (data) => resolve(data.toString())));
    await new Promise((resolve) => client.once('open', resolve));
    client.send('{"type":"hello"}');
    const connection = await service.ws.nextConnection();
    assert.equal(service.ws.broadcast('{"type":"welcome"}'), 1);
    assert.equal(await pushed, '{"type":"welcome"}');
    while (!connection.frames.length) await new Promise((resolve) => setImmediate(resolve));
    assert.equal(connection.frames[0].data.toString(), '{"type":"hello"}');
    const upgrade = service.journal.last({ path: '/api/v1/ws' });
    assert.equal(upgrade?.status, 101);
    assert.deepEqual(upgrade?.headers.find(([name]) => name === 'Authorization'), ['Authorization', 'Bearer t']);
    client.close();
  });

  test('stallReading stops reading at the first bytes a client sends until the behaviour is set again', async () => {
    service.ws.control('POST ws/behaviour', { stallReading: true });
    try {
      const client = open();
      await new Promise((resolve) => client.once('open', resolve));
      const connection = await service.ws.nextConnection();
      client.send('first');
      while (!connection.stalled) await new Promise((resolve) => setTimeout(resolve, 5));
      client.send('second');
      await new Promise((resolve) => setTimeout(resolve, 100));
      const frames = () => (service.ws.control('GET ws/frames', {}) as { connections: { frames: { text: string }[]; stalled: boolean }[] }).connections[0];
      assert.deepEqual(frames().frames.map((frame) => frame.text), ['first']);
      assert.equal(frames().stalled, true);

      service.ws.control('POST ws/behaviour', {});
      while (connection.frames.length < 2) await new Promise((resolve) => setTimeout(resolve, 5));
      assert.deepEqual(frames().frames.map((frame) => frame.text), ['first', 'second']);
      assert.equal(frames().stalled, false);
      client.close();
    } finally {
      service.ws.control('POST ws/behaviour', {});
    }
  });

  test('a scripted status refuses the upgrade', async () => {
    service.control.script('GET /api/v1/ws', { status: 401, body: 'no' });
    const client = open();
    client.on('error', () => {});
    const status = await new Promise<number>((resolve) => client.once('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0)));
    assert.equal(status, 401);
    client.terminate();
  });
});
