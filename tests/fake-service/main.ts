// Runs the fake service until SIGTERM or SIGINT.
//
//   npm run serve -- [--port 8443] [--demo] [--state-file PATH] [--cert-dir DIR]
//
// Prints "origin <url>" and "ca <file>" once it listens. With --state-file it
// also writes {origin, wsUrl, caFile, pid} there, with --demo also
// demoMember {email, password}, the demo member's sign-in (written to a
// temporary name, then renamed, so a reader never sees half a file) and
// removes it on exit.

import { rename, rm, writeFile } from 'node:fs/promises';
import { parseArgs } from 'node:util';
import { DEMO_MEMBER } from './demo.ts';
import { startFakeService } from './server.ts';

function usage(message: string): never {
  process.stderr.write(`${message}\nusage: main.ts [--port N] [--demo] [--state-file PATH] [--cert-dir DIR]\n`);
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      port: { type: 'string' },
      demo: { type: 'boolean', default: false },
      'state-file': { type: 'string' },
      'cert-dir': { type: 'string' },
    },
  }));
} catch (error) {
  usage((error as Error).message);
}

const port = values.port === undefined ? 0 : Number(values.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port ${JSON.stringify(values.port)}`);

const service = await startFakeService({ port, demo: values.demo, certDir: values['cert-dir'] });
const stateFile = values['state-file'];
if (stateFile) {
  const state = {
    origin: service.origin, wsUrl: service.wsUrl, caFile: service.caFile, pid: process.pid,
    ...(values.demo ? { demoMember: { email: DEMO_MEMBER.email, password: DEMO_MEMBER.password } } : {}),
  };
  await writeFile(`${stateFile}.tmp`, JSON.stringify(state, null, 2) + '\n');
  await rename(`${stateFile}.tmp`, stateFile);
}
process.stdout.write(`origin ${service.origin}\nca ${service.caFile}\n`);

let stopping = false;
async function stop(): Promise<void> {
  if (stopping) return;
  stopping = true;
  await service.close();
  if (stateFile) await rm(stateFile, { force: true });
  process.exit(0);
}
process.on('SIGTERM', () => void stop());
process.on('SIGINT', () => void stop());
