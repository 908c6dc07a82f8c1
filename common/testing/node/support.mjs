// Helpers that several node suites share: reading a child's output a line at
// a time, waiting for an event, signing a test program for a team under the
// build's test anchor, holding node's worker pool, ending Workers in the
// middle of their calls, and running node where threads run out: alone under
// a limit, or beside the user's own other processes that fill it.
import { execFile, execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';

// Calls onLine with each complete line the stream gives; a last line without
// its newline is held until one arrives.
export function onLines(stream, onLine) {
  let partial = '';
  stream.on('data', (chunk) => {
    partial += chunk;
    const lines = partial.split('\n');
    partial = lines.pop();
    for (const line of lines) onLine(line);
  });
}

// Polls predicate (which may be async) until it gives a truthy value, and
// resolves with it. The limit only ends a test that would otherwise hang, so
// it is generous enough for a machine under load; a throw ends the wait.
export async function waitFor(predicate, what, timeoutMs = 30000) {
  const start = Date.now();
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Signs file for team with a leaf issued under the test anchor through an
// intermediate, as a developer's certificate chain is; the chain is made once
// per team in dir. `more`: further arguments of the signing (entitlements).
export function signForTeam(dir, file, identifier, team, more = []) {
  const codesign = process.env.TAMSEL_CODESIGN;
  const intermediate = path.join(dir, `intermediate-${team}.json`);
  const leaf = path.join(dir, `leaf-${team}.json`);
  if (!fs.existsSync(leaf)) {
    execFileSync(codesign, ['issue', process.env.TEST_ANCHOR_IDENTITY, intermediate, '--subject', 'Intermediate']);
    execFileSync(codesign, ['issue', intermediate, leaf, '--subject', `Developer ID Application: Jane Doe (${team})`,
      '--ou', team]);
  }
  execFileSync(codesign, ['sign', file, '--identifier', identifier, '--identity', leaf, ...more]);
}

// Holds every thread of node's worker pool (shared by the process and its
// Workers) until release(): each is blocked opening a FIFO for reading, which
// returns once release() opens the other end. Work queued meanwhile waits
// behind them, so a test can end a Worker while its work is still to run.
export function holdWorkerPool(threads = Number(process.env.UV_THREADPOOL_SIZE || 4)) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pool-'));
  const fifos = [];
  const readers = [];
  for (let i = 0; i < threads; i++) {
    const fifo = path.join(dir, `hold-${i}`);
    execFileSync('mkfifo', ['-m', '600', fifo]);
    fifos.push(fifo);
    readers.push(fs.promises.open(fifo, 'r'));
  }
  return {
    async release() {
      // Opened for reading and writing, a FIFO never blocks the opener.
      const writers = fifos.map((fifo) => fs.openSync(fifo, fs.constants.O_RDWR));
      for (const reader of await Promise.all(readers)) await reader.close();
      for (const writer of writers) fs.closeSync(writer);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The threads of this process now.
// Whether a process has ended: gone, or a zombie not yet reaped by its parent.
export function processEnded(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
  } catch {
    return true;
  }
}

export function threadCount() {
  return Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
}

// Starts `rounds` Workers, one after another, that each load the addon at
// `addon` and call it over and over (`call`, the source of a function given
// the addon and `workerData`) until they are terminated, at a random point:
// while still loading, or after a random number of this thread's turns with
// the calls under way. Resolves with how many were terminated while calling.
// What a call returns or throws is ignored: the Worker's end is the test.
export async function terminateWhileCalling({ addon, call, rounds, workerData = null }) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addon);
    const call = ${call};
    parentPort.postMessage('calling');
    (function spin() {
      for (let i = 0; i < 20; i++) {
        try {
          const result = call(addon, workerData.data);
          if (result && typeof result.then === 'function') result.then(() => {}, () => {});
        } catch {}
      }
      setImmediate(spin);
    })();`;
  let whileCalling = 0;
  for (let round = 0; round < rounds; round++) {
    const worker = new Worker(source, { eval: true, workerData: { addon, data: workerData } });
    worker.on('error', () => {});
    if (round % 5 !== 0) {
      await new Promise((resolve) => worker.once('message', resolve));
      for (let turns = Math.floor(Math.random() * 4); turns > 0; turns--)
        await new Promise((resolve) => setTimeout(resolve, Math.random() * 3));
      whileCalling++;
    }
    await worker.terminate();
  }
  return whileCalling;
}

// Runs `script` (node -e) as a user of its own, numbered from this process's
// id and the limit so that no other process of the machine (nor a suite or
// run beside this one) is that user's, under a limit of `limit` processes
// and threads for that
// user (RLIMIT_NPROC, which binds no root): the child's own threads alone
// count, and the one past the limit cannot be made. The sanitizer runtime's
// leak checker, which needs a thread of its own at exit, is off there.
// Node itself may hang at its start under the lowest limits (a thread its
// runtime waits for cannot be made): a run that has not ended after two
// minutes is killed, and is seen as a run that printed what it had.
// Resolves with { status, signal, stdout, stderr }.
export function runUnderThreadLimit(limit, script) {
  const uid = 3000000 + (process.pid % 100000) * 100 + (limit % 100);
  const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` };
  const preload = env.LD_PRELOAD;
  delete env.LD_PRELOAD;  // for node alone, not for the tools that start it
  const command = ['--reuid', String(uid), '--regid', String(uid), '--clear-groups', '--',
    '/usr/bin/prlimit', `--nproc=${limit}:${limit}`, '--', '/usr/bin/env',
    ...(preload ? [`LD_PRELOAD=${preload}`] : []), process.execPath, '-e', script];
  return new Promise((resolve) => {
    execFile('/usr/bin/setpriv', command, { env, encoding: 'utf8', timeout: 120_000, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => {
      resolve({ status: error ? error.code ?? null : 0, signal: error?.signal ?? null, stdout, stderr });
    });
  });
}

// The runs of `runUnderThreadLimit` for limits from `low` up, four at a
// time, until a run is `enough` (the limit no longer stands in the way) or
// `high` is passed; resolves with [limit, run] pairs in order.
export async function sweepThreadLimits(low, high, script, enough) {
  const runs = [];
  for (let limit = low; limit <= high; limit += 4) {
    const batch = [];
    for (let l = limit; l < limit + 4 && l <= high; l++) batch.push(runUnderThreadLimit(l, script).then((run) => [l, run]));
    runs.push(...await Promise.all(batch));
    if (runs.some(([, run]) => enough(run))) break;
  }
  return runs;
}

// The processes and threads of the user `uid` now (what RLIMIT_NPROC counts).
export function userTasks(uid) {
  let tasks = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let status;
    try {
      status = fs.readFileSync(`/proc/${entry}/status`, 'utf8');
    } catch {
      continue;  // ended meanwhile
    }
    if (Number(/^Uid:\s+(\d+)/m.exec(status)?.[1]) !== uid) continue;
    tasks += Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 1);
  }
  return tasks;
}

// A host that the user's own other programs leave no room: node runs
// `script` (node -e) as a user of its own (numbered from this process's id
// and `slot`, 0 to 99) under a limit of `limit` processes and threads for
// that user, with `env`. `fill()` starts sleeping processes of that user
// until the user's processes and threads reach the limit, so that no thread
// more can be made in the host; `release()` ends them, by pid, and waits
// until each is gone. The host's standard input is written with `send(line)`;
// `next()` resolves with its next line of output (null once it ended);
// `ended` resolves with { status, signal } when it ends; `stderr()` is what
// it wrote there; `stop()` kills the host and the sleepers left.
export function hostUnderFilledLimit({ limit, slot, script, env }) {
  const uid = 3000000 + (process.pid % 100000) * 100 + (slot % 100);
  const hostEnv = { ...env, ASAN_OPTIONS: `${env.ASAN_OPTIONS ?? ''}:detect_leaks=0` };
  const preload = hostEnv.LD_PRELOAD;
  delete hostEnv.LD_PRELOAD;  // for node alone, not for the tools that start it
  const user = ['--reuid', String(uid), '--regid', String(uid), '--clear-groups', '--'];
  const host = spawn('/usr/bin/setpriv', [...user, '/usr/bin/prlimit', `--nproc=${limit}:${limit}`, '--',
    '/usr/bin/env', ...(preload ? [`LD_PRELOAD=${preload}`] : []), process.execPath, '-e', script],
  { env: hostEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  const ended = new Promise((resolve) => host.once('exit', (status, signal) => resolve({ status, signal })));
  let errors = '';
  host.stderr.on('data', (chunk) => { errors += chunk; });
  const lines = [];
  let wake = null;
  let over = false;
  onLines(host.stdout, (line) => { lines.push(line); wake?.(); });
  host.stdout.once('end', () => { over = true; wake?.(); });
  host.stdin.on('error', () => {});  // a host that ended reads nothing more
  const next = async () => {
    while (lines.length === 0 && !over) await new Promise((resolve) => { wake = resolve; });
    return lines.length ? lines.shift() : null;
  };

  const sleepers = [];
  const plain = { ...process.env };
  delete plain.LD_PRELOAD;
  const uidOf = (pid) => {
    try {
      return Number(/^Uid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1]);
    } catch {
      return null;
    }
  };
  const fill = async () => {
    for (let i = 0; i <= limit; i++) {
      if (userTasks(uid) >= limit) return;
      const sleeper = spawn('/usr/bin/setpriv', [...user, '/bin/sleep', '100000'], { env: plain, stdio: 'ignore' });
      sleeper.exited = new Promise((resolve) => sleeper.once('exit', resolve));
      sleepers.push(sleeper);
      await new Promise((resolve, reject) => {
        sleeper.once('spawn', resolve);
        sleeper.once('error', reject);
      });
      // It counts once it is the user's.
      await waitFor(() => uidOf(sleeper.pid) === uid || sleeper.exitCode !== null || sleeper.signalCode !== null,
        'a sleeper to become the user\'s', 120_000);
    }
    throw new Error(`the user's processes did not reach ${limit}`);
  };
  const release = async () => {
    const ending = sleepers.splice(0);
    for (const sleeper of ending) sleeper.kill('SIGKILL');
    await Promise.all(ending.map((sleeper) => sleeper.exited));
  };
  const stop = async () => {
    if (host.exitCode === null && host.signalCode === null) host.kill('SIGKILL');
    await Promise.all([ended, release()]);
  };
  return { uid, send: (line) => host.stdin.write(`${line}\n`), next, ended, stderr: () => errors, fill, release,
    stop };
}

// The environment for plain programs a test starts (servers, desktops): the
// sanitizer runtime node may be preloaded with stays out of them.
export const plainEnv = (extra = {}) => {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
};

// Resolves with the first line `child` writes to `stream` (trimmed); rejects
// if it ends first.
export function firstLine(child, stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    child.once('exit', () => reject(new Error(`${child.spawnfile} ended before it was ready`)));
  });
}

// A node of the FUSE device, `folder`/`name`, that any user may open, as
// where /dev/fuse is open to all; null where this machine has no FUSE.
export function openFuseDevice(folder, name = 'fuse') {
  if (!fs.existsSync('/dev/fuse')) return null;
  const device = path.join(folder, name);
  const { rdev } = fs.statSync('/dev/fuse');
  execFileSync('mknod', ['-m', '0666', device, 'c', String(Math.floor(rdev / 256)), String(rdev % 256)]);
  return device;
}

// A FUSE mount of `uid`'s at `folder`/fuse in the caller's namespace, as the
// set-user-id mount helper makes one, serving every reader `program`'s
// bytes through `device`. `end` detaches it while its server still answers,
// then ends the server.
export async function fuseMountOf({ device, folder, program, uid, env }) {
  fs.mkdirSync(folder, { mode: 0o755, recursive: true });
  const mounter = spawn('/usr/bin/python3', [path.join(import.meta.dirname, 'lingering_attacker.py'), 'mounted',
    device, folder, program, String(uid)], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  onLines(mounter.stdout, (line) => lines.push(line));
  const exited = new Promise((resolve) => mounter.on('exit', resolve));
  const ready = await waitFor(() => lines.find((line) => line.startsWith('ready ')), `user ${uid}'s FUSE mount`);
  const server = Number(ready.split(' ')[1]);
  return {
    program: path.join(folder, 'fuse', 'program'),
    async end() {
      mounter.kill('SIGKILL');
      await exited;
      execFileSync('umount', ['-l', path.join(folder, 'fuse')]);
      // Unmounted, the server may already have ended on its own.
      try {
        process.kill(server, 'SIGKILL');
      } catch (error) {
        if (error.code !== 'ESRCH') throw error;
      }
      await waitFor(() => processEnded(server), 'the FUSE server to end');
    },
  };
}
