import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { startFakeService, type FakeService } from './index.ts';
import { call } from './test-client.ts';
import { SEEDED_HISTORY } from './routes/codehost.ts';
import { signBundle, updatePublicKeyFile } from './update-signing.ts';

let service: FakeService;
before(async () => { service = await startFakeService(); });
after(async () => { await service.close(); });
beforeEach(() => service.reset());

const get = (route: string) => call(`${service.origin}${route}`, { caFile: service.caFile });
const bundle = Buffer.from('a front end, as gzip bytes would be'.repeat(100));

describe('update host', () => {
  test('a manifest naming a bundle gets its address and a signature Debian\'s minisign accepts', async (t) => {
    if (!existsSync('/usr/bin/minisign')) return t.skip('minisign is not installed');
    service.control.seed({ ota: { manifests: { main: { version: '1.0.6-ota.7', sequence: 7, bundle: 'seven.tar.gz', min_binary_version: '1.0.0' } }, bundles: { 'seven.tar.gz': bundle.toString('base64') } } });
    const answer = await get('/ota/main/latest.json?binary_version=1.0.6');
    assert.equal(answer.status, 200);
    const manifest = JSON.parse(answer.body!.toString());
    assert.equal(manifest.url, `${service.origin}/ota/bundles/seven.tar.gz`);
    assert.equal(manifest.bundle, undefined);

    const dir = mkdtempSync(path.join(tmpdir(), 'ota-sign-'));
    try {
      const served = await get('/ota/bundles/seven.tar.gz');
      writeFileSync(path.join(dir, 'b'), served.body!);
      writeFileSync(path.join(dir, 'b.minisig'), manifest.signature);
      // -H: only the pre-hashed form, the one the program accepts.
      const out = execFileSync('minisign', ['-V', '-H', '-p', updatePublicKeyFile, '-m', path.join(dir, 'b')], { encoding: 'utf8' });
      assert.match(out, /Signature and comment signature verified/);
      writeFileSync(path.join(dir, 'b'), Buffer.concat([bundle, Buffer.from('x')]));
      assert.throws(() => execFileSync('minisign', ['-V', '-p', updatePublicKeyFile, '-m', path.join(dir, 'b')], { stdio: 'pipe' }));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a manifest keeps a signature of its own, and bare statuses answer as such', async () => {
    service.control.seed({ ota: { manifests: { main: { version: 'v', sequence: 1, bundle: 'b', signature: 'mine' }, beta: { status: 204 } }, bundles: { b: '' } } });
    assert.equal(JSON.parse((await get('/ota/main/latest.json')).body!.toString()).signature, 'mine');
    assert.equal((await get('/ota/beta/latest.json')).status, 204);
    assert.equal((await get('/ota/other/latest.json')).status, 404);
    assert.notEqual(signBundle(bundle), signBundle(Buffer.from('other')));
  });

  test('bundles come whole, chunked or trickled piece by piece', async () => {
    service.control.seed({ ota: { bundles: { b: bundle.toString('base64') } } });
    const whole = await get('/ota/bundles/b');
    assert.equal(whole.headers![whole.headers!.findIndex((h) => h.toLowerCase() === 'content-length') + 1], String(bundle.length));
    assert.deepEqual(whole.body, bundle);
    const chunked = await get('/ota/bundles/b?chunked=1');
    assert.ok(!chunked.headers!.some((h) => h.toLowerCase() === 'content-length'));
    assert.deepEqual(chunked.body, bundle);
    const started = Date.now();
    const trickled = await get(`/ota/bundles/b?pieceBytes=${Math.ceil(bundle.length / 5)}&trickleMs=40`);
    assert.deepEqual(trickled.body, bundle);
    assert.ok(Date.now() - started >= 5 * 40 - 10);
    assert.equal((await get('/ota/bundles/missing')).status, 404);
  });

  test('the release list answers what was seeded, readable from the page\'s origin', async () => {
    assert.equal((await get('/releases/releases.json')).status, 404);
    service.control.seed({ ota: { releases: [{ name: 'Tovix v2.0.0', draft: false }] } });
    const answer = await get('/releases/releases.json');
    assert.deepEqual(JSON.parse(answer.body!.toString()), [{ name: 'Tovix v2.0.0', draft: false }]);
    assert.ok(answer.headers!.some((h) => h.toLowerCase() === 'access-control-allow-origin'));
  });
});

describe('code host', () => {
  const compare = (range: string, query = '') => get(`/_outside/code-host/repos/tovix/desktop/compare/${range}${query}`);
  const shas = (body: { commits: { sha: string }[] }) => body.commits.map((c) => c.sha.slice(0, 7));

  test('compares two builds of the seeded history, oldest first, merges with both parents', async () => {
    const answer = await compare(`${SEEDED_HISTORY[0].sha.slice(0, 7)}...${SEEDED_HISTORY[4].sha}`);
    assert.equal(answer.status, 200);
    assert.ok(answer.headers!.some((h) => h.toLowerCase() === 'access-control-allow-origin'));
    const body = JSON.parse(answer.body!.toString());
    assert.deepEqual(shas(body), ['8b0d4e1', 'c47e9a2', '5d2b7f0', 'abcdef0']);
    assert.equal(body.total_commits, 4);
    assert.equal(body.commits[1].parents.length, 2);
    assert.equal(body.commits[0].parents[0].sha, SEEDED_HISTORY[0].sha);
    assert.equal(body.commits[0].commit.author.date, '2026-01-12T10:30:00Z');
    assert.equal((await compare('0123456...abcdef0')).status, 404);
  });

  test('lists at most per_page commits of a seeded history and counts them all', async () => {
    const commits = Array.from({ length: 260 }, (_, i) => ({ sha: (i + 1).toString(16).padStart(40, '0'), message: `Change ${i}`, author: 'Robin Vale', date: '2026-01-01T00:00:00Z' }));
    service.control.seed({ codeHost: { commits } });
    const body = JSON.parse((await compare(`${commits[0].sha}...${commits[259].sha}`, '?per_page=250')).body!.toString());
    assert.equal(body.total_commits, 259);
    assert.equal(body.commits.length, 250);
    assert.equal(body.commits[0].commit.message, 'Change 1');
  });
});
