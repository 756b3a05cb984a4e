// Runs the notification page script in a fresh context with a stand-in for
// the shell's invoke function and timers the test drives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const template = readFileSync(process.env.TOVIX_NOTIFICATION_PAGE_SCRIPT, 'utf8');
const script = template.replaceAll('__TEMPLATE_windows__', 'false');

function load(answer) {
  const calls = [];
  const timers = [];
  const warnings = [];
  const window = {
    __TOVIX_INTERNALS__: {
      invoke(cmd, args, options) {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args)), raw: args, options });
        return answer(cmd, args);
      },
    },
  };
  const context = vm.createContext({
    window,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    Promise,
    Object,
    Error,
    console: { warn: (...parts) => warnings.push(parts) },
  });
  vm.runInContext(script, context);
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  async function runTimers() {
    const delays = [];
    for (;;) {
      await settle();
      const next = timers.shift();
      if (!next) return delays;
      delays.push(next.ms);
      next.fn();
    }
  }
  return { window, calls, timers, warnings, settle, runTimers };
}

const desktop = (cmd) => {
  if (cmd.endsWith('|is_permission_granted')) return Promise.resolve(true);
  if (cmd.endsWith('|request_permission')) return Promise.resolve('granted');
  return Promise.resolve(null);
};

test('a notification sends its options with the title, frozen', async () => {
  const page = load(desktop);
  const options = { body: 'x', title: 'old' };
  const made = new page.window.Notification('Hi', options);
  assert.deepEqual(Object.keys(made), []);
  const notify = page.calls.find((c) => c.cmd === 'plugin:notification|notify');
  assert.deepEqual(notify.args, { options: { body: 'x', title: 'Hi' } });
  assert.equal(notify.raw.options, options);
  assert.equal(options.title, 'Hi');
  assert.ok(Object.isFrozen(options));

  assert.throws(() => new page.window.Notification('Hi', Object.freeze({ body: 'x' })), { name: 'TypeError' });

  new page.window.Notification();
  const bare = page.calls.filter((c) => c.cmd === 'plugin:notification|notify').at(-1);
  assert.deepEqual(bare.args, { options: {} });
});

test('a desktop without a notification service is logged once per page load and raises nothing', async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    const failure = 'failed to show notification: org.freedesktop.DBus.Error.ServiceUnknown';
    const noService = (cmd) => (cmd.endsWith('|notify') ? Promise.reject(failure) : desktop(cmd));
    const page = load(noService);
    new page.window.Notification('Hi', { body: 'x' });
    new page.window.Notification('Again');
    await page.settle();
    assert.equal(page.calls.filter((c) => c.cmd === 'plugin:notification|notify').length, 2);
    assert.deepEqual(page.warnings, [['[notification] could not show a desktop notification:', failure]]);

    // The next page load speaks up again, once.
    const reloaded = load(noService);
    new reloaded.window.Notification('Hi');
    await reloaded.settle();
    assert.equal(reloaded.warnings.length, 1);
    // Waiting a turn longer lets a stray rejection reach the process's handler.
    await new Promise((resolve) => setTimeout(resolve, 0));
    assert.deepEqual(unhandled, []);
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
});

test('the permission becomes granted after the start-up query and is read-only', async () => {
  const page = load(desktop);
  const N = page.window.Notification;
  assert.equal(N.permission, 'default');
  await page.settle();
  assert.equal(N.permission, 'granted');
  assert.deepEqual(page.calls.map((c) => c.cmd), ['plugin:notification|is_permission_granted']);
  assert.deepEqual(page.calls[0].args, {});
  assert.throws(() => { N.permission = 'denied'; }, { message: 'Readonly property' });
  assert.equal(N.permission, 'granted');
  assert.ok(Object.keys(N).includes('permission'));

  assert.equal(await N.requestPermission(), 'granted');
  assert.equal(N.permission, 'granted');
});

test('start-up answers map to permission values', async () => {
  for (const [answer, expected] of [[false, 'denied'], [null, 'default'], [undefined, 'denied'], [1, 'granted'], ['', 'denied']]) {
    const page = load((cmd) => (cmd.endsWith('|is_permission_granted') ? Promise.resolve(answer) : desktop(cmd)));
    await page.settle();
    assert.equal(page.window.Notification.permission, expected, String(answer));
  }
});

test('prompt answers keep the permission at default; rejections store nothing', async () => {
  let next = 'prompt';
  const page = load((cmd) => {
    if (cmd.endsWith('|request_permission')) return next === 'fail' ? Promise.reject('nope') : Promise.resolve(next);
    return Promise.resolve(false);
  });
  await page.settle();
  const N = page.window.Notification;
  assert.equal(N.permission, 'denied');
  assert.equal(await N.requestPermission(), 'prompt');
  assert.equal(N.permission, 'default');
  next = 'prompt-with-rationale';
  assert.equal(await N.requestPermission(), 'prompt-with-rationale');
  assert.equal(N.permission, 'default');
  next = 'granted';
  await N.requestPermission();
  next = 'fail';
  await assert.rejects(N.requestPermission(), (e) => e === 'nope');
  assert.equal(N.permission, 'granted');
});

test('a failing start-up query is retried five times with growing waits', async () => {
  const page = load(() => Promise.reject(new Error('bridge not ready')));
  const delays = await page.runTimers();
  assert.deepEqual(delays, [300, 600, 900, 1200, 1500]);
  assert.equal(page.calls.length, 6);
  assert.equal(page.window.Notification.permission, 'default');
});

test('a query that succeeds on a retry stops retrying', async () => {
  let failures = 2;
  const page = load((cmd) => (failures-- > 0 ? Promise.reject(new Error('x')) : desktop(cmd)));
  const delays = await page.runTimers();
  assert.deepEqual(delays, [300, 600]);
  assert.equal(page.window.Notification.permission, 'granted');
});
