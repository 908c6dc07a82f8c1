// buzzkit through node: each call returns first, and the pattern is played
// afterwards from the main queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';

const require = createRequire(import.meta.url);
const buzzkit = require(process.env.BUZZKIT_ADDON);
const driver = require(process.env.DESKTOP_TEST_DRIVER);

const turn = () => new Promise((resolve) => setImmediate(resolve));

test('patterns by name, alignment for anything else, played after the call returns', async () => {
  driver.reset();
  assert.deepEqual(Object.keys(buzzkit), ['performHapticFeedback']);
  const calls = [['generic'], ['levelChange'], ['alignment'], ['Generic'], [5], []];
  for (const args of calls) {
    assert.equal(buzzkit.performHapticFeedback(...args), undefined);
  }
  assert.deepEqual(driver.performedHaptics(), [], 'nothing is played inside the call');
  for (let i = 0; i < 10 && driver.performedHaptics().length < calls.length; i++) await turn();
  assert.deepEqual(driver.performedHaptics(), [0, 2, 1, 1, 1, 1]);
});

// The main queue is the initial thread's. A Worker that loads an addon which
// drives the main queue, before this thread loads one, takes nothing with it
// when it ends: haptics asked for afterwards on this thread still play. Each
// case runs in a fresh node, where nothing has driven the queue yet.
test('a Worker that loaded a main-queue addon and ended leaves the haptics playing', () => {
  for (const addon of ['PANEKIT_ADDON', 'SOUNDTAP_ADDON', 'KEYCEREMONY_ADDON']) {
    const script = `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker("require(require('node:worker_threads').workerData); " +
        "require('node:worker_threads').parentPort.postMessage('loaded'); setInterval(() => {}, 1000);",
        { eval: true, workerData: process.env.${addon} });
      worker.once('error', (error) => { console.log('worker failed: ' + error.message); process.exit(1); });
      worker.once('message', async () => {
        // Loaded here while the Worker still lives, then the Worker ends.
        const buzzkit = require(process.env.BUZZKIT_ADDON);
        const driver = require(process.env.DESKTOP_TEST_DRIVER);
        await worker.terminate();
        driver.reset();
        buzzkit.performHapticFeedback('generic');
        const keep = setInterval(() => {}, 1000);
        for (let i = 0; i < 200 && driver.performedHaptics().length === 0; i++)
          await new Promise((resolve) => setTimeout(resolve, 5));
        clearInterval(keep);
        console.log(JSON.stringify(driver.performedHaptics()));
      });`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, `${addon}: ${run.stdout} ${run.stderr}`);
    assert.equal(run.stdout.trim(), '[0]', `${addon}: ${run.stderr}`);
  }
});

// A host plays feedback for as long as it runs: what it keeps must not grow
// with the calls. A fresh node without the driver (no one to read a
// journal) makes 4 million calls of the export, another as many of a plain
// function; the first may grow no more than the second. ASan's quarantine,
// which holds freed blocks back, is turned off in both, or every block a
// posted task frees would count as held.
test('4 million haptic calls grow the host no more than 4 million plain calls', (t) => {
  const grow = (call) => {
    const script = `
      const buzzkit = require(process.env.BUZZKIT_ADDON);
      const plain = (pattern) => { globalThis.last = pattern; };
      const call = ${call};
      const rss = () => process.memoryUsage().rss;
      const batch = async (n) => {
        for (let i = 0; i < n; i += 50000) {
          for (let j = 0; j < 50000; j++) call('generic');
          // The main queue plays what was posted before the next batch.
          await new Promise((resolve) => setImmediate(resolve));
          await new Promise((resolve) => setImmediate(resolve));
        }
      };
      (async () => {
        await batch(200000);
        globalThis.gc?.();
        const before = rss();
        await batch(4000000);
        globalThis.gc?.();
        console.log(rss() - before);
      })();`;
    const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0` };
    delete env.DISPLAY;
    const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', env, timeout: 600000 });
    assert.equal(run.status, 0, run.stderr);
    return Number(run.stdout.trim());
  };
  const plain = grow('plain');
  const haptic = grow('buzzkit.performHapticFeedback');
  const MiB = 1024 * 1024;
  t.diagnostic(`grown: haptic calls ${(haptic / MiB).toFixed(1)} MiB, plain ones ${(plain / MiB).toFixed(1)} MiB`);
  assert.ok(haptic <= plain + 12 * MiB, `haptic calls grew ${(haptic / MiB).toFixed(1)} MiB, plain ones ${(plain / MiB).toFixed(1)} MiB`);
});
