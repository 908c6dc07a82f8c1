// The permission prompt as the host drives it: presented, sent its question,
// asked for its reload state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { FakeHost, pngOf, until, turns } from '../../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const panekit = require(process.env.PANEKIT_ADDON);

test('permission prompt: one question topic, one icon fetch, the choices in the reload state', async () => {
  const host = new FakeHost(panekit, '/ui/permissions-dialog', { images: { 'icon.png': pngOf(200, 200) } });
  assert.deepEqual(JSON.parse(host.surface.exportReloadState()).view,
    { generation: -1, remember: false, addingAnyway: false, expanded: [] });
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.permissionPrompt', 'w1:l1']]);

  const context = { generation: 2, extensionName: 'Grammar Helper', extensionIconUrl: 'icon.png' };
  host.state('ui.permissionPrompt', 'w1:l1', { context });
  // The same question again, while the icon is on its way and after it came.
  host.state('ui.permissionPrompt', 'w1:l1', { context: { ...context, warnings: [] } });
  await until(() => host.fetched().length === 1, 'the icon fetch');
  await turns();
  host.state('ui.permissionPrompt', 'w1:l1', { context });
  await turns();
  assert.deepEqual(host.fetched(), ['icon.png']);
  assert.deepEqual(JSON.parse(host.surface.exportReloadState()).view,
    { generation: 2, remember: false, addingAnyway: false, expanded: [] });
  // Presenting asks for nothing but the two topics and the icon.
  assert.deepEqual(host.commands(), []);
  host.close();
});
