// The extensions menu as the host drives it: created by route, presented,
// fed its three topics through receive, closed and collected.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import vm from 'node:vm';
import { FakeHost, pngOf, until, turns } from '../../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const panekit = require(process.env.PANEKIT_ADDON);

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const action = (id, more = {}) => ({
  id, name: id.toUpperCase(), title: '', text: '', textColor: [0, 0, 0, 0], enabled: true, iconModified: 0,
  requestsAccess: false, ...more,
});
const toolbar = (actions, more = {}) => ({
  pinnedExtensionIds: [], actions, reloadRequired: false, activeToolbarExtensionIds: [], activeTabId: 7, ...more,
});
const sizes = (host) => host.commands('setComponentSize').map((c) => c.payload);

test('presenting subscribes the three topics and reports the loading list, then each view its size', async () => {
  const host = new FakeHost(panekit, '/ui/browser-action-list');
  host.present();
  assert.deepEqual(host.subscriptions(), [
    ['ui.theme', 'w1'], ['extensions.toolbar', 'p1:w1'], ['extensions.toolbarIcons', 'p1:w1'],
    ['ui.extensionsMenu', 'w1'],
  ]);
  assert.deepEqual(sizes(host), [{ width: 300, height: 143 }]);

  // The empty-store line is 16 points taller than the loading line.
  host.state('extensions.toolbar', 'p1:w1', toolbar([]));
  await until(() => sizes(host).length === 2, 'the empty list');
  assert.deepEqual(sizes(host)[1], { width: 300, height: 159 });

  // Two actions, one asking for access: a 30-point label and two rows, then two 38-point rows.
  host.state('extensions.toolbar', 'p1:w1', toolbar([action('a', { requestsAccess: true }), action('b')]));
  await until(() => sizes(host).length === 3, 'the list');
  assert.deepEqual(sizes(host)[2], { width: 300, height: 6 + 34 + 42 + 64 + 76 + 6 + 20 + 45 });

  // The remove dialog has no footer.
  host.state('ui.extensionsMenu', 'w1', { transientUi: { kind: 'remove-dialog', extensionId: 'b' } });
  await until(() => sizes(host).length === 4, 'the dialog');
  assert.deepEqual(sizes(host)[3], { width: 300, height: 6 + 48 + 96 + 6 + 20 });
  // Several changes in one turn cost one rebuild.
  host.state('ui.extensionsMenu', 'w1', { transientUi: null });
  host.state('extensions.toolbar', 'p1:w1', toolbar([action('a')]));
  await until(() => sizes(host).length === 5, 'the list again');
  await turns();
  assert.equal(sizes(host).length, 5);
  assert.deepEqual(host.commands().filter((c) => c.action !== 'setComponentSize'), []);
  host.close();
});

test('closing with icons and a rebuild still queued, then collecting, delivers nothing more', async () => {
  const icon = `data:image/png;base64,${pngOf(16, 16).toString('base64')}`;
  let host = new FakeHost(panekit, '/ui/browser-action-list');
  host.present();
  host.state('extensions.toolbar', 'p1:w1', toolbar([action('a'), action('b')]));
  host.state('extensions.toolbarIcons', 'p1:w1', { icons: { a: icon, b: 'not a data url' } });
  const seen = host.messages.length;
  host.close();
  const messages = host.messages;
  host = null;
  for (let i = 0; i < 3; i++) {
    gc();
    await turns(3);
  }
  assert.equal(messages.length, seen);
});
