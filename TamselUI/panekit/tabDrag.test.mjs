// The recent-tabs switcher, the dragged tab's card and the split drop zones
// as the host drives them: the built addon, the fake host, real turns of
// node's event loop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { FakeHost, pngOf, until, turns } from '../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.PANEKIT_ADDON;
const panekit = require(addonPath);
const supportPath = new URL('../bridge/NativeFakeHost_test_support.mjs', import.meta.url).href;

// A switcher snapshot of `count` items, one region and one label each.
function switcher(generation, selection, count, { phase = 'visible' } = {}) {
  const items = Array.from({ length: count }, (_, i) => ({
    id: `t${i}`, title: `Tab ${i}`,
    regions: [{
      key: `r${i}`, x: 0, y: 0, width: 1, height: 1, url: `https://e${i}.test/`,
      ...(i === 0 ? { screenshotPath: 'shot.png?a=1', screenshotUpdatedAt: 7 } : {}),
      ...(i === 1 ? { screenshotPath: 'plain.png?a=1' } : {}),
      ...(i === 2 ? { faviconUrl: 'rf.png' } : {}),
    }],
    labels: [{
      title: `Tab ${i}`, icon: 'world',
      ...(i === 3 ? { faviconUrl: 'lf.png' } : {}),
      ...(i === 4 ? { companionImageUrl: 'avatar.png' } : {}),
    }],
  }));
  return { phase, generation, selection, native: { activeTabId: 't0', items, columns: 3, width: 500, height: 360 } };
}

test('switcher: images once per generation, ready a turn later, once per generation', async () => {
  const images = { 'shot.png?a=1&v=7.0': pngOf(40, 30), 'plain.png?a=1': pngOf(40, 30), 'rf.png': pngOf(16, 16),
    'lf.png': pngOf(16, 16), 'avatar.png': pngOf(20, 20) };
  const host = new FakeHost(panekit, '/ui/tab-recency-switcher', { images });
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.tabRecencySwitcher', 'w1']]);

  host.state('ui.tabRecencySwitcher', 'w1', switcher(9, 0, 5));
  assert.deepEqual(host.commands('tabRecencySwitcherReady'), []);
  await until(() => host.commands('tabRecencySwitcherReady').length === 1, 'ready');
  assert.deepEqual(host.commands('tabRecencySwitcherReady')[0].payload, { generation: 9, tabCount: 5 });
  assert.deepEqual(host.fetched().sort(), ['avatar.png', 'lf.png', 'plain.png?a=1', 'rf.png', 'shot.png?a=1&v=7.0']);

  // Only the selection moves: nothing fetched, no ready.
  const fetchedBefore = host.fetched().length;
  host.state('ui.tabRecencySwitcher', 'w1', switcher(9, 2, 5));
  await turns();
  assert.equal(host.fetched().length, fetchedBefore);
  assert.equal(host.commands('tabRecencySwitcherReady').length, 1);

  // Two generations in one turn: only the later one is answered.
  host.state('ui.tabRecencySwitcher', 'w1', switcher(10, 0, 5));
  host.state('ui.tabRecencySwitcher', 'w1', switcher(11, 0, 4));
  await until(() => host.commands('tabRecencySwitcherReady').length === 2, 'the second ready');
  await turns();
  assert.deepEqual(host.commands('tabRecencySwitcherReady').map((c) => c.payload),
    [{ generation: 9, tabCount: 5 }, { generation: 11, tabCount: 4 }]);

  // Idle, then a generation already prepared: no second ready, nothing logged.
  host.state('ui.tabRecencySwitcher', 'w1', { phase: 'idle' });
  host.state('ui.tabRecencySwitcher', 'w1', switcher(11, 0, 4));
  await turns();
  assert.equal(host.commands('tabRecencySwitcherReady').length, 2);
  assert.deepEqual(host.of('log'), []);
  host.close();
});

test('dragged-tab card: the same two images are fetched once', async () => {
  const host = new FakeHost(panekit, '/ui/drag-overlay', { images: { 's.png': pngOf(60, 40), 'f.png': pngOf(16, 16) } });
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.dragCard', 'l1']]);
  const card = (progress) => ({ card: { title: 'Docs', count: 1, faviconUrl: 'f.png', screenshotUrl: 's.png',
    tabWidth: 180, tabHeight: 36, progress, present: true, theme: 'light' } });
  host.state('ui.dragCard', 'l1', card(0));
  host.state('ui.dragCard', 'l1', card(0.5));
  await until(() => host.fetched().length === 2, 'the fetches');
  await turns();
  assert.deepEqual(host.fetched().sort(), ['f.png', 's.png']);
  assert.deepEqual(host.commands(), []);
  host.close();
});

test('drop zones: present subscribes the targets under the layer', () => {
  const host = new FakeHost(panekit, '/ui/tab-detach-overlay');
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.tabDragTargets', 'l1']]);
  host.close();
});

test('drop zones: the endless shimmer keeps no timer, so the process ends', () => {
  // In a process of its own, left to end by itself with the sweep running.
  const script = `
    const { FakeHost } = await import(${JSON.stringify(supportPath)});
    const { createRequire } = await import('node:module');
    const panekit = createRequire(import.meta.url)(${JSON.stringify(addonPath)});
    const host = new FakeHost(panekit, '/ui/tab-detach-overlay');
    host.present();
    host.state('ui.tabDragTargets', 'l1', { status: 'enabled', accent: '#ff0000',
      zones: [{ side: 'left', x: 0, y: 0, width: 300, height: 400, highlighted: true }] });
    setTimeout(() => console.log('shown'), 10);
  `;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'shown');
});
