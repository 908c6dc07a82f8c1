// The power tool against logind's mock (python3-dbusmock's logind template)
// on a private bus that stands for the system bus: "disablesleep 1" holds a
// block inhibitor for "handle-lid-switch:sleep", "0" and the holder's end
// release it, the root domain's flag follows it, a bus without logind falls
// back to the state file; and the stay-awake daemon's restores (at its start
// and after a missed heartbeat) release it. Every server here is started by
// the test and stopped by its pid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { onLines, signForTeam, waitFor } from '../../common/testing/node/support.mjs';

const tool = process.env.PMSET_TOOL;
const testBuild = process.env.TAMSEL_TEST_BUILD === '1';
const needsSignatures = testBuild ? {} : { skip: 'needs a test build (the test signing anchor)' };
const WHAT = 'handle-lid-switch:sleep';
// The helpers are plain programs: the sanitizer runtime node is preloaded with stays out of them.
const plainEnv = (extra = {}) => {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
};

let dir;
const servers = [];

// A private message bus; its address is what the tool is given as the system bus.
async function startBus() {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'], env: plainEnv() });
  servers.push(bus);
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.once('exit', () => reject(new Error('dbus-daemon did not start')));
  });
  return { address, pid: bus.pid };
}

function inhibitors(address) {
  const out = execFileSync('gdbus', ['call', '--address', address, '--dest', 'org.freedesktop.login1',
    '--object-path', '/org/freedesktop/login1', '--method', 'org.freedesktop.login1.Manager.ListInhibitors'],
  { env: plainEnv(), encoding: 'utf8', timeout: 10000 });
  return [...out.matchAll(/\('([^']*)', '([^']*)', '([^']*)', '([^']*)', uint32 (\d+), uint32 (\d+)\)/g)]
    .map(([, what, who, why, mode]) => ({ what, who, why, mode }));
}

async function startLogind(address) {
  const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--system', '--template', 'logind'],
    { stdio: ['ignore', 'ignore', 'inherit'], env: plainEnv({ DBUS_SYSTEM_BUS_ADDRESS: address }) });
  servers.push(mock);
  await waitFor(() => {
    try {
      inhibitors(address);
      return true;
    } catch {
      return false;
    }
  }, 'the logind mock');
  return mock;
}

let logindBus;
before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pmset-logind-'));
  logindBus = await startBus();
  await startLogind(logindBus.address);
});

const cases = [];
after(() => {
  // A case that failed half way may leave its holder behind.
  for (const c of cases) {
    const holder = c.holder();
    if (holder) process.kill(holder, 'SIGKILL');
  }
  for (const server of servers) server.kill('SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
});

let counter = 0;
function scratch(address = logindBus.address) {
  const folder = path.join(dir, `case-${++counter}`);
  fs.mkdirSync(folder);
  const state = path.join(folder, 'power.json');
  const env = { TAMSEL_TEST_POWER_STATE: state, TAMSEL_TEST_SYSTEM_BUS: address };
  const c = {
    folder,
    state,
    env,
    pmset(value) {
      return spawnSync(tool, ['-b', 'disablesleep', value], { env: { ...process.env, ...env }, encoding: 'utf8',
        timeout: 30000 });
    },
    // The process that holds the lock on the holder file, from the kernel's list of locks.
    holder() {
      const file = `${state}.locks/holder`;
      if (!fs.existsSync(file)) return null;
      const inode = fs.statSync(file).ino;
      const line = fs.readFileSync('/proc/locks', 'utf8').split('\n')
        .find((l) => / POSIX +ADVISORY +WRITE /.test(l) && l.split(/\s+/)[5]?.endsWith(`:${inode}`));
      return line ? Number(line.split(/\s+/)[4]) : null;
    },
    // The root domain's flag as the stay-awake addon reads it.
    sleepDisabled() {
      const read = spawnSync(process.execPath, ['-e',
        'process.stdout.write(JSON.stringify(require(process.argv[1]).isSleepDisabled()))', process.env.NIGHTLATCH_ADDON],
      { env: { ...process.env, ...env }, encoding: 'utf8' });
      assert.equal(read.status, 0, read.stderr);
      return JSON.parse(read.stdout);
    },
    ours() {
      return inhibitors(address).filter((i) => i.who === 'tamsel-pmset');
    },
  };
  cases.push(c);
  return c;
}

// Running, and not an unreaped zombie (the holder's parent, the tool, is gone).
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// A process of `nobody` that holds what locks it can get on each of `files`
// (a whole-file flock and a read lock), prints "locked", and waits.
function lockAsNobody(files) {
  const script = `
import fcntl, os, sys, time
held = []
for name in sys.argv[1:]:
    try:
        fd = os.open(name, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        held.append(name)
    except OSError as error:
        print("refused", name, error.errno, flush=True)
print("locked", len(held), flush=True)
time.sleep(600)
`;
  const locker = spawn('setpriv', ['--reuid', 'nobody', '--regid', 'nogroup', '--clear-groups',
    '/usr/bin/python3', '-c', script, ...files], { stdio: ['ignore', 'pipe', 'inherit'], env: plainEnv() });
  servers.push(locker);
  return new Promise((resolve, reject) => {
    let text = '';
    locker.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /locked (\d+)/.exec(text);
      if (match) resolve({ pid: locker.pid, held: Number(match[1]), text });
    });
    locker.once('exit', () => reject(new Error(`the locker ended: ${text}`)));
  });
}

test("another user's locks on the tool's files neither hold root's turns nor stand for the holder", async () => {
  const c = scratch();
  // The state's folder as installed: root's, readable by all.
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(c.folder, 0o755);
  // Once to make the tool's files; then every file of the folder that a user can open is locked.
  assert.equal(c.pmset('1').status, 0);
  assert.equal(c.pmset('0').status, 0);
  for (const leaf of ['power.json.lock', 'power.json.holder']) fs.writeFileSync(path.join(c.folder, leaf), '', { mode: 0o644 });
  const files = [...fs.readdirSync(c.folder).map((leaf) => path.join(c.folder, leaf)),
    `${c.state}.locks/turn`, `${c.state}.locks/holder`];
  const locker = await lockAsNobody(files);
  assert.ok(!/refused .*\.locks\/(turn|holder) (?!13)/.test(locker.text), locker.text);
  assert.equal((fs.statSync(`${c.state}.locks`).mode & 0o777), 0o700);

  const disable = c.pmset('1');
  assert.equal(disable.status, 0, disable.stderr);
  assert.deepEqual(c.ours().map(({ what, mode }) => ({ what, mode })), [{ what: WHAT, mode: 'block' }],
    'an inhibitor is held');
  const holder = c.holder();
  assert.ok(holder && holder !== locker.pid && alive(holder));
  // Read as another user reads it: from the holder the tool recorded.
  const read = spawnSync('setpriv', ['--reuid', 'nobody', '--regid', 'nogroup', '--clear-groups', process.execPath, '-e',
    'process.stdout.write(JSON.stringify(require(process.argv[1]).isSleepDisabled()))', process.env.NIGHTLATCH_ADDON],
  { env: { ...process.env, ...c.env }, encoding: 'utf8' });
  assert.equal(read.status, 0, read.stderr);
  assert.equal(JSON.parse(read.stdout), true);

  const restore = c.pmset('0');
  assert.equal(restore.status, 0, restore.stderr);
  await waitFor(() => c.ours().length === 0, 'the inhibitor released');
  assert.ok(alive(locker.pid), "the other user's process was not signalled");
  process.kill(locker.pid, 'SIGKILL');
});

test('disablesleep 1 holds one block inhibitor until disablesleep 0; the flag follows it', async () => {
  const c = scratch();
  assert.equal(c.sleepDisabled(), null, 'nothing recorded yet');
  const first = c.pmset('1');
  assert.equal(first.status, 0, first.stderr);
  assert.equal(first.stderr, '');
  assert.deepEqual(c.ours().map(({ what, mode }) => ({ what, mode })), [{ what: WHAT, mode: 'block' }]);
  const holder = c.holder();
  assert.ok(holder && alive(holder), 'a holder process keeps it');
  assert.equal(c.sleepDisabled(), true);
  // A second disable keeps the one inhibitor.
  assert.equal(c.pmset('1').status, 0);
  assert.equal(c.ours().length, 1);
  assert.equal(c.holder(), holder);

  const restore = c.pmset('0');
  assert.equal(restore.status, 0, restore.stderr);
  assert.ok(!alive(holder), 'the holder has ended when the tool returns');
  await waitFor(() => c.ours().length === 0, 'the inhibitor released');
  assert.equal(c.sleepDisabled(), false);
  // Restoring again finds nothing to release.
  assert.equal(c.pmset('0').status, 0);
});

test("the holder's end releases the inhibitor, however it ends", async () => {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const c = scratch();
    assert.equal(c.pmset('1').status, 0);
    const holder = c.holder();
    assert.equal(c.ours().length, 1);
    process.kill(holder, signal);
    await waitFor(() => c.ours().length === 0, `the inhibitor released after ${signal}`);
    await waitFor(() => c.holder() === null, 'the lock dropped');
    assert.equal(c.sleepDisabled(), false, signal);
    // The next disable takes a new one.
    assert.equal(c.pmset('1').status, 0);
    assert.equal(c.ours().length, 1);
    assert.equal(c.pmset('0').status, 0);
  }
});

test("a caller that ignores or blocks SIGTERM does not hand that to the holder", () => {
  const c = scratch();
  // The shell ignores SIGTERM, and the tool it becomes inherits that.
  const run = spawnSync('sh', ['-c', `trap '' TERM; exec "$0" -b disablesleep 1`, tool],
    { env: { ...process.env, ...c.env }, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const holder = c.holder();
  const status = fs.readFileSync(`/proc/${holder}/status`, 'utf8');
  const mask = (name) => BigInt(`0x${status.match(new RegExp(`^${name}:\\s*([0-9a-f]+)$`, 'm'))[1]}`);
  const term = 1n << 14n; // SIGTERM is 15
  assert.equal(mask('SigIgn') & term, 0n);
  assert.equal(mask('SigBlk') & term, 0n);
  assert.equal(c.pmset('0').status, 0);
  assert.ok(!alive(holder));
});

test('a bus without logind: the state file records the setting and the tool says so once', async () => {
  const empty = await startBus();
  const c = scratch(empty.address);
  const disable = c.pmset('1');
  assert.equal(disable.status, 0, disable.stderr);
  const lines = disable.stderr.split('\n').filter(Boolean);
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^pmset: no logind answers \(.*org\.freedesktop\.login1.*\); the setting is only recorded in /);
  assert.equal(c.holder(), null);
  assert.equal(c.sleepDisabled(), true);
  assert.equal(c.pmset('0').status, 0);
  assert.equal(c.sleepDisabled(), false);
  // No bus at all answers the same way.
  const nowhere = scratch(`unix:path=${path.join(dir, 'no-such-bus')}`);
  const none = nowhere.pmset('1');
  assert.equal(none.status, 0, none.stderr);
  assert.match(none.stderr, /^pmset: no logind answers \(no system bus: .*\); the setting is only recorded in /);
  assert.equal(nowhere.sleepDisabled(), true);
});

test('logind refusing the inhibitor is a failure, not a fallback to the state file', async () => {
  const refusing = await startBus();
  await startLogind(refusing.address);
  execFileSync('gdbus', ['call', '--address', refusing.address, '--dest', 'org.freedesktop.login1',
    '--object-path', '/org/freedesktop/login1', '--method', 'org.freedesktop.DBus.Mock.AddMethod',
    'org.freedesktop.login1.Manager', 'Inhibit', 'ssss', 'h',
    'raise dbus.exceptions.DBusException("Permission denied", name="org.freedesktop.DBus.Error.AccessDenied")'],
  { env: plainEnv(), timeout: 10000 });
  const c = scratch(refusing.address);
  const refused = c.pmset('1');
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /^pmset: logind refused the inhibitor: .*Permission denied\n$/);
  assert.equal(c.holder(), null);
  assert.equal(c.sleepDisabled(), null, 'nothing recorded');
});

// The stay-awake daemon (its test build, signed for the team of its test
// client) running the tool against the mock.
const TEAM = 'ABCDE12345';
function sign(file, identifier) {
  signForTeam(dir, file, identifier, TEAM);
}

function copyExecutable(from, name) {
  const to = path.join(dir, name);
  if (!fs.existsSync(to)) {
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
  }
  return to;
}

// Five times real speed: the 30-second silence takes 6 s, time enough to
// look at the held inhibitor (a node start included) on a loaded machine.
const RATE = 5;
async function startDaemon(c) {
  const binary = copyExecutable(process.env.LIDHELPER_DAEMON, 'TamselLidHelper');
  const socket = path.join(c.folder, 'lidhelper.sock');
  const daemon = spawn(binary, [], {
    env: { ...process.env, ...c.env, TAMSEL_TEST_LIDHELPER_SOCKET: socket, TAMSEL_TEST_PMSET_TOOL: tool,
      TAMSEL_TEST_CLOCK_RATE: String(RATE) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  onLines(daemon.stderr, (line) => log.push(line));
  const exited = new Promise((resolve) => daemon.on('exit', resolve));
  await waitFor(() => fs.existsSync(socket), 'the daemon socket');
  return {
    socket,
    logged: (text) => waitFor(() => log.some((line) => line.endsWith(text)), text),
    said: (text) => log.some((line) => line.endsWith(text)),
    stop: async () => {
      daemon.kill('SIGKILL');
      await exited;
    },
  };
}

test("the daemon's restores release the inhibitor: at its start, and after a missed heartbeat", needsSignatures,
  async () => {
    const daemonBinary = copyExecutable(process.env.LIDHELPER_DAEMON, 'TamselLidHelper');
    const client = copyExecutable(process.env.LIDHELPER_CLIENT, 'lidhelper-client');
    sign(daemonBinary, 'com.velmora.lidhelper');
    sign(client, 'com.velmora.lidhelper-client');

    const c = scratch();
    // Left over from an earlier run: the start's reset ends it.
    assert.equal(c.pmset('1').status, 0);
    assert.equal(c.ours().length, 1);
    const daemon = await startDaemon(c);
    let run;
    try {
      await daemon.logged('startup: pmset reset to default (sleep enabled)');
      await waitFor(() => c.ours().length === 0, 'the leftover inhibitor released');

      // A client disables sleep and then falls silent while staying connected.
      run = spawn(client, [daemon.socket, 'disable', 'wait'], { stdio: ['pipe', 'pipe', 'inherit'] });
      let out = '';
      run.stdout.on('data', (chunk) => { out += chunk; });
      await waitFor(() => out.includes('\n'), "the client's disable");
      assert.equal(out.trim(), 'disable ok true nil');
      // Held while the heartbeat is fresh. The daemon logs the timeout before
      // it restores, so a machine slow enough to let the silence run out
      // before the test looks shows that line first; the log read so far is
      // caught up before it is asked.
      const held = c.ours().length;
      const disabled = c.sleepDisabled();
      await new Promise(setImmediate);
      if (!daemon.said('watchdog: heartbeat timeout, releasing pmset')) {
        assert.equal(disabled, true);
        assert.equal(held, 1, 'held while the heartbeat is fresh');
      }
      await daemon.logged('watchdog: heartbeat timeout, releasing pmset');
      await waitFor(() => c.ours().length === 0, 'the inhibitor released by the timeout');
      assert.equal(c.sleepDisabled(), false);
    } finally {
      if (run) {
        run.stdin.end();
        await new Promise((resolve) => (run.exitCode !== null ? resolve() : run.on('exit', resolve)));
      }
      await daemon.stop();
    }
  });

test('a caller killed before logind answers leaves no holder and no inhibitor behind', async () => {
  // logind answers only once the test says so, and says when it was asked.
  const slow = await startBus();
  await startLogind(slow.address);
  const asked = path.join(dir, 'slow-asked');
  const answer = path.join(dir, 'slow-answer');
  const body = [
    'import os, time',
    'from gi.repository import GLib',
    'from dbusmock import mockobject',
    `open(${JSON.stringify(asked)}, "w").close()`,
    `while not os.path.exists(${JSON.stringify(answer)}): time.sleep(0.01)`,
    'mockobject.inhibitors = getattr(mockobject, "inhibitors", [])',
    'fd_r, fd_w = os.pipe()',
    'entry = (args[0], args[1], args[2], args[3], 1000, 123456)',
    'mockobject.inhibitors.append(entry)',
    // Names bound as defaults: the method's body runs with locals a lambda cannot see.
    'GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, fd_r, GLib.IO_HUP, lambda fd, cond, o=os, m=mockobject, e=entry: ' +
      '(o.close(fd), m.inhibitors.remove(e), False)[-1])',
    'GLib.idle_add(os.close, fd_w)',
    'ret = dbus.types.UnixFd(fd_w)',
  ].join('\n');
  execFileSync('gdbus', ['call', '--address', slow.address, '--dest', 'org.freedesktop.login1',
    '--object-path', '/org/freedesktop/login1', '--method', 'org.freedesktop.DBus.Mock.AddMethod',
    'org.freedesktop.login1.Manager', 'Inhibit', 'ssss', 'h', body], { env: plainEnv(), timeout: 10000 });
  const c = scratch(slow.address);
  const run = spawn(tool, ['-b', 'disablesleep', '1'], { env: { ...process.env, ...c.env }, stdio: 'ignore' });
  const exited = new Promise((resolve) => run.on('exit', resolve));
  await waitFor(() => fs.existsSync(asked), 'logind asked for the inhibitor');
  const holder = c.holder();
  assert.ok(holder && alive(holder), 'the holder waits for logind');
  run.kill('SIGKILL');
  await exited;
  fs.writeFileSync(answer, '');
  // logind answers a caller that is gone: the holder ends, and logind drops the inhibitor with it.
  await waitFor(() => !alive(holder), 'the holder ended');
  await waitFor(() => c.holder() === null, 'the lock dropped');
  await waitFor(() => c.ours().length === 0, 'the inhibitor released');
  assert.equal(c.sleepDisabled(), null, 'nothing held, nothing recorded');
  // The next caller gets one, held until it restores.
  fs.rmSync(asked);
  const again = c.pmset('1');
  assert.equal(again.status, 0, again.stderr);
  assert.equal(c.ours().length, 1);
  assert.equal(c.pmset('0').status, 0);
  await waitFor(() => c.ours().length === 0, 'released by the restore');
});
