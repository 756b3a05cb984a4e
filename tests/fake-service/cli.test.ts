import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { once } from 'node:events';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { call } from './test-client.ts';

const testsDir = dirname(dirname(fileURLToPath(import.meta.url)));

test('the command line service writes its state file, answers over HTTPS and cleans up on SIGTERM', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'tovix-fake-cli-'));
  const stateFile = join(dir, 'state.json');
  const child = spawn(process.execPath, ['--import', 'tsx', 'fake-service/main.ts', '--demo',
    '--state-file', stateFile, '--cert-dir', join(dir, 'certs')], { cwd: testsDir, stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let printed = '';
    child.stdout.setEncoding('utf8');
    while (!printed.includes('\nca ')) {
      const [chunk] = await once(child.stdout, 'data');
      printed += chunk;
    }
    const state = JSON.parse(readFileSync(stateFile, 'utf8'));
    assert.equal(printed, `origin ${state.origin}\nca ${state.caFile}\n`);
    assert.equal(state.caFile, join(dir, 'certs', 'ca.pem'));
    assert.equal(state.pid, child.pid);
    assert.deepEqual(state.demoMember, { email: 'demo@example.test', password: 'tovix-demo' });
    const answer = await call(`${state.origin}/status`, { caFile: state.caFile });
    assert.equal(answer.status, 200);
    const seeded = await call(`${state.origin}/_control/state`, { caFile: state.caFile });
    assert.equal(JSON.parse(seeded.body!.toString()).demo, true);

    child.kill('SIGTERM');
    const [code] = await once(child, 'exit');
    assert.equal(code, 0);
    assert.equal(existsSync(stateFile), false);
  } finally {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a bad port is refused with the usage text', async () => {
  const child = spawn(process.execPath, ['--import', 'tsx', 'fake-service/main.ts', '--port', 'http'],
    { cwd: testsDir, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => { stderr += chunk; });
  const [code] = await once(child, 'exit');
  assert.equal(code, 2);
  assert.match(stderr, /bad port "http"\nusage:/);
});
