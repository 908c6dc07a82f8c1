// The shared binding layer's promises, from node: whatever a result's
// building throws, the promise settles, rejected with an Error that tells
// what went wrong, along every road the layer settles one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require(process.env.NAPI_SUPPORT_TEST_ADDON);

// A promise left pending here would leave nothing to keep node's loop
// alive: the runner then fails the test as soon as the loop has drained.
test('a result that cannot be built rejects its promise, whatever was thrown', async () => {
  const roads = ['work', 'late', 'resolveWith'];
  const kinds = [
    ['built', { value: 42 }],
    ['javascript', { error: 'the result cannot be built' }],
    ['standard', { error: 'a library failed while building' }],
    ['allocation', { error: 'std::bad_alloc' }],
    ['other', { error: 'Unknown native failure' }],
  ];
  for (const road of roads) {
    for (const [kind, expected] of kinds) {
      const outcome = await addon.settle(road, kind).then((value) => ({ value }),
        (error) => {
          assert.ok(error instanceof Error, `${road} ${kind}: an Error`);
          return { error: error.message };
        });
      assert.deepEqual(outcome, expected, `${road} ${kind}`);
    }
  }
});
