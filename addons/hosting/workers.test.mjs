// Each addon used only from Workers that end by themselves or are terminated
// at random points, while the main thread loads the other addons in several
// orders (test/host.mjs, a host of its own each time): the addon is still
// mapped once its Workers are gone, and what they left with the process
// (blocks on the main queue, pool work, observers, timers, the addon's own
// threads) runs without a crash once the main thread drives the queue,
// activates the application and calls every export itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ADDONS } from './test/calls.mjs';
import { hostEnvironment } from './test/environment.mjs';

const host = new URL('./test/host.mjs', import.meta.url).pathname;
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hosting-workers-'));
const env = hostEnvironment(dir);

// [order, how many of it are loaded before the first Worker]: all the
// others and the UI test driver first (the runtime's unique symbols are
// theirs, and only the loader's own rule for those ever kept an addon
// mapped); reversed with the driver last and nothing first (the main queue
// driven only once the Workers are gone); a shuffle of its own, part of it
// first.
function orders(target, seed) {
  const others = ADDONS.filter((name) => name !== target);
  const shuffled = ['driver', ...others];
  let s = seed;
  for (let i = shuffled.length - 1; i > 0; i--) {
    s = (s * 48271) % 2147483647;
    const j = s % (i + 1);
    [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]];
  }
  return [[['driver', ...others], others.length + 1], [[...others].reverse().concat('driver'), 0],
    [shuffled, s % (shuffled.length + 1)]];
}

function run(target, [order, preloaded], seed) {
  return new Promise((resolve) => {
    execFile(process.execPath, [host, target, order.join(','), String(preloaded), String(seed)],
      { env, encoding: 'utf8', timeout: 300_000, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => resolve({ target, order, preloaded, seed, status: error ? error.code ?? null : 0,
        signal: error?.signal ?? null, stdout, stderr }));
  });
}

test('an addon used only from Workers that end stays mapped, and what they left runs safely', async () => {
  const cases = [];
  for (const target of ADDONS) {
    const seed = 1 + Math.floor(Math.random() * 1e9);
    for (const order of orders(target, seed)) cases.push([target, order, seed]);
  }
  // Three hosts at a time.
  const results = [];
  while (cases.length > 0) results.push(...await Promise.all(cases.splice(0, 3).map((c) => run(...c))));
  const failures = [];
  for (const r of results) {
    const what = `${r.target} (order ${r.order.join(',')}, ${r.preloaded} first, seed ${r.seed})`;
    const line = r.stdout.split('\n').find((l) => l.startsWith('{'));
    const outcome = line ? JSON.parse(line) : null;
    if (r.status !== 0 || r.signal !== null || !outcome) {
      failures.push(`${what}: status ${r.status}, signal ${r.signal}: ${r.stderr.slice(-2000)}`);
    } else if (!outcome.stayed || !Object.values(outcome.mapped).every(Boolean)) {
      failures.push(`${what}: unmapped: ${line}`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(failures, []);
});
