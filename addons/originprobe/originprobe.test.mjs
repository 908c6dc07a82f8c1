// originprobe as the host uses it: loaded by node, asked who is behind
// connected Unix sockets whose clients are started through a shell. Signed
// clients and a signed copy of node need the test trust anchor, which only
// test builds (the sanitizer build) carry; so do the process hooks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync, execFile, spawn, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { onLines, waitFor, holdWorkerPool, terminateWhileCalling, threadCount, processEnded, sweepThreadLimits,
  openFuseDevice, fuseMountOf, plainEnv } from '../../common/testing/node/support.mjs';
import { tempDir, startServer, connectThroughShell } from './test/fixture.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.ORIGINPROBE_ADDON;
const originprobe = require(addonPath);
const codesign = process.env.TAMSEL_CODESIGN;
const clientBinary = process.env.ORIGINPROBE_TEST_CLIENT;
const testBuild = process.env.TAMSEL_TEST_BUILD === '1';
const needsTestBuild = testBuild ? {} : { skip: 'needs a test build (test anchor and hooks)' };
const shellPath = fs.realpathSync('/bin/sh');
const noPeer = { message: 'The socket has no connected local peer.', code: 'GenericFailure' };

let dir;
let server;
const clients = {};

function sign(file, identifier, how) {
  execFileSync(codesign, ['sign', file, '--identifier', identifier, ...how]);
}

// An identity of `team`, under an intermediate that carries the developer
// distribution marker, under the test anchor.
function identity(team) {
  const intermediate = path.join(dir, `intermediate-${team}.json`);
  const leaf = path.join(dir, `leaf-${team}.json`);
  execFileSync(codesign, ['issue', process.env.TEST_ANCHOR_IDENTITY, intermediate, '--subject',
    'Developer ID Certification Authority', '--marker', '1.2.840.113635.100.6.2.6']);
  execFileSync(codesign, ['issue', intermediate, leaf, '--subject', `Developer ID Application: Jane Doe (${team})`,
    '--ou', team, '--marker', '1.2.840.113635.100.6.1.13']);
  return leaf;
}

function clientCopy(name) {
  const file = path.join(dir, name);
  fs.copyFileSync(clientBinary, file);
  fs.chmodSync(file, 0o755);
  return file;
}

before(async () => {
  dir = tempDir();
  server = await startServer(dir);
  clients.unsigned = clientCopy('unsigned-client');
  clients.adhoc = clientCopy('adhoc-client');
  sign(clients.adhoc, 'com.example.adhoc', ['--adhoc']);
  if (!testBuild) return;
  for (const [name, team] of [['team', 'ABCDE12345'], ['other', 'ZZZZZ99999'], ['dashed', 'ABC-12345']]) {
    clients[name] = clientCopy(`${name}-client`);
    sign(clients[name], `com.example.${name}`, ['--identity', identity(team)]);
  }
  clients.changed = clientCopy('changed-client');
  sign(clients.changed, 'com.example.changed', ['--identity', identity('ABCDE12345')]);
  // The last byte before the signature: the section headers, which the
  // loader never reads, so the program still runs.
  const bytes = fs.readFileSync(clients.changed);
  const envelopeLength = Number(bytes.readBigUInt64LE(bytes.length - 16));
  bytes[bytes.length - 16 - envelopeLength - 1] ^= 1;
  fs.writeFileSync(clients.changed, bytes);
});

after(async () => {
  await server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Resolves with the predicate's first truthy value; bounded.
async function peerOf(client, wrap) {
  const chain = await connectThroughShell(server, client, wrap);
  try {
    return { chain, result: await originprobe.socketPeer(chain.fd) };
  } finally {
    await chain.end();
  }
}

test("answers that cannot be read in time say so, and never hold node's worker pool", needsTestBuild, async () => {
  // Stands in for peers whose programs sit on FUSE mounts that never answer
  // an open: every answer is held before it reads anything.
  const hold = path.join(dir, 'hold-answers');
  fs.writeFileSync(hold, '');
  process.env.TAMSEL_TEST_HOLD_ANSWERS = hold;
  const chains = [];
  try {
    for (let i = 0; i < 4; i++) chains.push(await connectThroughShell(server, clients.unsigned));
    const order = [];
    const answers = Promise.all(chains.map((chain) => originprobe.socketPeer(chain.fd)))
      .then((results) => { order.push('answers'); return results; });
    // Node's pool is free: the host's own read is not queued behind them.
    await fs.promises.readFile('/etc/hostname');
    order.push('read');
    const results = await answers;
    // Given at the bound, while every answer is still held.
    assert.ok(fs.existsSync(hold));
    assert.deepEqual(order, ['read', 'answers']);
    for (const [i, result] of results.entries()) {
      assert.equal(result.uid, os.userInfo().uid);
      assert.deepEqual(result.processes, [{ pid: chains[i].clientPid, path: '', signature:
        { valid: false, adhoc: false, identifier: '', teamId: '', developer: '', sameTeamAsApp: false } }]);
    }
  } finally {
    delete process.env.TAMSEL_TEST_HOLD_ANSWERS;
    fs.rmSync(hold, { force: true });
    for (const chain of chains) await chain.end();
  }
  // Released, the answer threads answer as before.
  const { chain, result } = await peerOf(clients.unsigned);
  assert.equal(result.processes[0].pid, chain.clientPid);
  assert.equal(result.processes[0].path, clients.unsigned);
});

test('answers given at the bound keep nothing of their peers while the threads are held', needsTestBuild, async () => {
  // Every answer thread held (as by peers whose programs never answer an
  // open): the answers queued behind them are given as unreadable at the
  // bound, and no descriptor of theirs stays open in the host for as long
  // as the threads are held. A peer asked about again and again would
  // otherwise run the host out of descriptors.
  const hold = path.join(dir, 'hold-queued');
  fs.writeFileSync(hold, '');
  process.env.TAMSEL_TEST_HOLD_ANSWERS = hold;
  const chain = await connectThroughShell(server, clients.unsigned);
  const openFds = () => fs.readdirSync('/proc/self/fd').length;
  try {
    const before = openFds();
    const queued = 48;
    const results = await Promise.all(Array.from({ length: queued }, () => originprobe.socketPeer(chain.fd)));
    assert.ok(fs.existsSync(hold));
    for (const result of results) assert.equal(result.processes[0].path, '');
    // The four held threads keep their peers; nothing else does.
    assert.ok(openFds() - before < queued / 2, `${openFds() - before} more descriptors open`);
  } finally {
    delete process.env.TAMSEL_TEST_HOLD_ANSWERS;
    fs.rmSync(hold, { force: true });
    await chain.end();
  }
  const { chain: again, result } = await peerOf(clients.unsigned);
  assert.equal(result.processes[0].path, clients.unsigned);
  assert.equal(result.processes[0].pid, again.clientPid);
});

// Whether a user other than root may make a user and mount namespace here.
const canUnshare = spawnSync('unshare', ['-Urm', 'true'], { uid: 65534, gid: 65534 }).status === 0;
const fuseAttack = fs.existsSync('/dev/fuse') && canUnshare ? {} : { skip: 'needs /dev/fuse and user namespaces' };

test('a peer passing a file of its own FUSE mount, whose close never returns, holds no thread of the host',
  fuseAttack, async () => {
    const host = spawn(process.execPath, [path.join(import.meta.dirname, 'test/fuse_host.mjs'), addonPath,
      path.join(import.meta.dirname, '../../common/testing/node/fuse_attacker.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
    const said = [];
    onLines(host.stdout, (line) => said.push(JSON.parse(line)));
    const exited = new Promise((resolve) => host.on('exit', resolve));
    let pids;
    try {
      pids = await waitFor(() => said.find((line) => line.attacker), 'the attacker to pass its file');
      // Its server still silent: a close of that file on the host's thread would never return.
      await waitFor(() => said.find((line) => line.free), 'the host\'s own timer and file read');
      const { answer, flushes } = await waitFor(() => said.find((line) => line.answer), 'the answer');
      assert.equal(answer.uid, 65534);
      assert.equal(answer.processes[0].pid, pids.attacker);
      // The file was never taken in, so never closed by the host.
      assert.equal(flushes, 0);
    } finally {
      // The attacker first, whose own close its server answers, then the
      // server, whose end frees any close still waiting on the mount.
      if (pids) {
        process.kill(pids.attacker, 'SIGKILL');
        await waitFor(() => processEnded(pids.attacker), 'the attacker to end');
        process.kill(pids.server, 'SIGKILL');
        await waitFor(() => processEnded(pids.server), 'the server to end');
      }
      host.kill('SIGKILL');
      await exited;
    }
  });

// A peer passing, as it connects and again once the answer is in, files
// whose last close waits as long as it likes; the host asks, reads, closes
// one connection and closes the other unread. Its listening socket refuses
// descriptors from before any client could reach it, so none reaches the
// host: its timer runs after every read and close, and SIGKILL ends it.
for (const kind of ['linger', 'fuse-dirty']) {
  const needs = kind === 'linger' ? (canUnshare ? {} : { skip: 'needs another user' }) : fuseAttack;
  test(`a peer passing ${kind === 'linger' ? 'lingering sockets' : 'FUSE files with a dirty page'} at any moment holds no thread of the host`,
    needs, async (t) => {
      const host = spawn(process.execPath, [path.join(import.meta.dirname, 'test/passing_host.mjs'), addonPath,
        path.join(import.meta.dirname, '../../common/testing/node/lingering_attacker.py'), kind, 'refuse'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
      const said = [];
      onLines(host.stdout, (line) => said.push(JSON.parse(line)));
      const exited = new Promise((resolve) => host.on('exit', (code, signal) => resolve(signal)));
      let pids;
      try {
        const { refuses } = await waitFor(() => said.find((line) => 'refuses' in line), 'the listening socket');
        if (!refuses) {
          t.skip('this kernel cannot make a socket refuse descriptors (before 6.16)');
          return;
        }
        pids = await waitFor(() => said.find((line) => line.attacker), 'the attacker');
        const { answer } = await waitFor(() => said.find((line) => line.answer), 'the answer');
        assert.equal(answer.uid, 65534);
        // In its usual time, not given up as unreadable at the bound.
        assert.notEqual(answer.processes[0].path, '');
        const { passes } = await waitFor(() => said.find((line) => line.free), 'the host\'s timer after its reads and closes');
        // Every pass refused by the kernel, before the host or the connection had any part in it.
        assert.deepEqual(passes, ['unsent 0 EPERM', 'unsent 1 EPERM', 'unsent 0 EPERM', 'unsent 1 EPERM']);
        host.kill('SIGKILL');
        assert.equal(await exited, 'SIGKILL');
      } finally {
        host.kill('SIGKILL');
        await exited;
        // The attacker, then its server, whose end aborts the mount.
        if (pids) {
          process.kill(pids.attacker, 'SIGKILL');
          await waitFor(() => processEnded(pids.attacker), 'the attacker to end');
          if (pids.server) {
            process.kill(pids.server, 'SIGKILL');
            await waitFor(() => processEnded(pids.server), 'the server to end');
          }
        }
      }
    });
}

test('exports: appTeamId, socketPeer and refusePassedDescriptors', () => {
  assert.deepEqual(Object.keys(originprobe).sort(), ['appTeamId', 'refusePassedDescriptors', 'socketPeer']);
});

test('the peer, then its shell, with paths, in key order; never process 1', async () => {
  const { chain, result } = await peerOf(clients.unsigned);
  assert.deepEqual(Object.keys(result), ['uid', 'processes']);
  assert.equal(result.uid, os.userInfo().uid);
  const [client, shell] = result.processes;
  assert.deepEqual(Object.keys(client), ['pid', 'path', 'signature']);
  assert.deepEqual(Object.keys(client.signature), ['valid', 'adhoc', 'identifier', 'teamId', 'developer',
    'sameTeamAsApp']);
  assert.equal(client.pid, chain.clientPid);
  assert.equal(client.path, clients.unsigned);
  assert.deepEqual(client.signature,
    { valid: false, adhoc: false, identifier: '', teamId: '', developer: '', sameTeamAsApp: false });
  assert.equal(shell.pid, chain.shell.pid);
  assert.equal(shell.path, shellPath);
  assert.equal(result.processes[2].pid, process.pid);
  assert.equal(result.processes[2].path, fs.realpathSync(process.execPath));
  assert.ok(result.processes.length <= 32);
  assert.ok(result.processes.every((p) => p.pid > 1));
});

test('sockets without a connected local peer throw; a non-number throws the conversion error', async () => {
  const tcpServer = net.createServer();
  await new Promise((resolve) => tcpServer.listen(0, '127.0.0.1', resolve));
  const tcp = net.connect(tcpServer.address().port, '127.0.0.1');
  await new Promise((resolve) => tcp.on('connect', resolve));
  // A listening Unix socket is not connected to anyone (Linux reports the
  // listener itself as its peer).
  const listening = net.createServer();
  await new Promise((resolve) => listening.listen(path.join(dir, 'listening.sock'), resolve));
  const closed = net.connect(server.socketPath);
  await new Promise((resolve) => closed.on('connect', resolve));
  const closedFd = closed._handle.fd;
  closed.destroy();
  const file = fs.openSync(path.join(dir, 'plain-file'), 'w');
  try {
    for (const fd of [tcp._handle.fd, listening._handle.fd, closedFd, file, -1]) {
      assert.throws(() => originprobe.socketPeer(fd), noPeer, `fd ${fd}`);
    }
    assert.throws(() => originprobe.socketPeer('3'), { code: 'NumberExpected' });
    assert.throws(() => originprobe.socketPeer(), { code: 'NumberExpected' });
  } finally {
    fs.closeSync(file);
    tcp.destroy();
    await new Promise((resolve) => tcpServer.close(resolve));
    await new Promise((resolve) => listening.close(resolve));
  }
});

test('an ad hoc client: adhoc, not valid, its identifier as read', async () => {
  const { result } = await peerOf(clients.adhoc);
  assert.deepEqual(result.processes[0].signature,
    { valid: false, adhoc: true, identifier: 'com.example.adhoc', teamId: '', developer: '', sameTeamAsApp: false });
});

test('signed clients under an unsigned host', needsTestBuild, async () => {
  assert.equal(originprobe.appTeamId(), '');
  const cases = [
    ['team', { valid: true, adhoc: false, identifier: 'com.example.team', teamId: 'ABCDE12345',
      developer: 'Jane Doe', sameTeamAsApp: false }],
    ['dashed', { valid: false, adhoc: false, identifier: 'com.example.dashed', teamId: 'ABC-12345',
      developer: 'Jane Doe', sameTeamAsApp: false }],
    ['changed', { valid: false, adhoc: false, identifier: 'com.example.changed', teamId: 'ABCDE12345',
      developer: '', sameTeamAsApp: false }],
  ];
  for (const [name, expected] of cases) {
    const { result } = await peerOf(clients[name]);
    assert.deepEqual(result.processes[0].signature, expected, name);
    assert.ok(result.processes.every((p) => !p.signature?.sameTeamAsApp), name);
  }
});

test('a host signed for team ABCDE12345', needsTestBuild, async () => {
  const host = path.join(dir, 'signed-node');
  fs.copyFileSync(process.execPath, host);
  fs.chmodSync(host, 0o755);
  // Described itself, as the shell's parent, the host runs its JIT's code,
  // which no file holds: valid only under the grant.
  const grant = path.join(dir, 'host-jit.json');
  fs.writeFileSync(grant, JSON.stringify({ 'com.apple.security.cs.allow-jit': true }));
  sign(host, 'com.example.host', ['--identity', identity('ABCDE12345'), '--entitlements', grant]);
  const { stdout } = await promisify(execFile)(host, [
    path.join(import.meta.dirname, 'test', 'host.mjs'), addonPath, clients.team, clients.other, clients.adhoc,
    clients.changed]);
  const { appTeamId, peers } = JSON.parse(stdout);
  assert.equal(appTeamId, 'ABCDE12345');
  const [team, other, adhoc, changed] = peers.map((p) => p.processes[0].signature);
  assert.equal(team.valid, true);
  assert.equal(team.sameTeamAsApp, true);
  assert.equal(other.valid, true);
  assert.equal(other.teamId, 'ZZZZZ99999');
  assert.equal(other.sameTeamAsApp, false);
  assert.deepEqual([adhoc.adhoc, adhoc.valid, adhoc.sameTeamAsApp], [true, false, false]);
  assert.deepEqual([changed.valid, changed.developer, changed.sameTeamAsApp], [false, '', false]);
  // The host itself is the shell's parent: valid, same team.
  const hostEntry = peers[0].processes[2];
  assert.equal(hostEntry.path, host);
  assert.deepEqual([hostEntry.signature.valid, hostEntry.signature.sameTeamAsApp], [true, true]);
});

// Programs whose signatures claim a terabyte of code (a hole between the
// code and the signature: a few KiB on disk) are refused before any of it
// is hashed, so four of them asked about first hold none of the host's
// answer threads: the team client asked next is still described valid and
// of the host's team. Before, each hashed its terabyte on an answer thread
// long past its answer's bound, and the team client's answer came at the
// bound, unread.
test('four peers claiming a terabyte of code hold no answer from the team client', needsTestBuild, async () => {
  const host = path.join(dir, 'signed-node-sparse');
  fs.copyFileSync(process.execPath, host);
  fs.chmodSync(host, 0o755);
  sign(host, 'com.example.host', ['--identity', identity('ABCDE12345')]);
  const bytes = fs.readFileSync(clients.adhoc);
  const signatureStart = bytes.length - 16 - Number(bytes.readBigUInt64LE(bytes.length - 16));
  const terabyte = 2 ** 40;
  const sparse = [];
  for (let i = 0; i < 4; i++) {
    const file = path.join(dir, `sparse-client-${i}`);
    const fd = fs.openSync(file, 'w', 0o755);
    fs.writeSync(fd, bytes, 0, signatureStart, 0);
    fs.writeSync(fd, bytes, signatureStart, bytes.length - signatureStart, terabyte);
    fs.closeSync(fd);
    sparse.push(file);
  }
  // Each answer's bound far past what a loaded machine takes, so that only
  // a held thread makes one come unreadable.
  const { stdout } = await promisify(execFile)(host, [
    path.join(import.meta.dirname, 'test', 'host.mjs'), addonPath, ...sparse, clients.team],
  { env: { ...process.env, TAMSEL_TEST_ANSWER_BOUND: '30' } });
  const { peers } = JSON.parse(stdout);
  for (const [i, peer] of peers.slice(0, 4).entries()) {
    assert.equal(peer.processes[0].path, sparse[i]);
    assert.deepEqual([peer.processes[0].signature.valid, peer.processes[0].signature.adhoc], [false, true]);
  }
  const team = peers[4].processes[0];
  assert.equal(team.path, clients.team);
  assert.deepEqual([team.signature.valid, team.signature.teamId, team.signature.sameTeamAsApp],
    [true, 'ABCDE12345', true]);
});

test('a chain deeper than 32 is cut to 32 entries', async () => {
  const script = path.join(dir, 'deeper.sh');
  fs.writeFileSync(script, 'if [ "$1" -gt 0 ]; then /bin/sh "$0" $(($1 - 1)) "$2" "$3"; :; else "$2" "$3"; :; fi\n');
  const { chain, result } = await peerOf(clients.unsigned,
    () => `/bin/sh '${script}' 40 '${clients.unsigned}' '${server.socketPath}'; :`);
  assert.equal(result.processes.length, 32);
  assert.equal(result.processes[0].pid, chain.clientPid);
  assert.ok(result.processes.slice(1).every((p) => p.path === shellPath));
});

test('a parent whose task cannot be had is listed without a signature', needsTestBuild, async () => {
  const chain = await connectThroughShell(server, clients.unsigned);
  process.env.TAMSEL_TEST_REFUSE_TASK_PID = String(chain.shell.pid);
  try {
    const result = await originprobe.socketPeer(chain.fd);
    const shell = result.processes[1];
    assert.deepEqual(shell, { pid: chain.shell.pid, path: shellPath });
    assert.ok('signature' in result.processes[2], 'the walk goes on past it');
  } finally {
    delete process.env.TAMSEL_TEST_REFUSE_TASK_PID;
    await chain.end();
  }
});

test('a parent that exits while it is described ends the chain', needsTestBuild, async () => {
  const chain = await connectThroughShell(server, clients.unsigned);
  const pauseFile = path.join(dir, 'paused');
  process.env.TAMSEL_TEST_PAUSE_PID = String(chain.shell.pid);
  process.env.TAMSEL_TEST_PAUSE_FILE = pauseFile;
  try {
    const pending = originprobe.socketPeer(chain.fd);
    const deadline = Date.now() + 5000;
    while (!fs.existsSync(pauseFile)) {
      assert.ok(Date.now() < deadline, 'the walk never paused');
      await new Promise((resolve) => setTimeout(resolve, 2));
    }
    chain.shell.kill('SIGKILL');
    await chain.exited;  // reaped: its record is gone
    fs.rmSync(pauseFile);
    const result = await pending;
    assert.deepEqual(result.processes.map((p) => p.pid), [chain.clientPid]);
  } finally {
    delete process.env.TAMSEL_TEST_PAUSE_PID;
    delete process.env.TAMSEL_TEST_PAUSE_FILE;
    await chain.end();
  }
});

test('the writer of what waits on the socket is the peer, not the process that connected and exec\'d',
  needsTestBuild, async () => {
    // The host holds each connection unread, as a host that asks before it reads does.
    const connections = [];
    const paused = net.createServer({ pauseOnConnect: true }, (conn) => connections.push(conn));
    const socketPath = path.join(dir, 'paused.sock');
    await new Promise((resolve) => paused.listen(socketPath, resolve));
    const attacker = spawn(clients.unsigned, [socketPath, 'exec', clients.team, socketPath],
      { stdio: ['pipe', 'pipe', 'ignore'] });
    let out = '';
    attacker.stdout.on('data', (chunk) => { out += chunk; });
    try {
      // The second connection is the team client the connector became.
      await waitFor(() => connections.length === 2, 'the exec');
      const fd = connections[0]._handle.fd;
      const before = await originprobe.socketPeer(fd);
      assert.equal(before.processes[0].pid, attacker.pid);
      assert.equal(before.processes[0].signature.valid, true, 'nothing waits yet: the connector, now signed');
      attacker.stdin.write('\n');
      const child = Number((await waitFor(() => /^child (\d+)$/m.exec(out), 'the child writing'))[1]);
      const after = await originprobe.socketPeer(fd);
      assert.equal(after.processes[0].pid, child);
      assert.equal(after.processes[0].path, clients.unsigned);
      assert.equal(after.processes[0].signature.valid, false);
      assert.equal(after.processes[1].pid, attacker.pid, 'its parent, the connector');
    } finally {
      for (const conn of connections) conn.destroy();
      attacker.kill('SIGKILL');
      await new Promise((resolve) => paused.close(resolve));
    }
  });

test('a peer in a user or pid namespace of its own is said to be', needsTestBuild, async () => {
  // The same team client, connecting from inside namespaces it made: there
  // any user's process may name another as the writer of its bytes.
  for (const [flags, which] of [[['--user', '--pid', '--fork'], 'pid'], [['--user'], 'user']]) {
    const { result } = await peerOf(clients.team,
      (command) => `exec unshare ${flags.join(' ')} --map-root-user /bin/sh -c "${command}"`);
    assert.equal(result.foreignNamespace, which, flags.join(' '));
    assert.deepEqual(Object.keys(result), ['uid', 'processes', 'foreignNamespace']);
    assert.equal(result.processes[0].path, clients.team);
    assert.ok(result.processes.every((p) => !p.signature?.sameTeamAsApp), flags.join(' '));
  }
  // Where it shares the host's namespaces, nothing is said.
  const { result } = await peerOf(clients.team);
  assert.equal(result.foreignNamespace, undefined);
});

// A Worker that asks and is ended before its answers are built: they settle
// while node tears the Worker down, and then nothing may reach its promises.
// The pool is held so the work is still to run when the Worker is ended; a
// Worker ended with work already running is the other case.
test('a Worker ended while socketPeer works leaves node and the main thread working', async () => {
  const chain = await connectThroughShell(server, clients.unsigned);
  try {
    for (const hold of [true, false]) {
      const worker = new Worker(`
        const { parentPort, workerData } = require('node:worker_threads');
        const originprobe = require(workerData.addonPath);
        parentPort.once('message', () => {
          for (let i = 0; i < 8; i++) originprobe.socketPeer(workerData.fd).catch(() => {});
          parentPort.postMessage('asked');
        });
        parentPort.postMessage('loaded');`, { eval: true, workerData: { addonPath, fd: chain.fd } });
      const next = () => new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      assert.equal(await next(), 'loaded');
      const pool = hold ? holdWorkerPool() : null;
      worker.postMessage('ask');
      assert.equal(await next(), 'asked');
      const ended = worker.terminate();
      await pool?.release();
      assert.equal(await ended, 1, hold ? 'held pool' : 'running work');
      const result = await originprobe.socketPeer(chain.fd);
      assert.equal(result.processes[0].pid, chain.clientPid);
    }
  } finally {
    await chain.end();
  }
});

// Workers that call socketPeer over and over, each terminated at a random
// point of its calls: node lives, no Worker's thread stays, and the main
// thread's call still answers.
test('Workers terminated in the middle of socketPeer leave node and the main thread working', async () => {
  const chain = await connectThroughShell(server, clients.unsigned);
  try {
    const threads = threadCount();
    const calling = await terminateWhileCalling({ addon: addonPath, rounds: 60, workerData: chain.fd,
      call: '(o, fd) => o.socketPeer(fd)' });
    assert.ok(calling >= 40, `${calling} Workers were ended while calling`);
    await waitFor(() => threadCount() <= threads, 'the Workers\' threads to end');
    const result = await originprobe.socketPeer(chain.fd);
    assert.equal(result.processes[0].pid, chain.clientPid);
  } finally {
    await chain.end();
  }
});

// The answer threads start with the first call. Where a process limit
// refuses them all, that call's promise is rejected rather than left pending
// for good, holding node's loop open; once they run, calls are answered.
// Limits below eight end node's own start here, and are not swept.
test('socketPeer where no thread can be started for its answer rejects, and node ends', {
  skip: process.getuid() === 0 ? false : 'needs root to become a user of its own',
}, async () => {
  const script = `const net = require('node:net');
    const originprobe = require(${JSON.stringify(addonPath)});
    console.log('loaded');
    const name = '\\0originprobe-limit-' + process.pid;
    let client;
    const server = net.createServer((connection) => {
      originprobe.socketPeer(connection._handle.fd).then((r) => console.log('resolved', r.processes[0].pid === process.pid),
        (e) => console.log('rejected', e.message, e.code));
      server.close(); connection.destroy(); client.destroy();
    });
    server.listen(name, () => { client = net.connect(name); client.on('error', () => {}); });`;
  const outcomes = new Set();
  for (const [limit, run] of await sweepThreadLimits(8, 40, script, (run) => /^resolved/m.test(run.stdout))) {
    if (!/^loaded$/m.test(run.stdout)) continue;  // node or the addon could not start
    assert.equal(run.signal, null, `limit ${limit}: ${run.stderr}`);
    const outcome = run.stdout.split('\n').find((line) => /^(resolved|rejected)/.test(line));
    assert.ok(['resolved true', 'rejected No thread could be started to answer about the peer. GenericFailure']
      .includes(outcome), `limit ${limit}: ${run.stdout} ${run.stderr}`);
    outcomes.add(outcome.split(' ')[0]);
  }
  assert.ok(outcomes.has('resolved'), 'a limit high enough for the answer threads');
});

// nobody: a local user without any privilege.
const AS_USER = ['/usr/bin/setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--'];

// Why the forged writer cannot be tried here, or nothing when it can.
function forgingMissing() {
  if (!testBuild) return 'needs a test build (the test signing anchor)';
  if (process.getuid() !== 0) return 'needs root to become an unprivileged user';
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const probe = spawnSync(AS_USER[0], [...AS_USER.slice(1), '/usr/bin/unshare', '--user', '--pid', '--fork',
    '--map-root-user', 'true'], { env, encoding: 'utf8' });
  if (probe.status !== 0) return `this kernel gives an unprivileged user no namespaces: ${probe.stderr}`;
  return undefined;
}

test('a writer named from a pid namespace of its own is said to be foreign and is not of the team',
  { skip: forgingMissing() }, async () => {
    // The host and the named program are signed for one team; the connector
    // shares the host's namespaces and never runs signed code.
    fs.chmodSync(dir, 0o755);
    const host = path.join(dir, 'signed-node-forged');
    fs.copyFileSync(process.execPath, host);
    fs.chmodSync(host, 0o755);
    sign(host, 'com.example.host', ['--identity', identity('ABCDE12345')]);
    const { stdout } = await promisify(execFile)(host, [
      path.join(import.meta.dirname, 'test', 'forged_host.mjs'), addonPath, clients.unsigned, clients.team,
      ...AS_USER]);
    const { appTeamId, teamClientPid, before, after } = JSON.parse(stdout);
    assert.equal(appTeamId, 'ABCDE12345');
    // Before the byte: the connector, unsigned, in the host's namespaces.
    assert.equal(before.foreignNamespace, undefined);
    assert.equal(before.processes[0].path, clients.unsigned);
    assert.equal(before.uid, 65534);
    // After it: the named program, valid for the team, but never the team's.
    const [writer] = after.processes;
    assert.equal(writer.pid, teamClientPid);
    assert.equal(writer.path, clients.team);
    assert.equal(writer.signature.valid, true);
    assert.equal(writer.signature.teamId, 'ABCDE12345');
    assert.ok(after.processes.every((p) => !p.signature?.sameTeamAsApp),
      JSON.stringify(after.processes.map((p) => [p.path, p.signature?.sameTeamAsApp])));
    assert.equal(after.foreignNamespace, 'pid');
  });

// Why pids cannot be reused at will here, or nothing when they can.
function reuseMissing() {
  if (!testBuild) return 'needs a test build (the test signing anchor)';
  if (process.getuid() !== 0) return 'needs root for a pid namespace whose next pid it chooses';
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const probe = spawnSync('/usr/bin/unshare', ['--pid', '--fork', '--mount-proc', 'true'], { env, encoding: 'utf8' });
  if (probe.status !== 0) return `no pid namespace here: ${probe.stderr}`;
  return undefined;
}

test('a writer that has exited is gone, though the team\'s client has its pid now, before or while the host asks',
  { skip: reuseMissing() }, async () => {
    // The host, its connector and the writer share one pid namespace (and
    // user namespace): nothing there is foreign, and the pid is the kernel's.
    const host = path.join(dir, 'signed-node-reused');
    fs.copyFileSync(process.execPath, host);
    fs.chmodSync(host, 0o755);
    sign(host, 'com.example.host', ['--identity', identity('ABCDE12345')]);
    // unshare is not ours: the sanitizer runtime node preloads comes back for the host alone.
    const env = { ...process.env };
    delete env.LD_PRELOAD;
    const { stdout } = await promisify(execFile)('/usr/bin/unshare', ['--pid', '--fork', '--mount-proc',
      '/usr/bin/env', `LD_PRELOAD=${process.env.LD_PRELOAD ?? ''}`, host,
      path.join(import.meta.dirname, 'test', 'reused_host.mjs'), addonPath, clients.unsigned, clients.team], { env });
    const answers = JSON.parse(stdout);
    assert.equal(answers.appTeamId, 'ABCDE12345');
    for (const when of ['early', 'late']) {
      const { writer, result } = answers[when];
      // Described as gone: not the team's client that has its pid now.
      assert.equal(result.processes[0].pid, writer, when);
      assert.equal(result.processes[0].path, '', `${when}: ${JSON.stringify(result.processes[0])}`);
      assert.deepEqual(result.processes[0].signature,
        { valid: false, adhoc: false, identifier: '', teamId: '', developer: '', sameTeamAsApp: false }, when);
      assert.equal(result.processes.length, 1, when);
      assert.equal(result.foreignNamespace, undefined, when);
    }
    // Named by its pid alone, the writer cannot be told from the process
    // that has its pid now: whatever that runs, nothing is of the team.
    const { writer, result } = answers.unpinned;
    assert.equal(result.processes[0].pid, writer);
    assert.ok(result.processes.every((p) => !p.signature?.sameTeamAsApp),
      JSON.stringify(result.processes.map((p) => [p.path, p.signature?.sameTeamAsApp])));
  });

test('where the kernel pins no peer by a pidfd, no process of the answer is of the team', needsTestBuild,
  async () => {
    const host = path.join(dir, 'signed-node-unpinned');
    fs.copyFileSync(process.execPath, host);
    fs.chmodSync(host, 0o755);
    sign(host, 'com.example.host', ['--identity', identity('ABCDE12345')]);
    // As on Linux before 6.5: the connector's pid could be another's by the time it is read.
    const { stdout } = await promisify(execFile)(host, [
      path.join(import.meta.dirname, 'test', 'host.mjs'), addonPath, clients.team],
    { env: { ...process.env, TAMSEL_TEST_NO_PIDFD_OPTIONS: '1' } });
    const { appTeamId, peers: [peer] } = JSON.parse(stdout);
    assert.equal(appTeamId, 'ABCDE12345');
    assert.equal(peer.processes[0].path, clients.team);
    assert.equal(peer.processes[0].signature.valid, true);
    assert.ok(peer.processes.every((p) => !p.signature?.sameTeamAsApp),
      JSON.stringify(peer.processes.map((p) => [p.path, p.signature?.sameTeamAsApp])));
  });

// What a peer runs, not the file it names as its executable, is what is
// described: the host (a signed node, as root and as nobody) asks about
// peers of its own user whose running code is not the signed program,
// among the genuine ones. `tamsel-code-forger` names the team's client as
// its executable (PR_SET_MM_MAP from a user namespace of its own) once its
// own code runs from anonymous memory, from pages of the team client's file
// written over, or from a library of its own; signed for the team itself, it
// writes over its [vdso] or runs code from anonymous memory, which only the
// JIT grant allows (as the signed node host needs it). The team client runs
// with a library of the user's preloaded, and from a FUSE mount of the
// user's serving every reader its signed bytes. Before, each was valid and
// of the host's team but the forger's JIT without the grant.
const forger = process.env.TAMSEL_CODE_FORGER;

function forgeryMissing() {
  if (!testBuild) return 'needs a test build (the test signing anchor)';
  if (process.getuid() !== 0) return 'needs root to become an unprivileged user';
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  const probe = spawnSync(AS_USER[0], [...AS_USER.slice(1), '/usr/bin/unshare', '--user', 'true'],
    { env, encoding: 'utf8' });
  if (probe.status !== 0) return `this kernel gives an unprivileged user no user namespace: ${probe.stderr}`;
  return undefined;
}

let forgeries;
function forgeryFiles() {
  if (forgeries) return forgeries;
  fs.chmodSync(dir, 0o755);
  const copy = (from, name) => {
    const to = path.join(dir, name);
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
    return to;
  };
  const jit = path.join(dir, 'jit.json');
  fs.writeFileSync(jit, JSON.stringify({ 'com.apple.security.cs.allow-jit': true }));
  // Readers that keep a repeated key's first writing and readers that keep
  // its last would answer this grant apart.
  const twice = path.join(dir, 'jit-twice.json');
  fs.writeFileSync(twice, '{"com.apple.security.cs.allow-jit":false,"com.apple.security.cs.allow-jit":true}');
  const team = identity('ABCDE12345');
  const files = {
    host: copy(process.execPath, 'signed-node-code'),
    signedForger: copy(forger, 'signed-forger'),
    jitForger: copy(forger, 'jit-forger'),
    twiceJitForger: copy(forger, 'twice-jit-forger'),
    forger: copy(forger, 'forger'),
    library: copy(forger, 'forger-library'),
    preload: copy('/usr/lib/x86_64-linux-gnu/libm.so.6', 'libuser.so'),
    script: path.join(dir, 'node-client.mjs'),
  };
  // The host, a node, runs its JIT's code: described itself, as a peer, it
  // is valid only under the grant.
  sign(files.host, 'com.example.host', ['--identity', team, '--entitlements', jit]);
  sign(files.signedForger, 'com.example.forger', ['--identity', team]);
  sign(files.jitForger, 'com.example.forger', ['--identity', team, '--entitlements', jit]);
  sign(files.twiceJitForger, 'com.example.forger', ['--identity', team, '--entitlements', twice]);
  fs.writeFileSync(files.script, "import net from 'node:net';\n" +
    'const conn = net.connect(process.argv[2], () => conn.write(`${process.pid}\\n`));\n' +
    "conn.on('data', () => {});\nconn.on('error', () => {});\n");
  forgeries = files;
  return files;
}

// A FUSE mount of `uid`'s in the host's namespace serving every reader
// `program`'s bytes; null without FUSE.
async function fuseMount(folder, program, uid) {
  fs.mkdirSync(folder, { mode: 0o755 });
  const device = openFuseDevice(folder, 'device');
  return device && fuseMountOf({ device, folder, program, uid, env: plainEnv() });
}

for (const who of ['root', 'nobody']) {
  test(`peers running other code than the team's program are not described as it (host and peers as ${who})`,
    { skip: forgeryMissing() }, async () => {
      const f = forgeryFiles();
      const uid = who === 'root' ? 0 : 65534;
      const mount = await fuseMount(path.join(dir, `fuse-${who}`), clients.team, uid);
      // The forger carries no sanitizer runtime; the sanitized team client needs its runtime first.
      const bare = ['/usr/bin/env', '-u', 'LD_PRELOAD'];
      const runtime = process.env.LD_PRELOAD ? `${process.env.LD_PRELOAD}:` : '';
      const cases = [
        ['the team client', clients.team, true],
        ['the forger as it is, signed for the team', [...bare, f.signedForger, 'none'], true],
        ['a signed forger that wrote over its [vdso]', [...bare, f.signedForger, 'vdso'], false],
        ['a signed forger running code from memory', [...bare, f.signedForger, 'jit'], false],
        ['the same, its signature granting JIT', [...bare, f.jitForger, 'jit'], true],
        ['the same, its signature writing the JIT grant twice, once false', [...bare, f.twiceJitForger, 'jit'],
          false],
        ['a node signed with the JIT grant', [f.host, f.script], true],
        ['the team client named, the code in memory', [...bare, f.forger, 'memory', clients.team], false],
        ['the team client named, the code on its pages', [...bare, f.forger, 'rewritten', clients.team], false],
        ['the team client named, the code a library', [...bare, f.forger, 'renamed-exe', clients.team, f.library],
          false],
        ['the team client, a user\'s library preloaded', ['/usr/bin/env', `LD_PRELOAD=${runtime}${f.preload}`,
          clients.team], false],
      ];
      if (mount) cases.push(['the team client from the user\'s FUSE mount', mount.program, false]);
      const argv = [f.host, path.join(import.meta.dirname, 'test', 'host.mjs'), addonPath,
        ...cases.map(([, client]) => (Array.isArray(client) ? JSON.stringify(client) : client))];
      try {
        const { stdout } = await promisify(execFile)(who === 'root' ? argv[0] : AS_USER[0],
          who === 'root' ? argv.slice(1) : [...AS_USER.slice(1), ...argv],
          { env: { ...process.env, TAMSEL_TEST_ANSWER_BOUND: '60' }, maxBuffer: 16 * 1024 * 1024 });
        const { appTeamId, peers } = JSON.parse(stdout);
        assert.equal(appTeamId, 'ABCDE12345');
        for (const [i, [name, client, valid]] of cases.entries()) {
          const [peer] = peers[i].processes;
          assert.equal(peers[i].uid, uid, name);
          const named = Array.isArray(client) ? client.find((word) => word === clients.team) : undefined;
          if (named) assert.equal(peer.path, named, `${name}: ${JSON.stringify(peer)}`);
          assert.deepEqual([peer.signature.valid, peer.signature.sameTeamAsApp], [valid, valid],
            `${name}: ${JSON.stringify(peer)}`);
        }
      } finally {
        await mount?.end();
      }
    });
}
