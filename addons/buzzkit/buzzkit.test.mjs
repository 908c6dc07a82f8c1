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
