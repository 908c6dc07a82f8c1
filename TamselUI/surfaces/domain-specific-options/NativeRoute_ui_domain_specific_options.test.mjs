// The site options popover as the host drives it: create, receive and
// setPresented through panekit.node, with the shared fake host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import vm from 'node:vm';
import { FakeHost, until, turns } from '../../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const panekit = require(process.env.PANEKIT_ADDON);
const route = '/ui/domain-specific-options';

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const context = (generation, secure) => ({
  context: {
    generation, pageId: 'page1', url: 'https://www.example.com/a', domain: 'example.com',
    origin: 'https://www.example.com', secure, adBlockSite: 'example.com',
  },
});
const queries = {
  'profile.getDomainPermissions': { permissions: { camera: { allowed: true, denied: false } } },
  'profile.getOriginDevicePermissions': {
    permissions: { serial: [], bluetooth: [], hid: [], usb: [], blocked: { serial: false, bluetooth: false, hid: false, usb: false } },
  },
  'tabs.getCertificateInfo': {
    certificate: { subject: 'CN=x', issuer: 'CN=y', validFrom: 'a', validTo: 'b', protocol: 'TLS 1.3', fingerprint: 'AB' },
  },
};

test('presenting subscribes in order, reports the unavailable label, then loads and is ready', async () => {
  const host = new FakeHost(panekit, route, { queries });
  host.present();
  const sent = host.messages.map((m) => (m.kind === 'command' ? m.command.action : `${m.kind}:${m.topic ?? m.signal}`));
  assert.deepEqual(sent, [
    'state:ui.theme', 'state:profile.adBlock', 'observe:profile.domainPermissionsUpdated',
    'observe:profile.originDevicePermissionsUpdated', 'state:ui.siteControls', 'setComponentSize',
  ]);
  const first = host.commands('setComponentSize')[0].payload;
  assert.equal(first.width, 235);
  assert.ok(first.height > 40 + 17 && first.height < 40 + 60, JSON.stringify(first));

  host.state('ui.theme', 'w1', { resolvedTheme: 'dark' });
  host.state('profile.adBlock', 'w1', { state: { kind: 'active' }, exceptedSites: [] });
  host.state('ui.siteControls', 'w1:l1', context(1, true));
  assert.equal(host.of('query').length, 0);  // the loads start on a later turn
  await until(() => host.of('ready').length === 1, 'ready');
  assert.deepEqual(host.of('query').map((m) => m.query.action),
    ['getDomainPermissions', 'getOriginDevicePermissions', 'getCertificateInfo']);
  assert.deepEqual(host.commands('setComponentSize').at(-1).payload, { width: 235, height: 314 });

  const exported = JSON.parse(host.surface.exportReloadState());
  assert.deepEqual(Object.keys(exported.view).sort(), ['dropdown', 'scroll', 'state']);
  assert.equal(exported.view.state.pageId, 'page1');
  assert.deepEqual(exported.view.state.permissions, { camera: { allowed: true, denied: false } });
  host.close();
});

test('closing with loads and a pass pending, then collecting, delivers nothing more', async () => {
  let host = new FakeHost(panekit, route, { queries });
  host.present();
  host.state('ui.theme', 'w1', { resolvedTheme: 'light' });
  host.state('profile.adBlock', 'w1', { state: { kind: 'active' }, exceptedSites: [] });
  host.state('ui.siteControls', 'w1:l1', context(1, true));
  await until(() => host.of('ready').length === 1, 'ready');
  // A signalled load, a new generation's loads and a pass on their way.
  host.receive({ kind: 'signal', signal: 'profile.domainPermissionsUpdated' }, { domain: 'example.com' });
  host.state('ui.siteControls', 'w1:l1', context(2, true));
  host.close();
  const messages = host.messages;
  const count = messages.length;
  host = null;
  gc();
  await turns(20);
  await new Promise((resolve) => setTimeout(resolve, 250));
  gc();
  assert.equal(messages.length, count);
});
