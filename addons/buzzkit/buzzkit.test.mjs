// buzzkit through node: each call returns first, and the pattern is played
// afterwards from the main queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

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
