// The daemon's test build through its socket, as a local attacker and an
// unlucky operator would meet it: a user's own user and pid namespaces
// naming a signed child as the sender of an unsigned process's request, and
// a team client's connections (as many as one user may hold) closing while
// the daemon is at its descriptor limit, and one user holding no more than
// that while another is served. Its tool's runs and its log are read back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { onLines, signForTeam, waitFor, processEnded, openFuseDevice, fuseMountOf }
  from '../../common/testing/node/support.mjs';

const testBuild = process.env.TAMSEL_TEST_BUILD === '1';
const TEAM = 'ABCDE12345';
const PREFIX = '[zed.uriduzozovoze.reradodud:daemon]';
// nobody: a local user without any privilege.
const AS_USER = ['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--'];

let dir;
let daemonBinary;
let client;
let forged;

function copyExecutable(from, name) {
  const to = path.join(dir, name);
  fs.copyFileSync(from, to);
  fs.chmodSync(to, 0o755);
  return to;
}

// The environment of what runs as that user: the sanitizer runtime node's
// tests preload stays out of programs that are not ours, and the leak
// checker of ours, which cannot stop their threads inside a namespace of
// their own, is off there.
function userEnv() {
  const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` };
  delete env.LD_PRELOAD;
  return env;
}

// Why the namespace cases cannot run here, or nothing when they can.
function namespacesMissing() {
  if (!testBuild) return 'needs a test build (the test signing anchor)';
  if (process.getuid() !== 0) return 'needs root to start the daemon and to become another user';
  const probe = spawnSync(AS_USER[0], [...AS_USER.slice(1), 'unshare', '--user', '--pid', '--fork', '--map-root-user',
    'true'], { env: userEnv(), encoding: 'utf8' });
  if (probe.status !== 0) return `this kernel gives an unprivileged user no namespaces: ${probe.stderr}`;
  return undefined;
}

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lidhelper-'));
  // The unprivileged user runs the signed client from here and reaches the socket.
  fs.chmodSync(dir, 0o755);
  daemonBinary = copyExecutable(process.env.LIDHELPER_DAEMON, 'TamselLidHelper');
  client = copyExecutable(process.env.LIDHELPER_CLIENT, 'lidhelper-client');
  forged = copyExecutable(process.env.LIDHELPER_FORGED_SENDER, 'lidhelper-forged-sender');
  if (!testBuild) return;
  signForTeam(dir, daemonBinary, 'com.velmora.lidhelper', TEAM);
  signForTeam(dir, client, 'com.velmora.lidhelper-client', TEAM);
});

// A tool the last daemon started may still be writing its runs there: the
// daemon's SIGKILL does not reach it, so the removal tries again.
after(() => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10 }));

let counter = 0;
function scratch() {
  const folder = path.join(dir, `case-${++counter}`);
  fs.mkdirSync(folder, { mode: 0o755 });
  fs.chmodSync(folder, 0o755);
  const state = path.join(folder, 'power.json');
  return {
    folder,
    socket: path.join(folder, 'lidhelper.sock'),
    state,
    runs() {
      const file = `${state}.runs`;
      return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean) : [];
    },
  };
}

// `launcher`: a program that runs the daemon (as on an older kernel).
// `startWithin`: how long its start is waited for (milliseconds).
async function startDaemon(c, moreEnv = {}, launcher = [], startWithin = 30000) {
  const daemon = spawn(launcher[0] ?? daemonBinary, [...launcher.slice(1), ...(launcher.length ? [daemonBinary] : [])], {
    env: { ...process.env, TAMSEL_TEST_LIDHELPER_SOCKET: c.socket, TAMSEL_TEST_PMSET_TOOL: process.env.PMSET_TOOL,
      TAMSEL_TEST_POWER_STATE: c.state, ...moreEnv },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  onLines(daemon.stderr, (line) => log.push(line));
  let status;
  const exited = new Promise((resolve) => daemon.on('exit', (code, signal) => {
    status = code ?? signal;
    resolve();
  }));
  try {
    await waitFor(() => fs.existsSync(c.socket), 'the daemon socket', startWithin);
    await waitFor(() => log.includes(`${PREFIX} default: startup: pmset reset to default (sleep enabled)`), 'the start',
      startWithin);
  } catch (error) {
    daemon.kill('SIGKILL');
    await exited;
    throw error;
  }
  return {
    pid: daemon.pid,
    log,
    running: () => status === undefined,
    // Ended and reaped: its 'exit' comes only once every thread of it is gone.
    kill: () => daemon.kill('SIGKILL'),
    exited,
    stop: async () => {
      daemon.kill('SIGKILL');
      await exited;
    },
  };
}

// A program run to its end, its output lines and status. `hangAfter`
// (milliseconds) only ends a hang: the program is killed then, and what it
// printed so far is what it answered.
function run(argv, { env = process.env, input, hangAfter } = {}) {
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const hang = hangAfter === undefined ? undefined : setTimeout(() => {
      err += `\n(killed: still running after ${hangAfter} ms)`;
      child.kill('SIGKILL');
    }, hangAfter);
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('close', (status) => {
      clearTimeout(hang);
      resolve({ status, out, err });
    });
    child.stdin.end(input);
  });
}

test('an unsigned process naming its signed child as the sender from a namespace of its own is never served',
  { skip: namespacesMissing() }, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    try {
      // The signed program the child becomes only waits for its input to end.
      const becomes = [client, path.join(c.folder, 'elsewhere.sock'), 'wait'];
      const env = userEnv();
      for (let i = 0; i < 50; i++) {
        const ran = await run([...AS_USER, 'unshare', '--user', '--pid', '--fork', '--map-root-user', forged, c.socket,
          ...becomes], { env });
        assert.match(ran.out, /^pid \d+\nrefused\n$/, `try ${i}: ${ran.out} ${ran.err}`);
      }
      const refusals = daemon.log.filter((line) => line.startsWith(`${PREFIX} error: refused connection from pid `));
      assert.equal(refusals.length, 50);
      for (const line of refusals) assert.match(line, /: it runs in another pid namespace than the daemon's$/);

      // In a user namespace of its own alone, the signed client itself is refused too.
      const alone = await run([...AS_USER, 'unshare', '--user', '--map-root-user', client, c.socket, 'version'], { env });
      assert.match(alone.out, /^version failed The connection to service named com\.velmora\.lidhelper was interrupted/);
      await waitFor(() => daemon.log.some((line) => line.endsWith(": it runs in another user namespace than the daemon's")),
        'the user namespace refused');

      // The same user's team client in the daemon's own namespaces is served.
      const team = await run([...AS_USER, client, c.socket, 'version', 'disable', 'restore'], { env });
      assert.equal(team.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', team.err);
      assert.deepEqual(c.runs(), ['-b disablesleep 0', '-b disablesleep 1', '-b disablesleep 0']);
    } finally {
      await daemon.stop();
    }
  });

test('a user\'s 32 connections closing while the daemon is at its descriptor limit, twenty times; then it serves',
  { skip: testBuild ? undefined : 'needs a test build (the test signing anchor)' }, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    const limit = (soft) => execFileSync('prlimit', ['--pid', String(daemon.pid), `--nofile=${soft}:`]);
    const saved = execFileSync('prlimit', ['--pid', String(daemon.pid), '--nofile', '--raw', '--noheadings',
      '--output=SOFT'], { encoding: 'utf8' }).trim();
    const descriptors = () => fs.readdirSync(`/proc/${daemon.pid}/fd`).length;
    let holder;
    try {
      const base = descriptors();
      // One connection ends before the limit falls. The sanitizer build's
      // check of a virtual call needs two descriptors of its own (a pipe, to
      // probe memory) the first time it meets a type, and at the limit it
      // would report a sound object as having no type; once each type of a
      // connection's end has been met, what the rounds show is the daemon's.
      const warm = await run([client, c.socket, 'version']);
      assert.equal(warm.out, 'version ok 1.0.0\n', warm.err);
      // Every connection of the user seen to its end: all 32 are the round's to hold.
      await waitFor(() => descriptors() <= base, 'the warm connection\'s end seen');
      for (let round = 0; round < 20; round++) {
        // Its own connection and 31 more: all one user may hold.
        holder = spawn(client, [c.socket, 'hold:31', 'line', 'drop', 'line'], { stdio: ['pipe', 'pipe', 'inherit'] });
        const lines = [];
        onLines(holder.stdout, (line) => lines.push(line));
        const exited = new Promise((resolve) => holder.on('exit', resolve));
        await waitFor(() => lines.length > 0, `round ${round}: the connections held`, 120000);
        assert.equal(lines[0], 'held 31', `round ${round}`);
        // Below what it holds (its standard streams fit): nothing new can be opened.
        assert.ok(descriptors() > 64);
        limit(3);
        holder.stdin.write('\n');
        await waitFor(() => lines.length > 1, `round ${round}: the connections dropped`);
        holder.stdin.end();
        await exited;
        holder = undefined;
        // Each end is the daemon's to see: its restore-free "client gone" work runs at the limit.
        await waitFor(() => descriptors() <= base, `round ${round}: the ends seen`);
        assert.ok(daemon.running(), `round ${round}: the daemon ended: ${daemon.log.slice(-5).join('\n')}`);
        limit(saved);
      }
      const team = await run([client, c.socket, 'version', 'disable', 'restore']);
      assert.equal(team.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', team.err);
      assert.ok(daemon.running());
      assert.ok(!daemon.log.some((line) => /runtime error|Sanitizer/.test(line)), daemon.log.join('\n'));
    } finally {
      holder?.kill('SIGKILL');
      await daemon.stop();
    }
  });

// Why the second-user cases cannot run here, or nothing when they can.
function usersMissing() {
  if (!testBuild) return 'needs a test build (the test signing anchor)';
  if (process.getuid() !== 0) return 'needs root to start the daemon and to become another user';
  return undefined;
}

test('a user connecting in a loop past its bound adds one log line an interval, not one a try',
  { skip: usersMissing() }, async () => {
    const c = scratch();
    // An interval of an hour, so that however slow a loaded machine makes the
    // loop, it falls within one (the test build logs every refusal unless asked).
    const daemon = await startDaemon(c, { TAMSEL_TEST_REFUSAL_LOG_INTERVAL: '3600' });
    const env = userEnv();
    const held = [];
    try {
      const warm = await run([client, c.socket, 'version']);
      assert.equal(warm.out, 'version ok 1.0.0\n', warm.err);
      // The user's 32, held by two of its processes (each holds one more
      // than it is told: the connection it calls on).
      for (const count of [20, 10]) {
        const holder = spawn(AS_USER[0], [...AS_USER.slice(1), client, c.socket, `hold:${count}`, 'line'],
          { env, stdio: ['pipe', 'pipe', 'inherit'] });
        const lines = [];
        onLines(holder.stdout, (line) => lines.push(line));
        held.push({ holder, lines, exited: new Promise((resolve) => holder.on('exit', resolve)) });
        await waitFor(() => lines.length > 0, `nobody's hold:${count}`, 120000);
        assert.equal(lines[0], `held ${count}`);
      }
      const full = (line) => line.endsWith(': its user already holds 32 connections');
      // Each try answered (refused) before the next: a bounded loop of connect and close.
      for (let i = 0; i < 100; i++) {
        const more = await run([...AS_USER, client, c.socket, 'version'], { env, hangAfter: 120000 });
        assert.match(more.out, /^version failed .*was interrupted/, `try ${i}: ${more.err}`);
        if (i === 0) await waitFor(() => daemon.log.some(full), 'the first refusal in the log');
      }
      // Still served: root, another user.
      const other = await run([client, c.socket, 'version'], { hangAfter: 120000 });
      assert.equal(other.out, 'version ok 1.0.0\n', other.err);
      const refusals = daemon.log.filter((line) => line.includes('refused connection'));
      assert.equal(refusals.length, 1, refusals.slice(0, 5).join('\n'));
      assert.ok(full(refusals[0]));
      assert.ok(daemon.running());
    } finally {
      for (const h of held) {
        h.holder.stdin.end();
        await h.exited;
      }
      await daemon.stop();
    }
  });

// Whether nobody may make a user and mount namespace here, with /dev/fuse.
function fuseMissing() {
  if (!fs.existsSync('/dev/fuse')) return 'needs /dev/fuse';
  if (spawnSync('unshare', ['-Urm', 'true'], { uid: 65534, gid: 65534 }).status !== 0) return 'needs user namespaces';
  return usersMissing();
}

test('a peer passing a file of its own FUSE mount, whose close never returns, holds no reader; root is served',
  { skip: fuseMissing() }, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    // A node of the FUSE device that nobody may open, as where /dev/fuse is open to all.
    const device = path.join(c.folder, 'fuse');
    const { rdev } = fs.statSync('/dev/fuse');
    execFileSync('mknod', ['-m', '0666', device, 'c', String(Math.floor(rdev / 256)), String(rdev % 256)]);
    const mountPoint = path.join(c.folder, 'mnt');
    fs.mkdirSync(mountPoint);
    fs.chmodSync(mountPoint, 0o777);
    const attacker = spawn('unshare', ['-Urm', '/usr/bin/python3',
      path.join(import.meta.dirname, '../../common/testing/node/fuse_attacker.py'), device, mountPoint, c.socket],
    { uid: 65534, gid: 65534, env: userEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    onLines(attacker.stdout, (line) => lines.push(line));
    let server;
    try {
      const sent = await waitFor(() => lines.find((line) => /^(un)?sent /.test(line)), 'the attacker to pass its file');
      server = Number(sent.split(' ')[1]);
      // Its server still silent: root is served, and the daemon closed no such file.
      const root = await run([client, c.socket, 'version'], { hangAfter: 120000 });
      assert.equal(root.out, 'version ok 1.0.0\n', root.err);
      await waitFor(() => daemon.log.some((line) => line.includes(`refused connection from pid ${attacker.pid}`)),
        'the attacker refused');
      assert.ok(!lines.includes('flush'), lines.join('\n'));
      assert.ok(daemon.running());
    } finally {
      // The attacker first, whose own close its server answers, then the server.
      attacker.kill('SIGKILL');
      await waitFor(() => processEnded(attacker.pid), 'the attacker to end');
      if (server) {
        process.kill(server, 'SIGKILL');
        await waitFor(() => processEnded(server), 'the server to end');
      }
      await daemon.stop();
    }
  });

const attackerScript = path.join(import.meta.dirname, '../../common/testing/node/lingering_attacker.py');

for (const [how, options] of [['with a byte', []], ['on a byte out of band', ['--out-of-band']]]) {
  test(`on a kernel whose sockets cannot refuse descriptors, a user passing lingering sockets ${how} leaves root served`,
  { skip: usersMissing() }, async () => {
    const c = scratch();
    // Every setsockopt of SO_PASSRIGHTS fails in the daemon, as before Linux 6.16.
    const daemon = await startDaemon(c, {}, [process.env.LIDHELPER_WITHOUT_PASSRIGHTS]);
    const connections = 40;
    // One at a time, each ended by the daemon before the next: every one is checked.
    const attacker = spawn('/usr/bin/python3', [attackerScript, 'linger', c.socket, String(connections), '--paced', ...options],
      { uid: 65534, gid: 65534, env: userEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    onLines(attacker.stdout, (line) => lines.push(line));
    const exited = new Promise((resolve) => attacker.on('exit', resolve));
    try {
      // Each connection carries a socket lingering 600 s whose far end the
      // attacker holds unread: refused at accept (past its user's bounds) or
      // after its check, and closed, it would hold the closing thread.
      await waitFor(() => lines.length === connections, 'the attacker\'s sockets passed', 120000);
      // Each of the first 32 carries one, checked and refused; their closes
      // hang and hold the user's 32 connections, so the next are refused at
      // accept, most before they could pass (EPIPE).
      const passed = lines.filter((line) => line.startsWith('sent ')).length;
      assert.ok(passed >= 32, lines.join('\n'));
      const refused = () => daemon.log.filter((line) => line.includes(`refused connection from pid ${attacker.pid}:`));
      await waitFor(() => refused().length === connections, 'every connection of the attacker refused', 120000);
      // The attacker still holds the far ends: root is accepted, checked and answered.
      const root = await run([client, c.socket, 'version', 'disable', 'restore'], { hangAfter: 120000 });
      assert.equal(root.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', root.err);
      assert.equal(attacker.exitCode, null);
      assert.ok(daemon.running());
    } finally {
      // Its far ends go with it, and the closes still waiting on them end.
      attacker.kill('SIGKILL');
      await exited;
      await daemon.stop();
    }
  });
}

test('two users whose programs hang every open by others hold no check of root; theirs end at the bound',
  { skip: fuseMissing() }, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    const device = openFuseDevice(c.folder);
    const users = [];
    try {
      for (const uid of [65534, 65533]) {
        const folder = path.join(c.folder, `user-${uid}`);
        fs.mkdirSync(folder, { mode: 0o777 });
        fs.chmodSync(folder, 0o777);
        // Its program on a FUSE mount of its own, under an overlay the kernel
        // reads through with that user's rights, for root too.
        const attacker = spawn('unshare', ['-Urm', '/usr/bin/python3', attackerScript, 'overlay', device, folder, client],
          { uid, gid: uid, env: userEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
        const lines = [];
        onLines(attacker.stdout, (line) => lines.push(line));
        const user = { uid, attacker, lines, peers: [], exited: new Promise((resolve) => attacker.on('exit', resolve)) };
        users.push(user);
        const ready = await waitFor(() => lines.find((line) => line.startsWith('ready ')), `user ${uid}'s mount`);
        user.server = Number(ready.split(' ')[1]);
        // Run from the daemon's own namespaces, by its path there.
        const program = `/proc/${attacker.pid}/root${folder}/overlay/program`;
        for (let i = 0; i < 2; i++) {
          const peer = spawn(program, [c.socket, 'version'], { uid, gid: uid, env: userEnv(), stdio: ['ignore', 'pipe', 'inherit'] });
          user.peers.push({ peer, exited: new Promise((resolve) => peer.on('exit', resolve)) });
        }
      }
      // Each check has opened its peer's program and waits on that user's server.
      for (const user of users) {
        await waitFor(() => user.lines.filter((line) => line.startsWith('held ')).length >= 2, `user ${user.uid}'s opens held`);
      }
      const root = await run([client, c.socket, 'version'], { hangAfter: 120000 });
      assert.equal(root.out, 'version ok 1.0.0\n', root.err);
      // The servers still silent, each held check is given up at its bound and its peer refused.
      for (const user of users) {
        for (const { peer } of user.peers) {
          await waitFor(() => daemon.log.some((line) =>
            line.endsWith(`refused connection from pid ${peer.pid}: its check took more than 10 seconds`)),
          `pid ${peer.pid} refused at the bound`, 120000);
        }
        assert.equal(user.attacker.exitCode, null);
      }
      // Written off, those checks leave the next ones of other users their turn.
      const again = await run([client, c.socket, 'version'], { hangAfter: 120000 });
      assert.equal(again.out, 'version ok 1.0.0\n', again.err);
      assert.ok(daemon.running());
    } finally {
      for (const user of users) {
        for (const { peer, exited } of user.peers) {
          peer.kill('SIGKILL');
          await exited;
        }
        user.attacker.kill('SIGKILL');
        await user.exited;
        // The server's end aborts its mount and frees the daemon's opens.
        if (user.server) {
          process.kill(user.server, 'SIGKILL');
          await waitFor(() => processEnded(user.server), 'the server to end');
        }
      }
      await daemon.stop();
    }
  });

// A user's program under an overlay over its own FUSE mount, whose server
// answers the daemon as `modes` say: '--silent-close', an open but no stat
// and never a close (every close of it holds its thread for as long as the
// server stays silent); '--release-on-stdin', no open until `release()`;
// '--silent', no open, stat, read or close of another user's; '--silent-to',
// PID, none of these of that process's alone. A peer's output lines are its
// `lines`.
async function overlayUser(c, device, uid, ...modes) {
  const folder = path.join(c.folder, `user-${uid}`);
  fs.mkdirSync(folder, { mode: 0o777 });
  fs.chmodSync(folder, 0o777);
  const attacker = spawn('unshare', ['-Urm', '/usr/bin/python3', attackerScript, 'overlay', device, folder, client,
    ...modes], { uid, gid: uid, env: userEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  onLines(attacker.stdout, (line) => lines.push(line));
  const exited = new Promise((resolve) => attacker.on('exit', resolve));
  const ready = await waitFor(() => lines.find((line) => line.startsWith('ready ')), `user ${uid}'s mount`);
  const peers = [];
  return {
    lines,
    server: Number(ready.split(' ')[1]),
    // Run from the daemon's own namespaces, by its path there.
    program: `/proc/${attacker.pid}/root${folder}/overlay/program`,
    peers,
    spawnPeer(args) {
      const peer = spawn(this.program, [c.socket, ...args], { uid, gid: uid, env: userEnv(),
        stdio: ['ignore', 'pipe', 'inherit'] });
      peer.lines = [];
      onLines(peer.stdout, (line) => peer.lines.push(line));
      peers.push({ peer, exited: new Promise((resolve) => peer.on('exit', resolve)) });
      return peer;
    },
    release() {
      attacker.stdin.write('release\n');
    },
    async end() {
      for (const { peer, exited: gone } of peers) {
        peer.kill('SIGKILL');
        await gone;
      }
      attacker.kill('SIGKILL');
      await exited;
      // The server's end aborts its mount and frees whatever waits on it.
      process.kill(this.server, 'SIGKILL');
      await waitFor(() => processEnded(this.server), 'the server to end');
    },
  };
}

test('peers whose programs cannot be stat\'d and whose closes never return hold no shared worker; root is served',
  { skip: fuseMissing() }, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    const device = openFuseDevice(c.folder);
    let user;
    try {
      user = await overlayUser(c, device, 65534, '--silent-close');
      // More than the daemon's shared workers, each failing its check.
      const peers = Array.from({ length: 12 }, () => user.spawnPeer(['version']));
      await waitFor(() => user.lines.filter((line) => line.startsWith('flush ')).length >= 2, 'closes held');
      const root = await run([client, c.socket, 'version', 'disable', 'restore'], { hangAfter: 120000 });
      assert.equal(root.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', root.err);
      // The user's two held checks are given up at their bound (their
      // threads, stuck in the close, still count against that user alone).
      const atBound = () => peers.filter((peer) => daemon.log.some((line) =>
        line.endsWith(`refused connection from pid ${peer.pid}: its check took more than 10 seconds`))).length;
      await waitFor(() => atBound() >= 2, 'the user\'s held checks refused at the bound', 120000);
      const again = await run([client, c.socket, 'version'], { hangAfter: 120000 });
      assert.equal(again.out, 'version ok 1.0.0\n', again.err);
      assert.ok(daemon.running());
    } finally {
      await user?.end();
      await daemon.stop();
    }
  });

// The daemon never opens, stats, reads or closes a peer's program itself:
// its examiners do. A server that never answers the daemon's examiners
// holds them (and the user's checks, refused at their bound), never root's
// check nor the daemon's end; one that answers the examiners and never the
// daemon itself sees nothing of it, while its user's peers are examined to
// the end (and refused: the overlay is a mount of the user's own namespace).
// Before, the daemon's own checking thread waited on the server in the
// kernel, where even a SIGKILL leaves it: the daemon ended only with the
// server.
for (const { server, silence, answered } of [
  { server: 'never answers another user', silence: () => ['--silent'], answered: false },
  { server: 'answers every process but the daemon', silence: (daemon) => ['--silent-to', String(daemon.pid)],
    answered: true },
]) {
  test(`a program on a FUSE mount whose server ${server} leaves root served and the daemon ending at SIGKILL`,
    { skip: fuseMissing() }, async () => {
      const c = scratch();
      const daemon = await startDaemon(c);
      const device = openFuseDevice(c.folder);
      let user;
      try {
        user = await overlayUser(c, device, 65534, ...silence(daemon));
        // More than the user's two checks at a time: the rest wait behind them.
        const peers = Array.from({ length: 4 }, () => user.spawnPeer(['version', 'disable', 'restore']));
        if (answered) {
          for (const peer of peers) {
            await waitFor(() => daemon.log.some((line) => line.endsWith(`refused connection from pid ${peer.pid}: ` +
              'its executable lies on a mount outside the daemon\'s mount namespace')), `peer ${peer.pid} examined`,
            120000);
          }
        } else {
          await waitFor(() => user.lines.filter((line) => line.startsWith('held ')).length >= 2,
            'the examiners\' opens held');
        }
        const root = await run([client, c.socket, 'version'], { hangAfter: 120000 });
        assert.equal(root.out, 'version ok 1.0.0\n', root.err);
        if (answered) {
          // Not one request of the daemon's own reached the server.
          assert.deepEqual(user.lines.filter((line) => /^(held|ignored) /.test(line)), []);
        }
        assert.ok(daemon.running());
        daemon.kill();
        // Its server still silent: the daemon ends all the same.
        await waitFor(() => !daemon.running(), 'the daemon to end at SIGKILL', 120000);
      } finally {
        await user?.end();
        await daemon.stop();
      }
    });
}

// A signed program a user runs from a mount whose bytes this namespace
// cannot vouch for is refused before its examiner reads a byte: a FUSE
// server can tell readers apart by pid (with direct I/O they share no page
// cache) and serve the examiner the signed build while the user runs
// another of the same size and identity; a mount of a namespace of the
// user's own is its to change under any reader. The same user's signed
// program from the daemon's own mounts, and root's, are served meanwhile.
// Before, both were served: the examiner passed whatever bytes it was shown.

// A FUSE mount of the user's in the daemon's namespace, as the setuid mount
// helper makes one, serving every reader the signed program.
function fuseMountOfUser(c, uid) {
  return fuseMountOf({ device: openFuseDevice(c.folder), folder: path.join(c.folder, `user-${uid}`), program: client,
    uid, env: userEnv() });
}

// A tmpfs of the user's own mount namespace holding a copy of the signed
// program, run from the daemon's namespaces by its path there.
async function ownNamespaceMountOf(c, uid) {
  const folder = path.join(c.folder, `user-${uid}`);
  fs.mkdirSync(folder, { mode: 0o777 });
  fs.chmodSync(folder, 0o777);
  const holder = spawn('unshare', ['-Urm', 'sh', '-c', 'mount -t tmpfs tmpfs "$1" && cp "$2" "$1/program" && ' +
    'echo ready && exec cat', 'sh', folder, client], { uid, gid: uid, env: userEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  onLines(holder.stdout, (line) => lines.push(line));
  const exited = new Promise((resolve) => holder.on('exit', resolve));
  await waitFor(() => lines.includes('ready'), `user ${uid}'s own mount`);
  return {
    program: `/proc/${holder.pid}/root${folder}/program`,
    async end() {
      holder.kill('SIGKILL');
      await exited;
    },
  };
}

for (const { where, mountOf, why } of [
  { where: 'its FUSE mount, serving every reader alike', mountOf: fuseMountOfUser,
    why: 'its executable lies on a FUSE file system' },
  { where: 'a mount of a mount namespace of its own', mountOf: ownNamespaceMountOf,
    why: 'its executable lies on a mount outside the daemon\'s mount namespace' },
]) {
  test(`a signed program a user runs from ${where} is refused; the same user's from the daemon's mounts and root's are served`,
    { skip: fuseMissing() }, async () => {
      const c = scratch();
      const daemon = await startDaemon(c);
      const env = userEnv();
      let mounted;
      try {
        mounted = await mountOf(c, 65534);
        const peer = await run([...AS_USER, mounted.program, c.socket, 'version'], { env, hangAfter: 120000 });
        assert.match(peer.out, /^version failed .*was interrupted/, peer.err);
        await waitFor(() => daemon.log.some((line) => /refused connection from pid \d+: /.test(line) &&
          line.endsWith(`: ${why}`)), 'the refusal in the log');
        const same = await run([...AS_USER, client, c.socket, 'version'], { env, hangAfter: 120000 });
        assert.equal(same.out, 'version ok 1.0.0\n', same.err);
        const root = await run([client, c.socket, 'version', 'disable', 'restore'], { hangAfter: 120000 });
        assert.equal(root.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', root.err);
        const refusals = daemon.log.filter((line) => line.includes('refused connection'));
        assert.equal(refusals.length, 1, refusals.join('\n'));
        assert.ok(daemon.running());
      } finally {
        await mounted?.end();
        await daemon.stop();
      }
    });
}

// A mount table grown past 16 MiB, as any user grows the daemon's through
// the set-user-id FUSE mount helper (up to a thousand mounts, each line as
// long as it likes): here, to spare the machine's own table, root's tmpfs
// mounts in a mount namespace of the daemon's own, stacked on one folder
// whose path and whose source are all escaped characters (four bytes each in
// the table), about 32 KiB a line. The daemon and every client run in that
// namespace. The team client, root's and nobody's, is served, whether the
// examiner asks the kernel about the program's one mount (statmount) or, as
// before Linux 6.8, reads the table to that mount's line. Before, the
// examiner read the whole table with a 16 MiB bound and refused every
// client for good ("larger than 16777216 bytes").
const grownTable = String.raw`
import ctypes, os, sys
folder, daemon = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
point = folder
for _ in range(15):
    point = os.path.join(point, ' ' * 250)
os.makedirs(point)
source = b'\\' * 4000
for _ in range(640):
    if libc.mount(source, point.encode(), b'tmpfs', 0, None) != 0:
        sys.exit('mount: ' + os.strerror(ctypes.get_errno()))
with open('/proc/self/mountinfo', 'rb') as table:
    size = len(table.read())
with open(os.path.join(folder, 'table-size'), 'w') as out:
    out.write(str(size))
os.execv(daemon, [daemon])
`;

for (const { reader, env: readerEnv } of [
  { reader: 'asking about the one mount', env: {} },
  { reader: 'reading the table line by line', env: { TAMSEL_TEST_NO_STATMOUNT: '1' } },
]) {
  test(`with the mount table past 16 MiB, root's and a user's team clients are served (${reader})`,
    { skip: usersMissing() }, async () => {
      const c = scratch();
      // Every process started there reads the grown table, some of them
      // more than once: a loaded machine makes the start slow, and the
      // checks too, whose bound only the test ends here.
      const daemon = await startDaemon(c, { ...readerEnv, TAMSEL_TEST_CHECK_BOUND: '3600' }, ['unshare', '--mount',
        '--propagation', 'private', '/usr/bin/python3', '-c', grownTable, c.folder], 600000);
      try {
        const size = Number(fs.readFileSync(path.join(c.folder, 'table-size'), 'utf8'));
        assert.ok(size > 16 * 1024 * 1024, `the table holds ${size} bytes`);
        const inside = ['nsenter', `--mount=/proc/${daemon.pid}/ns/mnt`, '--'];
        // Served or refused at the check: a call of the tool (bound by its
        // own 60 s, which that many table reads under load may pass) adds
        // nothing here.
        const root = await run([...inside, client, c.socket, 'version'], { hangAfter: 600000 });
        assert.equal(root.out, 'version ok 1.0.0\n', root.err);
        const user = await run([...inside, ...AS_USER, client, c.socket, 'version'], { env: userEnv(),
          hangAfter: 600000 });
        assert.equal(user.out, 'version ok 1.0.0\n', user.err);
        const refusals = daemon.log.filter((line) => line.includes('refused connection'));
        assert.deepEqual(refusals, []);
      } finally {
        await daemon.stop();
      }
    });
}

// The descriptors a process holds.
function descriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

test('four users whose checks each end just within the bound keep root\'s check from starting no longer than the next free place',
  { skip: fuseMissing() }, async () => {
    const c = scratch();
    // Checks end here when the test says, never at a bound however slow the
    // setup: else places written off at the bound would let root in anyway.
    const daemon = await startDaemon(c, { TAMSEL_TEST_CHECK_BOUND: '3600' });
    const device = openFuseDevice(c.folder);
    const users = [];
    let root;
    try {
      for (const uid of [65534, 65533, 65532, 65531]) {
        const user = await overlayUser(c, device, uid, '--release-on-stdin');
        users.push(user);
        for (let i = 0; i < 2; i++) user.spawnPeer(['version']);
        await waitFor(() => user.lines.filter((line) => line.startsWith('held ')).length === 2,
          `user ${uid}'s two checks held`);
      }
      // Every place is taken; three more of each user's wait behind them,
      // accepted (a descriptor each) before root connects.
      const before = descriptors(daemon.pid);
      for (const user of users) for (let i = 0; i < 3; i++) user.spawnPeer(['version']);
      await waitFor(() => descriptors(daemon.pid) >= before + 12, 'the waiting checks accepted');
      root = spawn(client, [c.socket, 'version'], { stdio: ['ignore', 'pipe', 'inherit'] });
      const answered = [];
      onLines(root.stdout, (line) => answered.push(line));
      const rootExited = new Promise((resolve) => root.on('exit', resolve));
      await waitFor(() => descriptors(daemon.pid) >= before + 13, 'root accepted');
      // One of the first user's checks ends: its place goes to root, whose
      // check has waited least long but who has none running (taken in
      // arrival order, it would go to the first user's next check, held
      // like the others, and root would wait for good).
      users[0].release();
      await waitFor(() => answered.length > 0, 'root served', 120000);
      assert.deepEqual(answered, ['version ok 1.0.0']);
      await rootExited;
    } finally {
      root?.kill('SIGKILL');
      for (const user of users) await user.end();
      await daemon.stop();
    }
  });

test('one user holds at most 32 connections; the next is refused at once and another user is still served',
  { skip: usersMissing() }, async () => {
    const c = scratch();
    const daemon = await startDaemon(c);
    const descriptors = () => fs.readdirSync(`/proc/${daemon.pid}/fd`).length;
    const held = [];
    try {
      const warm = await run([client, c.socket, 'version']);
      assert.equal(warm.out, 'version ok 1.0.0\n', warm.err);
      // Room for two users' 32 connections each, not for one user's hundred:
      // unbounded, the unprivileged user would take every descriptor left.
      execFileSync('prlimit', ['--pid', String(daemon.pid), `--nofile=${descriptors() + 200}:`]);
      const start = descriptors();
      const env = userEnv();
      // Several processes of the same user, one after another: the bound is the user's, not a process's.
      for (const count of [20, 80]) {
        const holder = spawn(AS_USER[0], [...AS_USER.slice(1), client, c.socket, `hold:${count}`, 'line', 'drop', 'line'],
          { env, stdio: ['pipe', 'pipe', 'inherit'] });
        const lines = [];
        onLines(holder.stdout, (line) => lines.push(line));
        held.push({ holder, lines, exited: new Promise((resolve) => holder.on('exit', resolve)) });
        await waitFor(() => lines.length > 0, `nobody's hold:${count}`, 120000);
      }
      // Root, another user, is served its full share meanwhile.
      const other = await run([client, c.socket, 'hold:31', 'version', 'disable', 'restore'], { hangAfter: 120000 });
      assert.equal(other.out, 'held 31\nversion ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', other.err);
      assert.equal(held[0].lines[0], 'held 20');
      // The thirty-third is closed at once, not left waiting for descriptors.
      assert.match(held[1].lines[0], /^hold failed The connection to service named com\.velmora\.lidhelper was interrupted/);
      await waitFor(() => daemon.log.some((line) => line.endsWith(': its user already holds 32 connections')),
        'the refusal in the log');
      // Another process of that user is refused too.
      const more = await run([...AS_USER, client, c.socket, 'version'], { env, hangAfter: 120000 });
      assert.match(more.out, /^version failed .*was interrupted/, more.err);
      // The user's connections given back as they end: it is served again.
      for (const h of held) h.holder.stdin.write('\n');
      for (const h of held) await waitFor(() => h.lines.length > 1, 'the connections dropped');
      // Far below what the user's 32 connections held (two descriptors each);
      // the watchdog and the tool's runs keep a few of their own.
      await waitFor(() => descriptors() < start + 16, 'the ends seen');
      const again = await run([...AS_USER, client, c.socket, 'version'], { env, hangAfter: 120000 });
      assert.equal(again.out, 'version ok 1.0.0\n', again.err);
      const refusals = daemon.log.filter((line) => line.endsWith(': its user already holds 32 connections'));
      assert.equal(refusals.length, 2, daemon.log.slice(-10).join('\n'));
      assert.ok(daemon.running());
      assert.ok(!daemon.log.some((line) => /runtime error|Sanitizer/.test(line)), daemon.log.join('\n'));
    } finally {
      for (const h of held) {
        h.holder.stdin.end();
        await h.exited;
      }
      await daemon.stop();
    }
  });

// The daemon's resident size in KiB.
function residentKiB(pid) {
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

test('twelve team clients that send calls and read nothing are dropped; another is served, the daemon stays small',
  { skip: testBuild ? undefined : 'needs a test build (the test signing anchor)' }, async () => {
    const c = scratch();
    // The address sanitizer keeps freed memory resident by design: in its
    // quarantine (256 MiB by default) and in the fake stacks it gives each
    // thread for finding uses of a returned frame (the dropped connections'
    // threads leave some 70 MiB of them mapped). Both are off for this run,
    // so that what grows is what the daemon holds.
    const daemon = await startDaemon(c, { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0:` +
      'thread_local_quarantine_size_kb=0:detect_stack_use_after_return=0' });
    const hostile = [];
    try {
      const warm = await run([client, c.socket, 'version']);
      assert.equal(warm.out, 'version ok 1.0.0\n', warm.err);
      const before = residentKiB(daemon.pid);
      for (let i = 0; i < 12; i++) {
        const child = spawn(client, [c.socket, 'unread:100000', 'wait'], { stdio: ['pipe', 'pipe', 'inherit'] });
        const lines = [];
        onLines(child.stdout, (line) => lines.push(line));
        hostile.push({ child, lines, exited: new Promise((resolve) => child.on('exit', resolve)) });
      }
      // While they send, and after: another team client is answered.
      const during = await run([client, c.socket, 'version']);
      assert.equal(during.out, 'version ok 1.0.0\n', during.err);
      for (const [i, h] of hostile.entries()) {
        await waitFor(() => h.lines.length > 0, `hostile client ${i}`, 120000);
        assert.match(h.lines[0], /^unread dropped after \d+$/, `hostile client ${i}`);
      }
      const after = residentKiB(daemon.pid);
      // About 8 MiB is the stacks of the connections' threads, kept by the C
      // library for the next ones (a second twelve add about 1 MiB more).
      assert.ok(after - before < 16 * 1024, `resident ${before} KiB before, ${after} KiB after`);
      const team = await run([client, c.socket, 'version', 'disable', 'restore']);
      assert.equal(team.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', team.err);
      const drops = daemon.log.filter((line) => line.endsWith(': it left more than 64 KiB of replies unread'));
      assert.equal(drops.length, 12, daemon.log.slice(-20).join('\n'));
      assert.ok(!daemon.log.some((line) => /runtime error|Sanitizer/.test(line)), daemon.log.join('\n'));
    } finally {
      for (const h of hostile) {
        h.child.stdin.end();
        await h.exited;
      }
      await daemon.stop();
    }
  });

test('twelve team clients calling as fast as they are answered; another team client is answered meanwhile',
  { skip: testBuild ? undefined : 'needs a test build (the test signing anchor)' }, async () => {
    // Version calls, answered at once: every connection's queue stays full
    // as long as its client keeps calling. Disable calls, each a run of the
    // tool: a worker that stayed with one connection until its queue was
    // empty would never come to the other client's call.
    for (const calls of ['version', 'disable']) {
      const c = scratch();
      const daemon = await startDaemon(c);
      const floods = [];
      try {
        for (let i = 0; i < 12; i++) {
          // Bounded: far more calls than the test needs them to make.
          const child = spawn(client, [c.socket, `flood:20000000:${calls}`], { stdio: ['ignore', 'pipe', 'inherit'] });
          const lines = [];
          onLines(child.stdout, (line) => lines.push(line));
          floods.push({ child, lines, exited: new Promise((resolve) => child.on('exit', resolve)) });
        }
        for (const [i, f] of floods.entries()) {
          await waitFor(() => f.lines.length > 0, `${calls}: flood ${i} under way`, 120000);
        }
        const state = () => floods.map((f) => f.lines.join(' ')).join('; ');
        assert.ok(floods.every((f) => f.lines.length === 1 && f.lines[0] === 'flooding'), `${calls}: ${state()}`);
        const other = await run([client, c.socket, 'version'], { hangAfter: 120000 });
        assert.equal(other.out, 'version ok 1.0.0\n', `${calls}: ${other.err}`);
        // Still calling all the while.
        assert.ok(floods.every((f) => f.lines.length === 1), `${calls}: ${state()}`);
      } finally {
        for (const f of floods) {
          f.child.kill('SIGKILL');
          await f.exited;
        }
        await daemon.stop();
      }
    }
  });

// What a peer runs, not the file it names as its executable, is what is
// served: the examination originprobe makes (`CodeSigning::check_running`).
// `tamsel-code-forger` names the team's client as its executable
// (PR_SET_MM_MAP from a user namespace of its own) once its own code runs
// from anonymous memory, from pages of the client's file written over, or
// from a library of its own; signed for the team itself, it writes over its
// [vdso] or runs code from anonymous memory, which only the JIT grant
// allows. The team client runs with a library of the user's preloaded. Each
// is refused and never disables sleep; the signed forger left as it is, the
// JIT-granted one and the team client are served. As root and as nobody.
// Before, only the forger's JIT without the grant was refused.
const disableRequest = '{"id":1,"selector":"disableLidSleepWithReply:"}\n';

for (const who of ['root', 'nobody']) {
  test(`peers running other code than the team's program are refused (as ${who})`,
    { skip: namespacesMissing() }, async () => {
      const c = scratch();
      const forger = process.env.TAMSEL_CODE_FORGER;
      const f = {
        signed: path.join(c.folder, 'signed-forger'),
        jit: path.join(c.folder, 'jit-forger'),
        unsigned: path.join(c.folder, 'forger'),
        library: path.join(c.folder, 'forger-library'),
        preload: path.join(c.folder, 'libuser.so'),
        grant: path.join(c.folder, 'jit.json'),
      };
      for (const name of ['signed', 'jit', 'unsigned', 'library']) {
        fs.copyFileSync(forger, f[name]);
        fs.chmodSync(f[name], 0o755);
      }
      fs.copyFileSync('/usr/lib/x86_64-linux-gnu/libm.so.6', f.preload);
      fs.writeFileSync(f.grant, JSON.stringify({ 'com.apple.security.cs.allow-jit': true }));
      signForTeam(dir, f.signed, 'com.velmora.forger', TEAM);
      signForTeam(dir, f.jit, 'com.velmora.forger', TEAM, ['--entitlements', f.grant]);
      // The verdicts are the question, not how fast a loaded machine reaches
      // them: the check's bound only ends a hang.
      const daemon = await startDaemon(c, { TAMSEL_TEST_CHECK_BOUND: '600' });
      const env = { ...userEnv(), FORGER_AWAIT: '{"accepted":true}', FORGER_REQUEST: disableRequest };
      const as = who === 'root' ? [] : AS_USER;
      // The sanitized client takes its runtime first.
      const runtime = process.env.LD_PRELOAD ? `${process.env.LD_PRELOAD}:` : '';
      const cases = [
        ['the forger as it is, signed for the team', [f.signed, 'none'], null],
        ['a signed forger that wrote over its [vdso]', [f.signed, 'vdso'], /runs code no file holds \(a written-over page of \[vdso\]\)/],
        ['a signed forger running code from memory', [f.signed, 'jit'], /runs code no file holds \(anonymous executable memory\)/],
        ['the same, its signature granting JIT', [f.jit, 'jit'], null],
        ['the team client named, the code in memory', [f.unsigned, 'memory', client], /runs code no file holds \(anonymous/],
        ['the team client named, the code on its pages', [f.unsigned, 'rewritten', client],
          /runs code no file holds \(a written-over page of /],
        ['the team client named, the code a library', [f.unsigned, 'renamed-exe', client, f.library],
          /runs a library outside root's own folders: .*forger-library/],
      ];
      try {
        for (const [name, argv, refusal] of cases) {
          const before = c.runs().length;
          const ran = await run([...as, ...argv, c.socket], { env, hangAfter: 120000 });
          const [forged, answer] = ran.out.trim().split('\n');
          assert.equal(forged, 'forged', `${name}: ${ran.err}`);
          if (!refusal) {
            assert.match(answer ?? "", /^answer .*true/, `${name}: ${ran.out} ${ran.err} ${daemon.log.filter((line) => line.includes("refused")).join("\n")}`);
            continue;
          }
          assert.equal(answer, 'closed', `${name}: ${ran.out}`);
          await waitFor(() => daemon.log.some((line) => /refused connection from pid \d+: /.test(line) &&
            refusal.test(line)), `${name}: the refusal in the log`);
          // Nothing ran for it: no sleep was disabled.
          assert.ok(!c.runs().slice(before).some((line) => line.includes('disablesleep 1')), name);
        }
        const preloaded = await run([...as, client, c.socket, 'version'],
          { env: { ...env, LD_PRELOAD: `${runtime}${f.preload}` }, hangAfter: 120000 });
        assert.match(preloaded.out, /^version failed .*was interrupted/, preloaded.err);
        await waitFor(() => daemon.log.some((line) => /refused connection from pid \d+: /.test(line) &&
          line.includes(`runs a library outside root's own folders: ${f.preload}`)),
        'the preloaded client\'s refusal in the log');
        const genuine = await run([...as, client, c.socket, 'version', 'disable', 'restore'],
          { env: who === 'root' ? process.env : userEnv(), hangAfter: 120000 });
        assert.equal(genuine.out, 'version ok 1.0.0\ndisable ok true nil\nrestore ok true nil\n', genuine.err);
        assert.ok(daemon.running());
      } finally {
        await daemon.stop();
      }
    });
}
