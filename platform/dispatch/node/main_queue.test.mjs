// The main queue, driven by node's event loop through the test addon.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require(process.env.DISPATCH_TEST_ADDON);

// Resolves with the callback's arguments; a ticking interval keeps the loop
// alive meanwhile (the queue's own handles never do) and counts its turns.
function withTicks(start) {
  return new Promise((resolve, reject) => {
    let ticks = 0;
    const interval = setInterval(() => { ticks += 1; }, 1);
    const guard = setTimeout(() => { clearInterval(interval); reject(new Error('queue never drained')); }, 10000);
    start((...args) => {
      clearInterval(interval);
      clearTimeout(guard);
      resolve({ args, ticks });
    });
  });
}

test('the loading thread is the main thread, other threads are not', () => {
  assert.equal(addon.isMainThread(), true);
  assert.equal(addon.isMainThreadFromWorker(), false);
});

test('tasks posted from another thread run on the main thread, in order', async () => {
  const { args } = await withTicks((done) => addon.postFromThread(2000, done));
  assert.deepEqual(args, [2000, true, true]);
});

test('a self-reposting chain drains across turns without blocking the loop', async () => {
  let immediates = 0;
  const counting = setInterval(() => {}, 1000);
  const spin = () => { immediates += 1; if (immediates < 1e6) setImmediate(spin); };
  setImmediate(spin);
  const { args } = await withTicks((done) => addon.chain(300, done));
  clearInterval(counting);
  assert.deepEqual(args, [300]);
  // Each link is its own loop iteration, so immediates ran between them.
  assert.ok(immediates >= 100, `only ${immediates} immediates ran while 300 links drained`);
  immediates = 1e6;
});

test('a main-queue timer fires after its delay', async () => {
  const { args } = await withTicks((done) => addon.after(30, done));
  assert.ok(args[0] >= 29, `fired after ${args[0]} ms`);
  assert.ok(args[0] < 5000);
});
