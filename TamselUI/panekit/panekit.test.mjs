// panekit as the host uses it: required by node, surfaces created by route
// and driven through their methods, messages arriving at the callback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';
import { spawnSync } from 'node:child_process';
import { FakeHost, pngOf, until, turns } from '../bridge/NativeFakeHost_test_support.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.PANEKIT_ADDON;
const panekit = require(addonPath);

const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });
const routes = [
  'bookmark-editor', 'bookmarks-widget', 'browser-action-list', 'copy-toast', 'domain-specific-options',
  'download-arrival', 'downloads-widget', 'drag-overlay', 'find-on-page', 'fullscreen-warning', 'hung-page',
  'permissions-dialog', 'settings-options', 'split-view-menu', 'tab-detach-overlay', 'tab-hover-popover',
  'tab-recency-switcher', 'tooltip',
];

// A surface whose messages are collected, parsed.
function open(route = '/ui/hung-page') {
  const messages = [];
  const surface = panekit.create(route, scope, (text) => messages.push(JSON.parse(text)));
  return { surface, messages };
}

test('exports: an enumerable revision, a hidden create', () => {
  assert.deepEqual(Object.keys(panekit), ['revision']);
  assert.match(panekit.revision, /^[0-9a-f]{64}$/);
  assert.equal(typeof panekit.create, 'function');
});

test('create refuses bad arguments with the exact texts', () => {
  assert.throws(() => panekit.create('/ui/tooltip', scope), { name: 'TypeError', message: 'Expected route, scope and callback' });
  assert.throws(() => panekit.create(), { name: 'TypeError', message: 'Expected route, scope and callback' });
  assert.throws(() => panekit.create(5, scope, () => {}), { message: 'Native UI bridge call failed' });
  assert.throws(() => panekit.create('/ui/tooltip', scope, 'not a function'), { message: 'Native UI bridge call failed' });
  assert.throws(() => panekit.create('/ui/nope', scope, () => {}), { message: 'Unknown native UI route: /ui/nope' });
  assert.throws(() => panekit.create('', scope, () => {}), { message: 'Unknown native UI route: ' });
  assert.throws(() => panekit.create('/ui/tooltip', '{"windowId":"w","layerId":"l"}', () => {}),
    (error) => error instanceof Error && /profileId/.test(error.message));
  assert.throws(() => panekit.create('/ui/tooltip', 'not json', () => {}), Error);
});

test('every route creates a surface; the wrong case does not', () => {
  for (const name of routes) {
    const surface = panekit.create(`/ui/${name}`, scope, () => {});
    assert.ok(Buffer.isBuffer(surface.handle) && surface.handle.length === 8, name);
    assert.notEqual(surface.handle.readBigUInt64LE(0), 0n, name);
    surface.close();
  }
  assert.throws(() => panekit.create('/ui/Tooltip', scope, () => {}), { message: 'Unknown native UI route: /ui/Tooltip' });
  assert.throws(() => panekit.create('/UI/tooltip', scope, () => {}), { message: 'Unknown native UI route: /UI/tooltip' });
});

test('presenting delivers before returning; the ready follows the state a later turn', async () => {
  const { surface, messages } = open();
  surface.setPresented(true);
  assert.deepEqual(messages, [{ kind: 'state', action: 'subscribe', topic: 'ui.theme', key: 'w1' }]);
  surface.receive('{"kind":"presentation","presentation":4}');
  surface.receive('{"kind":"state","topic":"ui.theme","key":"w1"}', '{"resolvedTheme":"dark"}');
  assert.equal(messages.length, 1);  // not within the same call
  await until(() => messages.length === 2, 'ready');
  assert.deepEqual(messages[1], { kind: 'ready', presentation: 4, answers: 1 });
  surface.setPresented(false);
  assert.deepEqual(messages[2], { kind: 'state', action: 'unsubscribe', topic: 'ui.theme', key: 'w1' });
  surface.close();
});

test('the copy toast follows its topic and sends nothing else', async () => {
  const { surface, messages } = open('/ui/copy-toast');
  surface.setPresented(true);
  assert.deepEqual(messages, [
    { kind: 'state', action: 'subscribe', topic: 'ui.theme', key: 'w1' },
    { kind: 'state', action: 'subscribe', topic: 'notifications.copyToast', key: 'w1:l1' },
  ]);
  surface.receive('{"kind":"state","topic":"ui.theme","key":"w1"}', '{"resolvedTheme":"dark"}');
  surface.receive('{"kind":"state","topic":"notifications.copyToast","key":"w1:l1"}',
    '{"message":"Copied","variant":"link"}');
  await until(() => messages.length === 3, 'ready');
  assert.equal(messages[2].kind, 'ready');
  assert.equal(messages[2].answers, 2);
  surface.setPresented(false);
  assert.deepEqual(messages.slice(3).map((m) => [m.action, m.topic]).sort(), [
    ['unsubscribe', 'notifications.copyToast'], ['unsubscribe', 'ui.theme'],
  ]);
  surface.close();
});

test('the fullscreen warning subscribes its own topic', () => {
  const { surface, messages } = open('/ui/fullscreen-warning');
  surface.setPresented(true);
  assert.deepEqual(messages[1], { kind: 'state', action: 'subscribe', topic: 'notifications.fullscreenWarning', key: 'w1:l1' });
  surface.close();
});

test('argument rules of the methods', () => {
  const { surface, messages } = open();
  assert.equal(surface.setPresented(), undefined);
  assert.equal(surface.setPresented(true, false), undefined);
  assert.deepEqual(messages, []);
  assert.throws(() => surface.setPresented('yes'), { message: 'Native UI bridge call failed' });
  assert.equal(surface.receive(), undefined);
  surface.receive('{"kind":"mystery"}');
  surface.receive('{"kind":"mystery"}', 'a string body');
  surface.receive('{"kind":"mystery"}', Buffer.from('bytes'));
  surface.receive('{"kind":"mystery"}', undefined);
  assert.throws(() => surface.receive('{"kind":"mystery"}', null), { message: 'Native UI bridge call failed' });
  assert.throws(() => surface.receive('{"kind":"mystery"}', 5), { message: 'Native UI bridge call failed' });
  assert.throws(() => surface.receive(5), { message: 'Native UI bridge call failed' });
  assert.throws(() => surface.receive('not json'), Error);
  assert.equal(surface.restoreReloadState(), undefined);
  assert.throws(() => surface.restoreReloadState('{oops'), Error);
  assert.equal(surface.isFocused(), false);
  assert.equal(surface.focus(), false);  // not presented
  assert.throws(() => surface.focus.call({}), { message: 'Native UI bridge call failed' });
  surface.close();
});

// A setter the host (or a page's code that reached it) put on
// Object.prototype neither takes the view's address nor leaves the surface
// without a handle of its own.
test('the handle is the surface\'s own property, whatever Object.prototype holds', () => {
  let taken = null;
  Object.defineProperty(Object.prototype, 'handle', { set(value) { taken = value; }, configurable: true });
  let surface;
  try {
    surface = panekit.create('/ui/tooltip', scope, () => {});
  } finally {
    delete Object.prototype.handle;
  }
  assert.equal(taken, null);
  assert.ok(Object.hasOwn(surface, 'handle'));
  assert.ok(Buffer.isBuffer(surface.handle) && surface.handle.length === 8);
  assert.deepEqual(Object.getOwnPropertyDescriptor(surface, 'handle'),
    { value: surface.handle, writable: true, enumerable: true, configurable: true });
  surface.close();
});

// Another addon's wrapped object handed in as `this` is no surface: its
// native object is never taken for one (child processes: read as a surface,
// it would be undefined behaviour).
test('methods called on another addon\'s wrapped object refuse it', () => {
  const script = `
    const panekit = require(${JSON.stringify(addonPath)});
    const soundtap = require(${JSON.stringify(process.env.SOUNDTAP_ADDON)});
    const surface = panekit.create('/ui/tooltip', ${JSON.stringify(scope)}, () => {});
    const other = new soundtap.AudioWrapper();
    const outcomes = [];
    for (const name of ['receive', 'setPresented', 'focus', 'isFocused', 'exportReloadState', 'restoreReloadState',
                        'close']) {
      try {
        surface[name].call(other, '{}');
        outcomes.push(name + ' answered');
      } catch (error) {
        outcomes.push(name + ' ' + error.message);
      }
    }
    other.dispose();
    surface.close();
    console.log(JSON.stringify(outcomes));`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, run.stderr);
  assert.doesNotMatch(run.stderr, /runtime error/);
  assert.deepEqual(JSON.parse(run.stdout), ['receive', 'setPresented', 'focus', 'isFocused', 'exportReloadState',
    'restoreReloadState', 'close'].map((name) => `${name} Native UI bridge call failed`));
});

test('reload state: export, restore into a fresh surface, which is ready at once', () => {
  const first = open();
  first.surface.setPresented(true);
  first.surface.receive('{"kind":"state","topic":"ui.theme","key":"w1"}', '{"resolvedTheme":"dark"}');
  const state = JSON.parse(first.surface.exportReloadState());
  assert.deepEqual(state, { bridge: { states: { 'ui.theme:w1': { resolvedTheme: 'dark' } }, queries: {} }, view: null });
  first.surface.close();

  const second = open();
  second.surface.restoreReloadState(JSON.stringify(state));
  second.surface.setPresented(true);
  assert.deepEqual(second.messages, [
    { kind: 'state', action: 'subscribe', topic: 'ui.theme', key: 'w1' },
    { kind: 'ready', presentation: 0, answers: 0 },
  ]);
  second.surface.close();
});

test('after close every method but close throws and nothing queued arrives', async () => {
  const { surface, messages } = open();
  surface.receive('{"kind":"settle"}');  // a ready two main-queue turns away
  surface.close();
  surface.close();
  for (const call of [
    () => surface.receive('{"kind":"settle"}'), () => surface.setPresented(true), () => surface.focus(),
    () => surface.isFocused(), () => surface.exportReloadState(), () => surface.restoreReloadState('{}'),
  ]) {
    assert.throws(call, { message: 'Native UI surface is closed' });
  }
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(messages, []);
});

test('messages emitted outside setPresented arrive on a later turn, in order', async () => {
  const { surface, messages } = open();
  surface.receive('{"kind":"settle"}');
  assert.deepEqual(messages, []);
  await until(() => messages.length === 1, 'ready');
  assert.equal(messages[0].kind, 'ready');
  // With that delivery behind it, presenting delivers synchronously again.
  surface.setPresented(true);
  assert.equal(messages.length, 2);
  surface.close();
});

test('closing from inside the replay stops it', () => {
  const seen = [];
  let surface;
  surface = panekit.create('/ui/hung-page', scope, (text) => {
    seen.push(JSON.parse(text).kind);
    surface.close();
  });
  surface.restoreReloadState('{"bridge":{"states":{"ui.theme:w1":{}}}}');
  surface.setPresented(true);  // emits subscribe, then ready
  assert.deepEqual(seen, ['state']);
});

test('a throwing callback during the replay throws from setPresented', () => {
  const surface = panekit.create('/ui/hung-page', scope, () => { throw new Error('host failed'); });
  assert.throws(() => surface.setPresented(true), { message: 'host failed' });
  surface.close();
});

test('a nested setPresented does not overtake older messages', async () => {
  const kinds = [];
  let surface;
  let nested = false;
  surface = panekit.create('/ui/hung-page', scope, (text) => {
    const message = JSON.parse(text);
    kinds.push(`${message.kind}:${message.action ?? ''}`);
    if (!nested) {
      nested = true;
      surface.setPresented(false);  // emits an unsubscribe from inside the replay
    }
  });
  surface.restoreReloadState('{"bridge":{"states":{"ui.theme:w1":{}}}}');
  surface.setPresented(true);  // subscribe, ready
  assert.deepEqual(kinds, ['state:subscribe', 'ready:']);
  await until(() => kinds.length === 3, 'the nested message');
  assert.deepEqual(kinds, ['state:subscribe', 'ready:', 'state:unsubscribe']);
  surface.close();
});

test('an exception thrown by the callback on a later turn is reported', () => {
  // In a process of its own: the report is an uncaught exception there.
  const script = `
    const panekit = require(${JSON.stringify(addonPath)});
    process.on('uncaughtException', (error) => { console.log('reported: ' + error.message); process.exit(0); });
    const surface = panekit.create('/ui/hung-page', '{"windowId":"w","layerId":"l","profileId":"p"}',
      () => { throw new Error('late failure'); });
    surface.receive('{"kind":"settle"}');
    setTimeout(() => { console.log('not reported'); process.exit(1); }, 5000);
  `;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(run.stdout.trim(), 'reported: late failure', run.stderr);
});

test('calls from a worker thread fail with the main-thread message', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const panekit = require(${JSON.stringify(addonPath)});
    try {
      panekit.create('/ui/tooltip', '{"windowId":"w","layerId":"l","profileId":"p"}', () => {});
      parentPort.postMessage('created');
    } catch (error) {
      parentPort.postMessage(error.message);
    }
  `, { eval: true });
  const answer = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.equal(answer, 'Native UI requires the AppKit main thread');
});

// ---- the small surfaces, through the fake host ----------------------------

test('split-view menu: one favicon fetch and one size report for its snapshots', async () => {
  const host = new FakeHost(panekit, '/ui/split-view-menu', { images: { 'f.png': pngOf(16, 16) } });
  host.present();
  const menu = (title) => ({
    phase: 'open', generation: 4,
    native: { even: true, left: { title: 'A' }, right: { title, faviconUrl: 'f.png' } },
  });
  host.state('ui.splitViewMenu', 'w1', menu('B'));
  await until(() => host.commands('setComponentSize').length === 1, 'the size report');
  assert.deepEqual(host.commands('setComponentSize'),
    [{ domain: 'ui', action: 'setComponentSize', payload: { width: 240, height: 231 } }]);
  host.state('ui.splitViewMenu', 'w1', menu('B again'));
  await turns();
  assert.deepEqual(host.fetched(), ['f.png']);
  assert.equal(host.commands('setComponentSize').length, 1);
  host.close();
});

test('find bar: present subscribes its two topics and reports 400 × 92', () => {
  const host = new FakeHost(panekit, '/ui/find-on-page');
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.findOnPage', 'w1:l1'], ['chat.pageFindResults', 'l1']]);
  assert.deepEqual(host.commands('setComponentSize'),
    [{ domain: 'ui', action: 'setComponentSize', payload: { width: 400, height: 92 } }]);
  host.close();
});

test('tooltip: the measured size follows a turn later, for the current request only', async () => {
  const host = new FakeHost(panekit, '/ui/tooltip');
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.tooltip', 'l1']]);
  const tooltip = (requestId, shortcutKeys) => ({
    tooltip: { requestId, text: 'Back', shortcut: '', platform: 'mac', shortcutKeys, maxWidth: 300, maxHeight: 200 },
  });
  host.state('ui.tooltip', 'l1', tooltip('r1', []));
  assert.deepEqual(host.commands('tooltipMeasured'), []);
  await until(() => host.commands('tooltipMeasured').length === 1, 'the report');
  const [first] = host.commands('tooltipMeasured');
  assert.equal(first.payload.requestId, 'r1');
  assert.equal(first.payload.height, 48);
  assert.ok(first.payload.width > 20 && first.payload.width <= 300);

  host.state('ui.tooltip', 'l1', tooltip('r2', ['⌘', '[']));
  host.state('ui.tooltip', 'l1', tooltip('r3', ['⌘', '[']));
  await until(() => host.commands('tooltipMeasured').length === 2, 'the second report');
  await turns();
  const reports = host.commands('tooltipMeasured');
  assert.equal(reports.length, 2);
  assert.equal(reports[1].payload.requestId, 'r3');
  assert.equal(reports[1].payload.height, 50);
  host.close();
});

test('page-not-responding prompt: presenting sends nothing but the theme subscription', async () => {
  const host = new FakeHost(panekit, '/ui/hung-page');
  host.present();
  await turns();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1']]);
  assert.deepEqual(host.commands(), []);
  host.close();
});

test('tab preview card: images and chat for a visible tab, its size, and the end of its exit', async () => {
  const host = new FakeHost(panekit, '/ui/tab-hover-popover', {
    images: { '/s1.png?v=5.0': pngOf(40, 30), 'https://a.test/f.png': pngOf(16, 16) },
    queries: { 'chat.getPendingActionPreviews': { actions: [] } },
  });
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.tabHover', 'w1']]);
  host.state('ui.tabHover', 'w1', { phase: 'visible' });
  await until(() => host.commands('setComponentSize').length === 1, 'the size report');
  assert.deepEqual(host.commands('setComponentSize')[0].payload, { width: 288, height: 78 });

  const region = (key, extra) => ({ key, x: 0, y: 0, width: 1, height: 1, url: 'https://a.test/', ...extra });
  const tab = {
    url: 'https://a.test/', title: 'A', latestUserText: '', latestUserBlocks: [], latestAssistantText: '',
    tabId: 't1', sessionId: 's1', variant: 'page', isAppUrl: false, tabKind: 'page',
  };
  const card = {
    phase: 'visible', tab,
    regions: [region('r1', { screenshotPath: '/s1.png', screenshotUpdatedAt: 5, faviconUrl: 'https://a.test/f.png' }),
      region('r2', { faviconUrl: 'https://a.test/f.png' })],
  };
  host.state('ui.tabHover', 'w1', card);
  host.state('ui.tabHover', 'w1', card);
  await until(() => host.fetched().length === 2, 'the two fetches');
  await turns();
  assert.deepEqual(host.fetched().sort(), ['/s1.png?v=5.0', 'https://a.test/f.png']);
  const chat = host.of('query').filter((m) => m.query.domain === 'chat');
  assert.deepEqual(chat[0].query, { domain: 'chat', action: 'getPendingActionPreviews', payload: { sessionId: 's1' } });

  host.state('ui.tabHover', 'w1', { phase: 'exiting', transitionId: 7 });
  await until(() => host.commands('completeTabPreviewExit').length === 1, 'the exit report');
  await new Promise((resolve) => setTimeout(resolve, 150));
  assert.deepEqual(host.commands('completeTabPreviewExit'),
    [{ domain: 'ui', action: 'completeTabPreviewExit', payload: { transitionId: 7 } }]);

  // Dismissed before its exit ends: nothing.
  host.state('ui.tabHover', 'w1', { phase: 'visible' });
  host.state('ui.tabHover', 'w1', { phase: 'exiting', transitionId: 8 });
  host.dismiss();
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(host.commands('completeTabPreviewExit').length, 1);
  host.close();
});

// ---- the main menu ------------------------------------------------------------

const menuAnswers = {
  'auth.getIdentity': { user: { id: 'u1', email: 'ada@example.com', fullName: 'Ada Lovelace' } },
  'billingAccount.getOverview': { inviteTitle: 'Invite' },
  'billingAccount.getCreditOverview': { status: 'current', balance: { remaining: '40', total: '100', percentage: 40 } },
  'profile.getDeviceProfiles': { currentProfileId: 'p1', profiles: [{ id: 'p1', name: 'Work', color: null }] },
  'settings.getAppearance': { isDevelopment: false, theme: 'system', tabOrientation: 'horizontal', isIncognito: false, colors: [] },
  'history.getRecent': { entries: [] },
  'tabs.getActivePage': { url: 'https://a.test/', title: 'A', canSave: true },
  'tabs.getZoom': { factor: 1, canZoomIn: true, canZoomOut: true },
};

test('main menu: observes accounts once, then presents with its topics and queries, ready and sized', async () => {
  const host = new FakeHost(panekit, '/ui/settings-options', { queries: menuAnswers });
  assert.deepEqual(host.messages, []);  // nothing inside create
  await turns();
  assert.deepEqual(host.messages, [{ kind: 'observe', action: 'subscribe', signal: 'profile.accountsChanged' }]);

  host.present();
  const subscribed = host.subscriptions().map(([topic, key]) => `${topic}:${key}`);
  for (const wanted of ['ui.theme:w1', 'ui.settingsMenu:w1', 'settings.global:global', 'shortcuts.list:app',
    'hotswap.state:global']) {
    assert.ok(subscribed.includes(wanted), wanted);
  }
  // The host answers every topic; the queries are answered from the table.
  for (const [topic, key] of host.subscriptions()) host.state(topic, key, topic === 'ui.theme' ? { resolvedTheme: 'light' } : {});
  await until(() => host.of('ready').length === 1, 'ready');
  // (A first plan status asks for the overview once more.)
  const asked = [...new Set(host.of('query').map((m) => `${m.query.domain}.${m.query.action}`))].sort();
  assert.deepEqual(asked, Object.keys(menuAnswers).sort());
  const sizes = host.commands('setComponentSize');
  const last = sizes.at(-1).payload;
  assert.equal(last.width, 642);
  assert.ok(last.height > 80 + 300 && Number.isInteger(last.height), String(last.height));

  // Another side: the same size, so no new report; no column open.
  host.state('ui.settingsMenu', 'w1', { submenuSide: 'right' });
  await turns();
  assert.equal(host.commands('setComponentSize').length, sizes.length);
  assert.deepEqual(JSON.parse(host.surface.exportReloadState()).view,
    { section: null, sectionY: 0, nestedOpen: false, nestedY: 0 });
  host.close();
});

test('main menu: a restored view opens its columns, and the next presentation reports their width', async () => {
  for (const [view, width] of [
    [{ section: 'tools', sectionY: 0, nestedOpen: true, nestedY: 0 }, 800],
    [{ section: 'appearance', sectionY: 0, nestedOpen: false, nestedY: 0 }, 642],
  ]) {
    const host = new FakeHost(panekit, '/ui/settings-options', { queries: menuAnswers });
    host.surface.restoreReloadState(JSON.stringify({ bridge: { states: {}, queries: {} }, view }));
    await turns();
    host.present();
    for (const [topic, key] of host.subscriptions()) host.state(topic, key, topic === 'ui.theme' ? { resolvedTheme: 'light' } : {});
    await until(() => host.of('ready').length === 1, 'ready');
    await turns();
    assert.equal(host.commands('setComponentSize').at(-1).payload.width, width, view.section);
    assert.deepEqual(JSON.parse(host.surface.exportReloadState()).view, view);
    host.close();
  }
});

test('main menu: closing with its queries pending, then collecting it, delivers nothing after close', () => {
  const script = `
    const panekit = require(process.env.PANEKIT_ADDON);
    const scope = JSON.stringify({ windowId: 'w1', layerId: 'l1', profileId: 'p1' });
    let closed = false, late = 0, before = 0;
    (async () => {
      await (async () => {
        const menu = panekit.create('/ui/settings-options', scope, () => { if (closed) late++; else before++; });
        menu.setPresented(true);
        await new Promise((r) => setImmediate(r));
        await new Promise((r) => setTimeout(r, 10));
        menu.close();
        closed = true;
      })();
      for (let i = 0; i < 5; i++) { global.gc(); await new Promise((r) => setTimeout(r, 10)); }
      console.log(JSON.stringify({ before, late }));
    })();`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { env: process.env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const { before, late } = JSON.parse(run.stdout.trim());
  assert.ok(before > 8, String(before));  // the observation, subscriptions and the queries went out
  assert.equal(late, 0);
});

test('bookmark editor: an opening reports its size, an error and a removal change it', async () => {
  const host = new FakeHost(panekit, '/ui/bookmark-editor');
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.bookmarkEditor', 'l1']]);
  assert.deepEqual(host.commands('setComponentSize'), []);
  const editor = (extra = {}) => ({
    editor: {
      generation: 1, url: 'https://docs.example', name: 'Docs', folderId: 'f1', isExisting: true,
      folders: [{ id: 'f1', name: 'Reading' }], ...extra,
    },
  });
  const sizes = () => host.commands('setComponentSize').map((c) => [c.payload.width, c.payload.height]);
  host.state('ui.bookmarkEditor', 'l1', editor());
  await until(() => sizes().length === 1, 'the size report');
  host.state('ui.bookmarkEditor', 'l1', editor({ error: 'Not saved.' }));
  await until(() => sizes().length === 2, 'the size with the error');
  host.state('ui.bookmarkEditor', 'l1', editor({ removedName: 'Docs' }));
  await until(() => sizes().length === 3, 'the removal');
  assert.deepEqual(sizes(), [[360, 290], [360, 326], [360, 106]]);
  const { view } = JSON.parse(host.surface.exportReloadState());
  host.close();
  assert.deepEqual(view.draft, { generation: 1, name: 'Docs', url: 'https://docs.example', folder: 'f1', creating: false, newFolder: '' });
});

test('bookmark folder popover: subscribes per window and layer, keeps its folder, reports no size', async () => {
  const host = new FakeHost(panekit, '/ui/bookmarks-widget');
  host.present();
  assert.deepEqual(host.subscriptions(), [['ui.theme', 'w1'], ['ui.bookmarkWidget', 'w1:l1']]);
  host.state('ui.bookmarkWidget', 'w1:l1', {
    folder: { folderId: 'bar', firstIndex: 0, depth: 0, items: [{ id: 'a', name: 'A', type: 'url', url: 'https://a.example/' }] },
  });
  await turns();
  assert.deepEqual(JSON.parse(host.surface.exportReloadState()).view, { folder: 'bar', selected: null, scroll: 0 });
  assert.deepEqual(host.commands('setComponentSize'), []);
  host.close();
});

test('bookmark surfaces closed with their presentations and a focus block pending, then collected, deliver nothing', () => {
  const script = `
    const panekit = require(${JSON.stringify(addonPath)});
    const scope = '{"windowId":"w1","layerId":"l1","profileId":"p1"}';
    let closed = false;
    const late = [];
    const take = (text) => { if (closed) late.push(text); };
    (() => {
      const editor = panekit.create('/ui/bookmark-editor', scope, take);
      editor.setPresented(true);
      editor.receive('{"kind":"state","topic":"ui.bookmarkEditor","key":"l1"}',
        '{"editor":{"generation":1,"url":"u","name":"n","folderId":"f","isExisting":true,"folders":[]}}');
      const widget = panekit.create('/ui/bookmarks-widget', scope, take);
      widget.setPresented(true);
      widget.receive('{"kind":"state","topic":"ui.bookmarkWidget","key":"w1:l1"}',
        '{"folder":{"folderId":"f","firstIndex":0,"depth":0,"items":[{"id":"a","name":"A","type":"url","url":"https://a.example/"}]}}');
      setImmediate(() => { editor.close(); widget.close(); closed = true; });
    })();
    (async () => {
      for (let i = 0; i < 5; i++) { await new Promise((r) => setTimeout(r, 10)); global.gc(); }
      console.log('late ' + late.length);
    })();`;
  const run = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(run.stdout.trim(), 'late 0', run.stderr);
});
