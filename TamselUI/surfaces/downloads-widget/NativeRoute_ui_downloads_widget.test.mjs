// The downloads popover as the host drives it: the built addon, the fake
// host, real turns of node's event loop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { FakeHost, until } from '../../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.PANEKIT_ADDON;
const panekit = require(addonPath);
const supportPath = new URL('../../bridge/NativeFakeHost_test_support.mjs', import.meta.url).href;

const item = (id, status, extra = {}) => ({
  downloadId: id, filename: `${id}.pdf`, status, totalBytes: 2048, savePath: `/tmp/${id}.pdf`, ...extra,
});

test('present subscribes the window\'s list, asks for it and reports each state\'s size', async () => {
  const host = new FakeHost(panekit, '/ui/downloads-widget');
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['downloads.widget', 'w1']]);
  assert.deepEqual(host.commands('refreshWidget'), [{ domain: 'downloads', action: 'refreshWidget', payload: {} }]);
  const sizes = () => host.commands('setComponentSize').map((c) => [c.payload.width, c.payload.height]);
  assert.deepEqual(sizes(), [[300, 163]]);  // loading

  const steps = [
    [{ downloads: [] }, [300, 159]],
    [{ downloads: [item('d1', 'completed')] }, [300, 153]],
    [{ downloads: [item('d1', 'downloading', { receivedBytes: 10, progress: 1 })] }, [300, 163]],
  ];
  for (const [body, size] of steps) {
    const before = sizes().length;
    host.state('downloads.widget', 'w1', body);
    await until(() => sizes().length === before + 1, `the size of ${JSON.stringify(body)}`);
    assert.deepEqual(sizes().at(-1), size);
  }
  assert.deepEqual(host.of('log'), []);
  host.dismiss();
  assert.deepEqual(host.of('state').filter((m) => m.action === 'unsubscribe').map((m) => m.topic).sort(),
    ['downloads.widget', 'ui.theme']);
  host.close();
});

test('with the spinner and then a pulsing bar on screen, the process ends by itself', () => {
  // In a process of its own, left to end with the endless animations in place.
  const script = `
    const { FakeHost } = await import(${JSON.stringify(supportPath)});
    const { createRequire } = await import('node:module');
    const panekit = createRequire(import.meta.url)(${JSON.stringify(addonPath)});
    const host = new FakeHost(panekit, '/ui/downloads-widget');
    host.present();
    setTimeout(() => {
      host.state('downloads.widget', 'w1', { downloads: [{ downloadId: 'd1', filename: 'a.zip',
        status: 'downloading', totalBytes: 0, receivedBytes: 5, savePath: '/tmp/a.zip' },
        { downloadId: 'd2', filename: 'b.zip', status: 'completed', totalBytes: 5, savePath: '/tmp/b.zip' }] });
      const check = (left) => {
        if (host.commands('setComponentSize').length === 2 || left === 0) console.log('shown', host.commands('setComponentSize').length);
        else setTimeout(() => check(left - 1), 5);
      };
      check(1000);
    }, 10);
  `;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'shown 2');
});
