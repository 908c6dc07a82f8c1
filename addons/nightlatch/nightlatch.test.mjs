// nightlatch as the host uses it, against the daemon's test build started by
// each test: the addon loaded by node (a copy of node inside an application
// folder, signed for the daemon's team in test builds), the daemon reached
// over its socket, its tool's runs and its log read back. Fixture daemons
// written here answer what the real one never does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { onLines, signForTeam, waitFor } from '../../common/testing/node/support.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.NIGHTLATCH_ADDON;
const codesign = process.env.TAMSEL_CODESIGN;
const testBuild = process.env.TAMSEL_TEST_BUILD === '1';
const needsSignatures = testBuild ? {} : { skip: 'needs a test build (the test signing anchor)' };
const TEAM = 'ABCDE12345';
const PREFIX = '[zed.uriduzozovoze.reradodud:daemon]';
// The daemon's clock runs at this rate only in the test of its watchdog (a
// 30 s silence then takes 3 s): every other test starts it at the real rate,
// so a client held up on a loaded machine never looks silent to it.
const RATE = 10;

let dir;
let app; // the application folder with its copy of node
const hosts = {}; // node copies: inApp (signed for TEAM in test builds), otherTeam
let daemonBinary;
let client;

function sign(file, identifier, team, more = []) {
  signForTeam(dir, file, identifier, team, more);
}

// A node host runs its JIT's code from memory no file holds: the daemon
// serves such a program only when its signature grants JIT.
function jitGrant() {
  const file = path.join(dir, 'jit.json');
  fs.writeFileSync(file, JSON.stringify({ 'com.apple.security.cs.allow-jit': true }));
  return ['--entitlements', file];
}

function copyExecutable(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
  return to;
}

const PLIST = `<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.velmora.lidhelper</string>
  <key>MachServices</key><dict><key>com.velmora.lidhelper</key><true/></dict>
</dict></plist>
`;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nightlatch-'));
  app = path.join(dir, 'Tamsel.app');
  fs.mkdirSync(path.join(app, 'Contents/Library/LaunchDaemons'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents/Info.plist'),
    '<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.velmora.tamsel</string></dict></plist>');
  fs.writeFileSync(path.join(app, 'Contents/Library/LaunchDaemons/com.velmora.lidhelper.plist'), PLIST);
  hosts.inApp = copyExecutable(process.execPath, path.join(app, 'Contents/MacOS/Tamsel'));
  daemonBinary = copyExecutable(process.env.LIDHELPER_DAEMON, path.join(dir, 'TamselLidHelper'));
  client = copyExecutable(process.env.LIDHELPER_CLIENT, path.join(dir, 'lidhelper-client'));
  hosts.unsigned = process.execPath;
  if (!testBuild) return;
  sign(hosts.inApp, 'com.velmora.tamsel', TEAM, jitGrant());
  sign(daemonBinary, 'com.velmora.lidhelper', TEAM);
  sign(client, 'com.velmora.lidhelper-client', TEAM);
  hosts.otherTeam = copyExecutable(process.execPath, path.join(dir, 'other-node'));
  sign(hosts.otherTeam, 'com.example.other', 'ZZZZZ99999');
});

after(() => fs.rmSync(dir, { recursive: true, force: true }));

let counter = 0;
function scratch() {
  const folder = path.join(dir, `case-${++counter}`);
  fs.mkdirSync(folder);
  return {
    folder,
    socket: path.join(folder, 'lidhelper.sock'),
    state: path.join(folder, 'power.json'),
    registry: path.join(folder, 'registry.json'),
    runs() {
      const file = `${this.state}.runs`;
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean) : [];
    },
    sleepDisabled() {
      try {
        return JSON.parse(fs.readFileSync(this.state, 'utf8')).SleepDisabled;
      } catch {
        return null;
      }
    },
    fail(script) {
      fs.writeFileSync(`${this.state}.fail`, script);
    },
    succeed() {
      fs.rmSync(`${this.state}.fail`, { force: true });
    },
  };
}

// The daemon's test build on a case's socket and state, its log collected.
async function startDaemon(c, rate = 1) {
  const daemon = spawn(daemonBinary, [], {
    env: { ...process.env, TAMSEL_TEST_LIDHELPER_SOCKET: c.socket, TAMSEL_TEST_PMSET_TOOL: process.env.PMSET_TOOL,
      TAMSEL_TEST_POWER_STATE: c.state, TAMSEL_TEST_CLOCK_RATE: String(rate) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  onLines(daemon.stderr, (line) => log.push({ line, at: performance.now() }));
  const exited = new Promise((resolve) => daemon.on('exit', resolve));
  await waitFor(() => fs.existsSync(c.socket), 'the daemon socket');
  return {
    pid: daemon.pid,
    log,
    lines: () => log.map((entry) => entry.line),
    logged: (text) => waitFor(() => log.find((entry) => entry.line === `${PREFIX} ${text}`), text),
    stop: async () => {
      daemon.kill('SIGKILL');
      await exited;
    },
  };
}

// The daemon's check of a signed program hashes all of it (about 100 MB for
// a copy of node), once per daemon and program, where the system the daemon
// is built for validates a running program's signature as it loads it and
// keeps the verdict. On a loaded machine that first hashing alone can
// outlast a call's 3 s, which count from the call itself: so before a
// signed host's timed calls, another host of the same program is checked
// once, untimed (it calls until an answer other than a timeout comes), and
// the daemon keeps its verdict for the timed host, whose calls the product's
// own deadline then decides as it would there. The daemon keeps a verdict
// only for a program unchanged for a few seconds.
async function checkedOnce(c, node) {
  c.checked ??= new Set();
  if (c.checked.has(node)) return;
  c.checked.add(node);
  const second = (ms) => Math.floor(ms / 1000);
  await waitFor(() => second(Date.now()) - second(fs.statSync(node).ctimeMs) >= 4, 'a program old enough to be kept');
  await runHost(c, `
    for (let i = 0; i < 40; i++) {
      const outcome = await helpers.settle(nightlatch.version());
      if (outcome.message !== 'timeout') return outcome;
    }
    return null;`, { node });
}

// Runs a scenario in a host process: node (signed, in the application folder
// by default) with the addon loaded and the case's places in its environment.
// `hangAfter` (milliseconds) only ends a host that hangs: it is killed then.
async function host(c, scenario, options = {}) {
  const { node = hosts.inApp } = options;
  if (node !== hosts.unsigned) await checkedOnce(c, node);
  return runHost(c, scenario, options);
}

function runHost(c, scenario, { node = hosts.inApp, env = {}, hangAfter } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(node, [path.join(import.meta.dirname, 'test', 'host.mjs'), addonPath, scenario], {
      env: { ...process.env, TAMSEL_TEST_LIDHELPER_SOCKET: c.socket, TAMSEL_TEST_POWER_STATE: c.state,
        TAMSEL_TEST_LAUNCHD_REGISTRY: c.registry, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const hang = hangAfter === undefined ? undefined : setTimeout(() => child.kill('SIGKILL'), hangAfter);
    child.on('exit', () => clearTimeout(hang));
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    // 'close', not 'exit': under load the output may still be on its way at exit.
    child.on('close', (status, signal) => {
      if (status !== 0) return reject(new Error(`host exited ${status ?? signal}: ${out} ${err}`));
      try {
        resolve({ pid: child.pid, result: JSON.parse(out.trim().split('\n').pop()) });
      } catch {
        reject(new Error(`host wrote no result: ${JSON.stringify(out)} ${err}`));
      }
    });
  });
}

// The test client over the daemon's socket, driven action by action.
function startClient(c, actions) {
  const child = spawn(client, [c.socket, ...actions], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  onLines(child.stdout, (line) => lines.push(line));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, lines, exited, line: (n) => waitFor(() => lines.length > n && lines[n], `client line ${n}`) };
}

const XPC = (message) => ({ code: 'XPCError', message });

test('exports: the nine functions', () => {
  const nightlatch = require(addonPath);
  assert.deepEqual(Object.keys(nightlatch), ['disableLidSleep', 'restoreLidSleep', 'heartbeat', 'version',
    'registerDaemon', 'unregisterDaemon', 'daemonStatus', 'isSleepDisabled', 'requestNotificationAuthorization']);
});

test('start restores sleep and logs it; version; a restore before any disable runs nothing', needsSignatures,
  async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    try {
      await daemon.logged('default: startup: pmset reset to default (sleep enabled)');
      assert.deepEqual(c.runs(), ['-b disablesleep 0']);
      const { result } = await host(c, `
        return [await helpers.settle(nightlatch.version()), await helpers.settle(nightlatch.restoreLidSleep()),
                await helpers.settle(nightlatch.heartbeat())];`);
      assert.deepEqual(result, [{ value: '1.0.0' }, {}, {}]);
      assert.deepEqual(c.runs(), ['-b disablesleep 0']);
    } finally {
      await daemon.stop();
    }
  });

test('disable, heartbeats and restore; two disables run the tool twice', needsSignatures, async () => {
  const c = scratch();
  const daemon = await startDaemon(c);
  try {
    const { result } = await host(c, `
      const steps = [];
      steps.push(await helpers.settle(nightlatch.disableLidSleep()), nightlatch.isSleepDisabled());
      steps.push(await helpers.settle(nightlatch.disableLidSleep()));
      for (let i = 0; i < 3; i++) steps.push(await helpers.settle(nightlatch.heartbeat()));
      steps.push(await helpers.settle(nightlatch.restoreLidSleep()), nightlatch.isSleepDisabled());
      return steps;`);
    assert.deepEqual(result, [{}, true, {}, {}, {}, {}, {}, false]);
    assert.deepEqual(c.runs(), ['-b disablesleep 0', '-b disablesleep 1', '-b disablesleep 1', '-b disablesleep 0']);
    assert.ok(!daemon.lines().some((line) => line.includes('parent-watcher') || line.includes('watchdog')));
  } finally {
    await daemon.stop();
  }
});

test('heartbeats keep sleep disabled; silence restores it between 30 and 35 daemon seconds later, and again',
  needsSignatures, async () => {
    const c = scratch();
    const daemon = await startDaemon(c, RATE);
    // Heartbeats every 10 daemon seconds for 50, one more when the test says,
    // then a client that stays but falls silent.
    const actions = ['disable'];
    for (let i = 0; i < 5; i++) actions.push(`sleep:${10000 / RATE}`, 'heartbeat');
    const run = startClient(c, [...actions, 'line', 'heartbeat', 'wait']);
    try {
      await run.line(5);
      // Taken before the last heartbeat is sent, and the timeout's line is
      // seen after it is logged: however slow the machine, the measured
      // silence can only read long, never short.
      const beforeLastHeartbeat = performance.now();
      run.child.stdin.write('\n');
      await run.line(6);
      assert.deepEqual(run.lines, ['disable ok true nil', ...Array(6).fill('heartbeat ok true')]);
      assert.equal(c.sleepDisabled(), true);
      assert.ok(!daemon.lines().some((line) => line.includes('watchdog')));
      const first = await daemon.logged('default: watchdog: heartbeat timeout, releasing pmset');
      const seconds = ((first.at - beforeLastHeartbeat) / 1000) * RATE;
      assert.ok(seconds >= 29.9, `first timeout after ${seconds} daemon seconds`);
      await waitFor(() => c.sleepDisabled() === false, 'sleep restored');
      await waitFor(() => daemon.lines().filter((l) => l.endsWith('heartbeat timeout, releasing pmset')).length >= 2,
        'the second timeout');
      // The start's reset, the disable, then one restore for each timeout.
      await waitFor(() => c.runs().length >= 4, 'the second restore');
      assert.deepEqual(c.runs().slice(0, 4),
        ['-b disablesleep 0', '-b disablesleep 1', '-b disablesleep 0', '-b disablesleep 0']);
    } finally {
      run.child.stdin.end();
      await run.exited;
      await daemon.stop();
    }
  });

test('a client that exits while its child holds the connection: restored at its exit, nothing more at the end',
  needsSignatures, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    const run = startClient(c, ['disable', 'fork', 'exit']);
    try {
      assert.equal(await run.line(0), 'disable ok true nil');
      const childPid = Number((await run.line(1)).split(' ')[1]);
      await run.exited;
      await daemon.logged(`default: parent-watcher: client gone (process-exit pid=${run.child.pid}), releasing pmset`);
      await waitFor(() => c.sleepDisabled() === false, 'sleep restored');
      process.kill(childPid, 'SIGKILL');
      // The connection's end now finds nothing to restore.
      const { result } = await host(c, 'return await nightlatch.version();');
      assert.equal(result, '1.0.0');
      assert.equal(daemon.lines().filter((l) => l.includes('parent-watcher')).length, 1);
      assert.deepEqual(c.runs(), ['-b disablesleep 0', '-b disablesleep 1', '-b disablesleep 0']);
    } finally {
      run.child.kill('SIGKILL');
      await daemon.stop();
    }
  });

test('a live client that closes its connection gets sleep restored as xpc-invalidated', needsSignatures, async () => {
  const c = scratch();
  const daemon = await startDaemon(c);
  const run = startClient(c, ['disable', 'close', 'wait']);
  try {
    assert.equal(await run.line(0), 'disable ok true nil');
    assert.equal(await run.line(1), 'closed');
    await daemon.logged('default: parent-watcher: client gone (xpc-invalidated), releasing pmset');
    await waitFor(() => c.sleepDisabled() === false, 'sleep restored');
  } finally {
    run.child.stdin.end();
    await run.exited;
    await daemon.stop();
  }
});

test('a failed restore keeps the flag, so the client exit still restores', needsSignatures, async () => {
  const c = scratch();
  const daemon = await startDaemon(c);
  const run = startClient(c, ['disable', 'line', 'restore', 'wait']);
  try {
    assert.equal(await run.line(0), 'disable ok true nil');
    c.fail('5\nnot now\n');
    run.child.stdin.write('\n');
    assert.equal(await run.line(1), 'restore ok false pmset exited 5: not now');
    assert.equal(c.sleepDisabled(), true);
    c.succeed();
    run.child.stdin.end();
    await run.exited;
    // The process's end and its connection's end race; either restores.
    const gone = new RegExp(`client gone \\((process-exit pid=${run.child.pid}|xpc-invalidated)\\), releasing pmset$`);
    await waitFor(() => daemon.lines().some((line) => gone.test(line)), 'the client gone');
    await waitFor(() => c.sleepDisabled() === false, 'sleep restored');
  } finally {
    await daemon.stop();
  }
});

test('the tool failing: its status and error text reach the host', needsSignatures, async () => {
  const c = scratch();
  const daemon = await startDaemon(c);
  try {
    await daemon.logged('default: startup: pmset reset to default (sleep enabled)');
    c.fail('3\n boom\n');
    const boom = await host(c, 'return await helpers.settle(nightlatch.disableLidSleep());');
    assert.deepEqual(boom.result, XPC('remoteError("pmset exited 3: boom")'));
    fs.writeFileSync(`${c.state}.fail`, Buffer.from([0x33, 0x0a, 0xff, 0xfe]));
    const bytes = await host(c, 'return await helpers.settle(nightlatch.disableLidSleep());');
    assert.deepEqual(bytes.result, XPC('remoteError("pmset exited 3: <non-utf8 stderr>")'));
    assert.equal(c.sleepDisabled(), false);
  } finally {
    await daemon.stop();
  }
});

test('clients without the daemon team\'s signature are refused before any tool run', async () => {
  const c = scratch();
  const daemon = await startDaemon(c);
  try {
    await daemon.logged('default: startup: pmset reset to default (sleep enabled)');
    const refused = [hosts.unsigned, ...(testBuild ? [hosts.otherTeam] : [])];
    for (const node of refused) {
      const { pid, result } = await host(c, 'return await helpers.settle(nightlatch.disableLidSleep());', { node });
      assert.equal(result.code, 'XPCError', node);
      assert.match(result.message, /^connectionFailed\("The connection to service named com\.velmora\.lidhelper was interrupted/);
      await waitFor(() => daemon.lines().some((l) => l.startsWith(`${PREFIX} error: refused connection from pid ${pid}: `)),
        'the refusal in the log');
    }
    assert.deepEqual(c.runs(), ['-b disablesleep 0']);
  } finally {
    await daemon.stop();
  }
});

// A program of `megabytes` (a sparse copy of the test client, which still
// runs), signed ad hoc: checking it means hashing all of it.
function largePeer(name, megabytes) {
  const file = copyExecutable(client, path.join(dir, name));
  fs.truncateSync(file, megabytes * 1024 * 1024);
  execFileSync(codesign, ['sign', file, '--identifier', `com.example.${name}`, '--adhoc']);
  return file;
}

// Large peers connecting in turn, each touched first so that no cached
// result spares the daemon its hashing, until stopped.
function keepConnecting(c, program, { peers = 1 } = {}) {
  let stopping = false;
  const loops = Array.from({ length: peers }, async () => {
    for (let i = 0; i < 1000 && !stopping; i++) {
      const now = new Date();
      fs.utimesSync(program, now, now);
      const run = spawn(program, [c.socket, 'version'], { stdio: ['ignore', 'ignore', 'ignore'] });
      await new Promise((resolve) => run.on('exit', resolve));
    }
  });
  return async () => {
    stopping = true;
    await Promise.all(loops);
  };
}

test('a client that connects unsigned and then execs into a team-signed program is never served', needsSignatures,
  async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    const stall = keepConnecting(c, largePeer('large-peer', 256));
    let run;
    try {
      await daemon.logged('default: startup: pmset reset to default (sleep enabled)');
      // The signed program it becomes only waits for its standard input to end.
      const becomes = [client, path.join(c.folder, 'elsewhere.sock'), 'wait'];
      for (let i = 0; i < 200; i++) {
        const mode = ['child', 'eager', 'self'][i % 3];
        run = spawn(process.env.LIDHELPER_EXEC_AFTER_CONNECT, [c.socket, mode, ...becomes],
          { stdio: ['pipe', 'pipe', 'inherit'] });
        let out = '';
        run.stdout.on('data', (chunk) => { out += chunk; });
        const pid = Number((await waitFor(() => /^pid (\d+)$/m.exec(out), `try ${i} connecting`))[1]);
        if (mode === 'self') {
          // Nobody reads for it: the daemon's refusal is the answer.
          await waitFor(() => daemon.lines().some((l) => l.startsWith(`${PREFIX} error: refused connection from pid ${pid}: `)),
            `try ${i} refused`);
        } else {
          const outcome = (await waitFor(() => /^(served|refused)$/m.exec(out), `try ${i} answered`))[1];
          assert.equal(outcome, 'refused', `try ${i} (${mode})`);
        }
        run.stdin.end();
        await new Promise((resolve) => (run.exitCode !== null ? resolve() : run.on('exit', resolve)));
      }
      assert.deepEqual(c.runs(), ['-b disablesleep 0']);
    } finally {
      if (run?.exitCode === null) run.kill('SIGKILL');
      await stall();
      await daemon.stop();
    }
  });

test('a team client\'s version answers within its 3 s while ten 2 GB peers connect', needsSignatures, async () => {
  const c = scratch();
  const daemon = await startDaemon(c);
  await checkedOnce(c, hosts.inApp);
  const huge = largePeer('huge-peer', 2048);
  const stop = keepConnecting(c, huge, { peers: 10 });
  try {
    await waitFor(() => daemon.lines().some((l) => / is larger than any we ship$/.test(l)), 'a huge peer refused');
    // The addon's own 3 s deadline decides each call.
    const { result } = await host(c, `return [await helpers.settle(nightlatch.version()),
      await helpers.settle(nightlatch.disableLidSleep()), await helpers.settle(nightlatch.restoreLidSleep())];`);
    assert.deepEqual(result, [{ value: '1.0.0' }, {}, {}]);
    const size = fs.statSync(huge).size;
    assert.ok(daemon.lines().some((l) => l.endsWith(`: its executable (${size} bytes) is larger than any we ship`)));
  } finally {
    await stop();
    await daemon.stop();
  }
});

// Processor time a process has used, in clock ticks (fields 14 and 15 of its stat).
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

test('at a descriptor limit below what it holds, the daemon waits quietly and serves once descriptors return',
  needsSignatures, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    try {
      await daemon.logged('default: startup: pmset reset to default (sleep enabled)');
      const limit = (soft) => execFileSync('prlimit', ['--pid', String(daemon.pid), `--nofile=${soft}:`]);
      const saved = execFileSync('prlimit', ['--pid', String(daemon.pid), '--nofile', '--raw', '--noheadings',
        '--output=SOFT'], { encoding: 'utf8' }).trim();
      // Only its standard streams fit below the limit: no new descriptor can be had.
      assert.ok(fs.readdirSync(`/proc/${daemon.pid}/fd`).length > 3);
      limit(3);
      // The team client's call waits in the listener's queue meanwhile.
      const run = startClient(c, ['version']);
      await daemon.logged('error: listener: not accepting, waiting: Too many open files (os error 24)');
      // It pauses between tries instead of spinning: far below a core.
      const before = cpuTicks(daemon.pid);
      await new Promise((resolve) => setTimeout(resolve, 2000));
      const used = cpuTicks(daemon.pid) - before;
      const perSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
      assert.ok(used < perSecond / 2, `${used} ticks in 2 s`);
      limit(saved);
      assert.equal(await run.line(0), 'version ok 1.0.0');
      await daemon.logged('default: listener: accepting again');
      assert.equal(daemon.lines().filter((l) => l.includes('not accepting')).length, 1);
      await run.exited;
    } finally {
      await daemon.stop();
    }
  });

// A fixture daemon: answers each selector as `answers` says (a reply array,
// or undefined for no answer). With `lateFirst`, the first call's reply is
// that array, held back until a second call arrives and written just before
// that one's: a reply that comes after its caller has given up.
// `received()` counts the calls that have arrived.
async function fixtureDaemon(socket, answers, { lateFirst } = {}) {
  const sockets = new Set();
  let held;
  let received = 0;
  const server = net.createServer((conn) => {
    sockets.add(conn);
    conn.on('close', () => sockets.delete(conn));
    conn.on('error', () => {});
    conn.write('{"accepted":true}\n'); // the daemon speaks first
    let buffer = '';
    conn.on('data', (chunk) => {
      buffer += chunk;
      let newline;
      while ((newline = buffer.indexOf('\n')) >= 0) {
        const { id, selector } = JSON.parse(buffer.slice(0, newline));
        buffer = buffer.slice(newline + 1);
        received++;
        const reply = answers[selector];
        if (reply === undefined) continue;
        if (lateFirst && held === undefined) {
          held = `${JSON.stringify({ id, reply: lateFirst })}\n`;
          continue;
        }
        conn.write(`${held ?? ''}${JSON.stringify({ id, reply })}\n`);
        held = '';
      }
    });
  });
  await new Promise((resolve) => server.listen(socket, resolve));
  return {
    received: () => received,
    close: () => new Promise((resolve) => {
      for (const conn of sockets) conn.destroy();
      server.close(resolve);
    }),
  };
}

test('a daemon\'s false answers: "unknown" without text, "heartbeat failed" for a heartbeat', async () => {
  const c = scratch();
  const fixture = await fixtureDaemon(c.socket, {
    'disableLidSleepWithReply:': [false, null], 'restoreLidSleepWithReply:': [false, 'said "no"\n'],
    'heartbeatWithReply:': [false], 'versionWithReply:': ['9.9.9'] });
  try {
    const { result } = await host(c, `return [
      await helpers.settle(nightlatch.disableLidSleep()), await helpers.settle(nightlatch.restoreLidSleep()),
      await helpers.settle(nightlatch.heartbeat()), await helpers.settle(nightlatch.version())];`,
    { node: hosts.unsigned });
    assert.deepEqual(result, [XPC('remoteError("unknown")'), XPC('remoteError("said \\"no\\"\\n")'),
      XPC('remoteError("heartbeat failed")'), { value: '9.9.9' }]);
  } finally {
    await fixture.close();
  }
});

test('no daemon fails at once; a silent one times out after 3 s; a late reply changes nothing', async () => {
  const c = scratch();
  const none = await host(c, `
    const start = helpers.now();
    const outcome = await helpers.settle(nightlatch.version());
    return { outcome, ms: helpers.now() - start };`, { node: hosts.unsigned });
  assert.deepEqual(none.result.outcome, XPC('connectionFailed("The connection to service named com.velmora.lidhelper ' +
    'was invalidated: failed at lookup: No such file or directory (os error 2).")'));
  assert.ok(none.result.ms < 2900, `${none.result.ms} ms`); // at once: never the deadline

  const fixture = await fixtureDaemon(c.socket, { 'versionWithReply:': ['1.0.0'] }, { lateFirst: ['late'] });
  try {
    // The first call's reply comes only ahead of the second's, on the same
    // connection: it must settle nothing.
    const { result } = await host(c, `
      const start = helpers.now();
      const outcome = await helpers.settle(nightlatch.version());
      const ms = helpers.now() - start;
      return { outcome, ms, next: await helpers.settle(nightlatch.version()) };`, { node: hosts.unsigned });
    assert.deepEqual(result.outcome, XPC('timeout'));
    // Never early; late only by what a loaded machine adds.
    assert.ok(result.ms >= 2900 && result.ms < 13000, `${result.ms} ms`);
    assert.deepEqual(result.next, { value: '1.0.0' });
  } finally {
    await fixture.close();
  }
});

// A daemon that cannot be reached: a socket whose backlog is full (never
// accepted), or one that says "accepted" and then reads nothing, its
// socket's buffer filled by the calls themselves.
const STALLED_DAEMON = `
import signal, socket, sys
path, kind = sys.argv[1:3]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
listener.listen(0 if kind == "backlog" else 8)
held = []
if kind == "backlog":
    while True:
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.setblocking(False)
        try:
            peer.connect(path)
        except BlockingIOError:
            break
        held.append(peer)
    print("full", flush=True)
    while True:
        signal.pause()
else:
    print("listening", flush=True)
    while True:
        peer, _ = listener.accept()
        peer.sendall(b'{"accepted":true}\\n')
        held.append(peer)
`;

for (const [kind, calls] of [['backlog', 20], ['unread', 400]]) {
  test(`a daemon ${kind === 'backlog' ? 'whose backlog is full' : 'that reads no call'}: ${calls} calls end in timeout while ` +
    'the JavaScript thread runs on', async () => {
    const c = scratch();
    const daemon = spawn('/usr/bin/python3', ['-c', STALLED_DAEMON, c.socket, kind], { stdio: ['ignore', 'pipe', 'inherit'] });
    const lines = [];
    onLines(daemon.stdout, (line) => lines.push(line));
    const exited = new Promise((resolve) => daemon.on('exit', resolve));
    try {
      await waitFor(() => lines.length > 0, 'the stalled daemon');
      // The timer's worst gap is the figure to watch; what is asserted is
      // that it ran while the calls were under way, and how they ended.
      const { result } = await host(c, `
        let ticks = 0;
        let worst = 0;
        let last = helpers.now();
        const timer = setInterval(() => {
          const now = helpers.now();
          worst = Math.max(worst, now - last);
          last = now;
          ticks++;
        }, 100);
        const calls = [];
        for (let i = 0; i < ${calls}; i++) calls.push(helpers.settle(nightlatch.version()));
        let settled = false;
        const ticksWhileWaiting = new Promise((resolve) => {
          const check = setInterval(() => { if (settled || ticks >= 5) { clearInterval(check); resolve(ticks); } }, 10);
        });
        const outcomes = await Promise.all(calls);
        settled = true;
        const ticked = await ticksWhileWaiting;
        clearInterval(timer);
        return { outcomes: [...new Set(outcomes.map((o) => JSON.stringify(o)))], ticked, worst };`,
      { node: hosts.unsigned, hangAfter: 120000 });
      console.log(`${kind}: worst timer gap ${Math.round(result.worst)} ms`);
      assert.deepEqual(result.outcomes, [JSON.stringify(XPC('timeout'))]);
      assert.ok(result.ticked >= 5, JSON.stringify(result));
    } finally {
      daemon.kill('SIGKILL');
      await exited;
    }
  });
}

// An error's `code` is defined on it, as an object literal's property is:
// what the host put on Object.prototype (a setter that throws, or one that
// keeps what it is given) neither runs nor hides the code, and the promise
// settles.
test('a host\'s setter for code on Object.prototype neither runs nor hides an error\'s code', async () => {
  const c = scratch();
  for (const setter of ['throws', 'keeps']) {
    const { result } = await host(c, `
      const calls = [];
      Object.defineProperty(Object.prototype, 'code', { __proto__: null, configurable: true,
        set(v) { calls.push(v); ${setter === 'throws' ? "throw new Error('setter');" : ''} } });
      const outcome = await nightlatch.version().then(() => 'resolved', (error) =>
        ({ own: Object.hasOwn(error, 'code'), code: error.code, message: error.message }));
      return { calls, outcome };`, { node: hosts.unsigned });
    assert.deepEqual(result, { calls: [], outcome: { own: true, ...XPC('connectionFailed("The connection to service ' +
      'named com.velmora.lidhelper was invalidated: failed at lookup: No such file or directory (os error 2).")') } },
    setter);
  }
});

// The Worker's call is answered only after the Worker has been ended (the
// reply it waited for comes ahead of the main thread's next one): settling
// what the Worker left must leave node and the main thread's calls working.
test('a reply for a Worker that has ended settles nothing; the main thread\'s calls go on', async () => {
  const c = scratch();
  const go = path.join(c.folder, 'go');
  const fixture = await fixtureDaemon(c.socket, { 'versionWithReply:': ['2.0.0'] }, { lateFirst: ['late'] });
  try {
    const run = host(c, `
      const fs = await import('node:fs');
      const { Worker } = await import('node:worker_threads');
      const worker = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        require(workerData).version().then(() => {}, () => {});
        parentPort.postMessage('asked');\`, { eval: true, workerData: process.argv[2] });
      await new Promise((resolve) => worker.once('message', resolve));
      while (!fs.existsSync(${JSON.stringify(go)})) await helpers.sleep(10);
      const code = await worker.terminate();
      return { code, next: await helpers.settle(nightlatch.version()), again: await helpers.settle(nightlatch.version()) };`,
    { node: hosts.unsigned });
    await waitFor(() => fixture.received() === 1, 'the Worker\'s call at the daemon');
    fs.writeFileSync(go, '');
    const { result } = await run;
    assert.deepEqual(result, { code: 1, next: { value: '2.0.0' }, again: { value: '2.0.0' } });
  } finally {
    await fixture.close();
  }
});

// Workers that call version() over and over, each terminated at a random
// point of its calls (a promise refused as the Worker ends, a throw refused
// with it): node lives, no Worker's thread stays, and the main thread's
// calls are answered.
test('Workers terminated in the middle of their calls leave node and the main thread\'s calls working', async () => {
  const c = scratch();
  const fixture = await fixtureDaemon(c.socket, { 'versionWithReply:': ['3.0.0'] });
  try {
    const support = new URL('../../common/testing/node/support.mjs', import.meta.url).href;
    const { result } = await host(c, `
      const { terminateWhileCalling, threadCount, waitFor } = await import(${JSON.stringify(support)});
      const first = await helpers.settle(nightlatch.version());
      const threads = threadCount();
      const calling = await terminateWhileCalling({ addon: process.argv[2], call: '(n) => n.version()', rounds: 60 });
      await waitFor(() => threadCount() <= threads, 'the threads of the Workers to end');
      return { first, calling: calling >= 40, next: await helpers.settle(nightlatch.version()) };`,
    // Node's engine leaves some heap bookkeeping of Workers terminated in the
    // middle of an allocation to the leak checker, in frames of its own.
    { node: hosts.unsigned, env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` } });
    assert.deepEqual(result, { first: { value: '3.0.0' }, calling: true, next: { value: '3.0.0' } });
  } finally {
    await fixture.close();
  }
});

// The host's global Promise is the host's: a constructor that keeps the
// executor it is given (to call it after the call has settled) is never
// called, and the call still answers with a promise of node's own.
test('a host that replaced Promise still gets node\'s promise, and its constructor is never called', async () => {
  const c = scratch();
  const fixture = await fixtureDaemon(c.socket, { 'versionWithReply:': ['4.0.0'] });
  try {
    const { result } = await host(c, `
      const Original = Promise;
      const kept = [];
      globalThis.Promise = function (executor) { kept.push(executor); executor(() => {}, () => {}); };
      let answer;
      try {
        answer = nightlatch.version();
      } finally {
        globalThis.Promise = Original;
      }
      const native = answer instanceof Original;
      const settled = await helpers.settle(Original.resolve(answer));
      for (const executor of kept) executor(() => {}, () => {});
      return { native, kept: kept.length, settled };`,
    { node: hosts.unsigned });
    assert.deepEqual(result, { native: true, kept: 0, settled: { value: '4.0.0' } });
  } finally {
    await fixture.close();
  }
});

test('after the daemon restarts, the next call reconnects', async () => {
  const c = scratch();
  const restartFile = path.join(c.folder, 'restart');
  let fixture = await fixtureDaemon(c.socket, { 'versionWithReply:': ['first'] });
  const run = host(c, `
    const fs = await import('node:fs');
    const before = await nightlatch.version();
    fs.writeFileSync(${JSON.stringify(restartFile)}, '');
    while (fs.existsSync(${JSON.stringify(restartFile)})) await helpers.sleep(10);
    await helpers.sleep(100);
    return [before, await nightlatch.version()];`, { node: hosts.unsigned }).catch((error) => error);
  await waitFor(() => fs.existsSync(restartFile), 'the first answer');
  await fixture.close();
  fixture = await fixtureDaemon(c.socket, { 'versionWithReply:': ['second'] });
  fs.rmSync(restartFile);
  try {
    const outcome = await run;
    assert.ok(!(outcome instanceof Error), String(outcome));
    assert.deepEqual(outcome.result, ['first', 'second']);
  } finally {
    await fixture.close();
  }
});

test('daemonStatus maps the registry; registration needs the property list in the main bundle', async () => {
  const c = scratch();
  const { result } = await host(c, `
    const fs = await import('node:fs');
    const statuses = [nightlatch.daemonStatus()];
    for (const status of [0, 1, 2, 3, 7]) {
      fs.writeFileSync(${JSON.stringify(c.registry)},
        JSON.stringify({ daemons: { 'com.velmora.lidhelper.plist': { status } } }));
      statuses.push(nightlatch.daemonStatus());
    }
    fs.rmSync(${JSON.stringify(c.registry)});
    const registered = nightlatch.registerDaemon();
    statuses.push(nightlatch.daemonStatus());
    const unregistered = nightlatch.unregisterDaemon();
    statuses.push(nightlatch.daemonStatus());
    let again;
    try { nightlatch.unregisterDaemon(); } catch (error) { again = error.code; }
    return { statuses, registered, unregistered, again };`);
  assert.deepEqual(result, {
    statuses: ['notRegistered', 'notRegistered', 'enabled', 'requiresApproval', 'notFound', 'unknown', 'enabled',
      'notRegistered'],
    registered: true, unregistered: true, again: 'ESTAYAWAKE_UNREGISTER_FAILED' });

  // Outside an application, or with the property list gone, registering throws.
  const plist = path.join(app, 'Contents/Library/LaunchDaemons/com.velmora.lidhelper.plist');
  const attempt = `try { return nightlatch.registerDaemon(); } catch (error) { return [error.code, error.message]; }`;
  const outside = await host(c, attempt, { node: hosts.unsigned });
  fs.renameSync(plist, `${plist}.away`);
  try {
    const missing = await host(c, attempt);
    for (const { result: r } of [outside, missing])
      assert.deepEqual(r, ['ESTAYAWAKE_REGISTER_FAILED', 'Unable to read plist: com.velmora.lidhelper.plist']);
  } finally {
    fs.renameSync(`${plist}.away`, plist);
  }
});

// Another user that opens every file of the registry's folder it can and
// holds an exclusive lock on each: flock needs no more than a read-only
// descriptor, so a lock file it can open would stall every registration.
test('another user holding a lock on every registry file it can open delays no registration',
  { skip: process.getuid() === 0 ? undefined : 'needs root to become another user' }, async () => {
    const c = scratch();
    // Where the host's registry lies others may enter, as under /var/lib.
    fs.chmodSync(dir, 0o755);
    fs.chmodSync(c.folder, 0o755);
    const attempt = `return [nightlatch.registerDaemon(), nightlatch.unregisterDaemon(), nightlatch.registerDaemon()];`;
    assert.deepEqual((await host(c, attempt)).result, [true, true, true]);
    const holder = spawn('/usr/bin/python3', ['-c', `
import fcntl, os, sys
held = []
for root, folders, files in os.walk(sys.argv[1]):
    for name in files:
        try:
            fd = os.open(os.path.join(root, name), os.O_RDONLY | os.O_NONBLOCK)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(name)
        except OSError:
            pass
print("held " + " ".join(sorted(held)), flush=True)
sys.stdin.read()
`, c.folder], { uid: 65534, gid: 65534, stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    onLines(holder.stdout, (line) => lines.push(line));
    const exited = new Promise((resolve) => holder.on('exit', resolve));
    try {
      const held = await waitFor(() => lines.find((line) => line.startsWith('held')), 'the other user\'s locks');
      assert.ok(held.includes('registry.json'), held);
      // Hung, the host would never print; answered, every call is done.
      const again = await host(c, `return [nightlatch.unregisterDaemon(), nightlatch.registerDaemon(),
        nightlatch.daemonStatus()];`);
      assert.deepEqual(again.result, [true, true, 'enabled']);
    } finally {
      holder.stdin.end();
      await exited;
    }
  });

test('isSleepDisabled reads the root domain: true, false, or null', async () => {
  const c = scratch();
  const { result } = await host(c, `
    const fs = await import('node:fs');
    const seen = [nightlatch.isSleepDisabled()];
    for (const text of ['{"SleepDisabled":true}', '{"SleepDisabled":false}', '{"SleepDisabled":"yes"}', 'junk']) {
      fs.writeFileSync(${JSON.stringify(c.state)}, text);
      seen.push(nightlatch.isSleepDisabled());
    }
    return seen;`, { node: hosts.unsigned });
  assert.deepEqual(result, [null, true, false, null, null]);
});

test('requestNotificationAuthorization: granted, denied, not allowed, another error', async () => {
  const c = scratch();
  const { result } = await host(c, `
    const seen = [];
    for (const outcome of ['granted', 'denied', 'notAllowed', 'error']) {
      process.env.TAMSEL_TEST_NOTIFICATION_OUTCOME = outcome;
      seen.push(await helpers.settle(nightlatch.requestNotificationAuthorization()));
    }
    return seen;`, { node: hosts.unsigned });
  assert.deepEqual(result, [{ value: true }, { value: false }, { value: false },
    { code: 'ENOTIFICATION_AUTHORIZATION_FAILED',
      message: 'The operation couldn\u2019t be completed. (UNErrorDomain error 10.)' }]);
});
