// vaultintake.node from node, as the host loads it, with platform/ui's test
// driver playing the system: the application delegate and its transfer
// activities, the system version, and what each import token redeems.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { makeApplication } from './application.mjs';

const require = createRequire(import.meta.url);
const vaultintake = require(process.env.VAULTINTAKE_ADDON);
const driver = require(process.env.UI_TEST_DRIVER);

const TRANSFER = driver.credentialTransferActivityType;
// A few turns of node's loop, each with a poll for I/O between them: a token
// another thread queued for this one before them has been delivered after them.
const turn = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
};

beforeEach(() => {
  vaultintake.stopReceiving();
  driver.reset();
});

// importCredentials as a promise of its two callback arguments.
function importWith(token) {
  return new Promise((resolve) => vaultintake.importCredentials(token, (error, json) => resolve([error, json])));
}
function registered(data) {
  const token = crypto.randomUUID();
  driver.registerImportData(token, data === null ? null : JSON.stringify(data));
  return token;
}
const basic = (userName, password) => ({ type: 'basic', ...(userName === undefined ? {} : { userName }), password });

test('four exports, none writable, enumerable or configurable', () => {
  assert.deepEqual(Object.getOwnPropertyNames(vaultintake),
    ['availability', 'startReceiving', 'stopReceiving', 'importCredentials']);
  for (const name of Object.getOwnPropertyNames(vaultintake)) {
    const d = Object.getOwnPropertyDescriptor(vaultintake, name);
    assert.deepEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', false, false, false]);
  }
  assert.deepEqual(Object.keys(vaultintake), []);
});

test('availability: unsupported before 26, else not configured without the extension', () => {
  driver.setSystemVersion(15, 7, 0);
  assert.equal(vaultintake.availability(), 'unsupported-macos');
  driver.setSystemVersion(26, 0, 0);
  assert.equal(vaultintake.availability(), 'not-configured');
});

// availability from a copy of node inside an application folder, signed ad
// hoc with or without the provider entitlement, beside an extension whose
// Info.plist declares the capability or not: only all of them together are
// "available".
test('availability: the extension\'s capability and the process\'s own entitlement', () => {
  const application = makeApplication('vaultintake-');
  try {
    const appex = path.join(application.plugins, 'TamselCredentialProvider.appex');
    fs.mkdirSync(path.join(appex, 'Contents'), { recursive: true });
    const extensionInfo = (capabilities) => `<plist version="1.0"><dict>
      <key>CFBundleIdentifier</key><string>com.velmora.CredentialProvider</string>
      <key>NSExtension</key><dict><key>NSExtensionAttributes</key><dict>
        <key>ASCredentialProviderExtensionCapabilities</key><dict>${capabilities}</dict>
      </dict></dict></dict></plist>`;
    const info = path.join(appex, 'Contents/Info.plist');

    application.sign(true);
    fs.rmSync(info, { force: true });
    assert.equal(application.availability(), 'not-configured', 'no extension');
    const cases = [
      ['<key>Supportsvaultintake</key><true/>', 'available'],
      ['', 'not-configured'],
      ['<key>Supportsvaultintake</key><false/>', 'not-configured'],
      ['<key>Supportsvaultintake</key><string>YES</string>', 'not-configured'],
    ];
    for (const [capabilities, expected] of cases) {
      fs.writeFileSync(info, extensionInfo(capabilities));
      assert.equal(application.availability(), expected, capabilities || 'no capability key');
    }
    fs.writeFileSync(info, extensionInfo('<key>Supportsvaultintake</key><true/>'));
    assert.equal(application.availability(process.execPath), 'not-configured', 'node outside the application');
    for (const [value, expected] of [[undefined, 'not-configured'], [false, 'not-configured'],
      ['true', 'not-configured'], [true, 'available']]) {
      application.sign(value);
      assert.equal(application.availability(), expected, `entitlement ${JSON.stringify(value)}`);
    }
    fs.rmSync(application.plugins, { recursive: true });
    assert.equal(application.availability(), 'not-configured', 'no plug-ins folder');
  } finally {
    application.remove();
  }
});

test('argument errors', () => {
  const callbackError = { name: 'TypeError', message: 'Expected a credential transfer callback' };
  assert.throws(() => vaultintake.startReceiving(), callbackError);
  assert.throws(() => vaultintake.startReceiving('x'), callbackError);
  assert.throws(() => vaultintake.startReceiving(() => {}, 1), callbackError);
  const importError = { name: 'TypeError', message: 'Expected a token and callback' };
  assert.throws(() => vaultintake.importCredentials('t'), importError);
  assert.throws(() => vaultintake.importCredentials(1, () => {}), importError);
  assert.throws(() => vaultintake.importCredentials('t', 'f'), importError);
  assert.throws(() => vaultintake.importCredentials('t', () => {}, 3), importError);
});

test('startReceiving needs a delegate with both activity methods', () => {
  const unavailable = { name: 'Error', message: 'activity-handler-unavailable' };
  assert.throws(() => vaultintake.startReceiving(() => {}), unavailable, 'no delegate');
  driver.installApplicationDelegate({ willContinue: false });
  assert.throws(() => vaultintake.startReceiving(() => {}), unavailable);
  driver.installApplicationDelegate({ continue: false });
  assert.throws(() => vaultintake.startReceiving(() => {}), unavailable);
  driver.installApplicationDelegate({ inherited: true });
  assert.doesNotThrow(() => vaultintake.startReceiving(() => {}), 'inherited methods count');
});

test('a transfer activity reaches the callback; a second one before delivery is refused', async () => {
  driver.installApplicationDelegate();
  const tokens = [];
  vaultintake.startReceiving((token) => tokens.push(token));
  const first = crypto.randomUUID();
  assert.equal(driver.postUserActivity(TRANSFER, first), true);
  assert.equal(driver.postUserActivity(TRANSFER, crypto.randomUUID()), false, 'one undelivered token at a time');
  assert.equal(driver.postUserActivity(TRANSFER, 'not a uuid'), false);
  assert.equal(driver.postUserActivity(TRANSFER), false, 'no token');
  assert.deepEqual(tokens, [], 'never inside the activity');
  await turn();
  assert.deepEqual(tokens, [first.toUpperCase()]);
  // Other activities go to the delegate's own methods.
  assert.equal(driver.postUserActivity('com.example.browsing'), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 1, willContinue: 1 });
});

test('startReceiving twice: tokens reach the second callback; stopReceiving puts back the original handlers', async () => {
  driver.installApplicationDelegate({ inherited: true });
  const first = [];
  const second = [];
  vaultintake.startReceiving((t) => first.push(t));
  vaultintake.startReceiving((t) => second.push(t));
  const token = crypto.randomUUID();
  assert.equal(driver.postUserActivity(TRANSFER, token), true);
  await turn();
  assert.deepEqual([first, second], [[], [token.toUpperCase()]]);
  assert.deepEqual(driver.delegateCalls(), { continue: 0, willContinue: 0 });
  vaultintake.stopReceiving();
  assert.equal(driver.postUserActivity(TRANSFER, crypto.randomUUID()), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 1, willContinue: 1 }, 'the originals answer again');
  await turn();
  assert.equal(second.length, 1);
});

test('below 26 a transfer activity is not caught and imports are unavailable', async () => {
  driver.installApplicationDelegate();
  vaultintake.startReceiving(() => assert.fail('no token below 26'));
  driver.setSystemVersion(15, 0, 0);
  assert.equal(driver.postUserActivity(TRANSFER, crypto.randomUUID()), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 1, willContinue: 1 });
  assert.deepEqual(await importWith(registered({ accounts: [] })), ['unavailable', null]);
});

test('the import table', async () => {
  const item = (urls, ...credentials) => ({ ...(urls ? { urls } : {}), credentials });
  const table = [
    ['no accounts', { accounts: [] }, null, '{"passwords":[],"skippedCount":0}'],
    ['https and http give one entry each', {
      accounts: [{ items: [item(['https://a.example/login', 'http://a.example', 'ftp://a.example'], basic('jane', 'pw'))] }],
    }, null, JSON.stringify({
      passwords: [{ originUrl: 'https://a.example/login', username: 'jane', password: 'pw' },
        { originUrl: 'http://a.example', username: 'jane', password: 'pw' }],
      skippedCount: 0,
    })],
    ['skipped: other schemes, empty or missing passwords, other credentials, no scope', {
      accounts: [{ items: [
        item(['ftp://a.example', 'HTTPS://b.example'], basic('a', 'pw')),
        item(['https://c.example'], basic('c', ''), { type: 'basic', userName: 'd' }, { type: 'totp' }),
        item(null, basic('e', 'pw')),
      ] }, { items: [item(['https://f.example'], basic(undefined, 'secret'))] }],
    }, null, JSON.stringify({
      passwords: [{ originUrl: 'https://f.example', username: '', password: 'secret' }], skippedCount: 5,
    })],
  ];
  for (const [name, data, error, json] of table)
    assert.deepEqual(await importWith(registered(data)), [error, json], name);

  assert.deepEqual(await importWith('not-a-uuid'), ['unavailable', null]);
  assert.deepEqual(await importWith(''), ['unavailable', null]);
  assert.deepEqual(await importWith(registered(null)), ['transfer-failed', null]);
  assert.deepEqual(await importWith(crypto.randomUUID()), ['transfer-failed', null], 'a token nobody issued');
});

test('20,000 entries succeed; one more is too many', async () => {
  // Entries count per address: one credential with many addresses.
  const many = (n) => ({ accounts: [{ items: [{
    urls: Array.from({ length: n }, (_, i) => `https://s${i}.example`), credentials: [basic('u', 'p')] }] }] });
  const [error, json] = await importWith(registered(many(20000)));
  assert.equal(error, null);
  assert.equal(JSON.parse(json).passwords.length, 20000);
  assert.deepEqual(await importWith(registered(many(20001))), ['too-many-passwords', null]);
});

// A Worker running `body` with the addon as `vaultintake`; resolves with its
// exit code once it has ended (by itself, or terminated after its message).
async function inWorker(body, { terminate = false } = {}) {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const vaultintake = require(workerData);
    ${body}
    parentPort.postMessage('done');`, { eval: true, workerData: process.env.VAULTINTAKE_ADDON });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  if (terminate) await worker.terminate();
  return exited;
}

test('a Worker that loads the addon and ends leaves the host\'s receiving alone', async () => {
  for (const [name, body, terminate] of [
    ['loaded only, ended by itself', '', false],
    ['loaded only, terminated', '', true],
    ['a stop of its own, then terminated', 'vaultintake.stopReceiving();', true],
  ]) {
    driver.reset();
    driver.installApplicationDelegate();
    const tokens = [];
    vaultintake.startReceiving((token) => tokens.push(token));
    await inWorker(body, { terminate });
    if (body) {
      // Its stopReceiving is a stop like any other: the host starts again.
      vaultintake.startReceiving((token) => tokens.push(token));
    }
    const token = crypto.randomUUID();
    assert.equal(driver.postUserActivity(TRANSFER, token), true, name);
    await turn();
    assert.deepEqual(tokens, [token.toUpperCase()], name);
    assert.deepEqual(driver.delegateCalls(), { continue: 0, willContinue: 0 }, name);
    vaultintake.stopReceiving();
  }
});

test('receiving a Worker started ends with it; the host\'s start after it survives it', async () => {
  driver.installApplicationDelegate();
  // The Worker's own receiving stops when it ends: the originals answer again.
  await inWorker('vaultintake.startReceiving(() => {});', { terminate: true });
  assert.equal(driver.postUserActivity(TRANSFER, crypto.randomUUID()), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 1, willContinue: 1 });

  // The host starts after the Worker did; the Worker's end leaves it alone.
  driver.reset();
  driver.installApplicationDelegate();
  const tokens = [];
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    require(workerData).startReceiving(() => {});
    parentPort.postMessage('started');`, { eval: true, workerData: process.env.VAULTINTAKE_ADDON });
  await new Promise((resolve) => worker.once('message', resolve));
  vaultintake.startReceiving((token) => tokens.push(token));
  await worker.terminate();
  const token = crypto.randomUUID();
  assert.equal(driver.postUserActivity(TRANSFER, token), true);
  await turn();
  assert.deepEqual(tokens, [token.toUpperCase()]);
  assert.deepEqual(driver.delegateCalls(), { continue: 0, willContinue: 0 });
});

test('an import answered after its Worker has ended is dropped; the host\'s imports go on', async () => {
  const token = registered({ accounts: [] });
  await inWorker(`vaultintake.importCredentials(${JSON.stringify(token)}, () => {});`, { terminate: true });
  assert.deepEqual(await importWith(registered({ accounts: [] })), [null, '{"passwords":[],"skippedCount":0}']);
});

// The host starts receiving, and a transfer activity's token reaches it.
async function hostReceives() {
  const tokens = [];
  vaultintake.startReceiving((token) => tokens.push(token));
  const token = crypto.randomUUID();
  assert.equal(driver.postUserActivity(TRANSFER, token), true);
  await turn();
  assert.deepEqual(tokens, [token.toUpperCase()]);
}

// `count` Workers that each start and stop receiving `rounds` times, let go
// at once while this thread runs `alongside`; resolves once they have ended
// by themselves.
async function startingAndStoppingInWorkers(count, rounds, alongside) {
  const gate = new Int32Array(new SharedArrayBuffer(4));
  const workers = Array.from({ length: count }, () => new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const vaultintake = require(workerData.addon);
    parentPort.postMessage('ready');
    Atomics.wait(workerData.gate, 0, 0);
    for (let i = 0; i < workerData.rounds; i++) {
      vaultintake.startReceiving(() => {});
      vaultintake.stopReceiving();
    }
    parentPort.postMessage('done');`, { eval: true, workerData: { addon: process.env.VAULTINTAKE_ADDON, gate, rounds } }));
  const message = (worker) => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.deepEqual(await Promise.all(workers.map(message)), workers.map(() => 'ready'));
  const done = Promise.all(workers.map(message));
  const exited = Promise.all(workers.map((worker) => new Promise((resolve) => worker.once('exit', resolve))));
  Atomics.store(gate, 0, 1);
  Atomics.notify(gate, 0);
  alongside();
  assert.deepEqual(await done, workers.map(() => 'done'));
  assert.deepEqual(await exited, workers.map(() => 0));
}

// Starts and stops from several environments at once: whatever their order,
// the delegate's own methods are never taken for ours, so after the last
// stop they answer, and the host's next start receives.
test('the main thread and two Workers starting and stopping at once leave the delegate its own methods', async () => {
  driver.installApplicationDelegate();
  const rounds = 20000;
  await startingAndStoppingInWorkers(2, rounds, () => {
    for (let i = 0; i < rounds; i++) {
      vaultintake.startReceiving(() => {});
      vaultintake.stopReceiving();
    }
  });

  // An ordinary activity, then a transfer one: the delegate's own methods.
  assert.equal(driver.postUserActivity('com.example.browsing'), true);
  assert.equal(driver.postUserActivity(TRANSFER, crypto.randomUUID()), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 2, willContinue: 2 });
  // The host starts again and receives; its stop gives the delegate back.
  await hostReceives();
  vaultintake.stopReceiving();
  assert.equal(driver.postUserActivity('com.example.browsing'), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 3, willContinue: 3 });
});

// The delegate is the application's, which its main thread may replace at
// any moment: Workers starting and stopping while the main thread installs a
// new delegate each round read it under the application's lock, and each
// start holds the delegate (and its class) it looked up.
test('Workers starting and stopping while the main thread replaces the delegate', async () => {
  const rounds = 5000;
  driver.installApplicationDelegate();
  await startingAndStoppingInWorkers(3, rounds, () => {
    for (let i = 0; i < rounds; i++) driver.installApplicationDelegate({ inherited: i % 2 === 1 });
    driver.installApplicationDelegate();
  });

  // The last delegate keeps its own methods; the host's start receives.
  assert.equal(driver.postUserActivity(TRANSFER, crypto.randomUUID()), true);
  assert.deepEqual(driver.delegateCalls(), { continue: 1, willContinue: 1 });
  await hostReceives();
});

// A Worker that started receiving ends while the host starts, again and
// again: its clean-up stops only the receiving it started, never a start of
// the host's that came while it was ending.
test('a Worker ending while the host starts leaves the host receiving', async () => {
  driver.installApplicationDelegate();
  const tokens = [];
  const receive = (token) => tokens.push(token);
  for (let round = 0; round < 50; round++) {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      require(workerData).startReceiving(() => {});
      parentPort.postMessage('started');`, { eval: true, workerData: process.env.VAULTINTAKE_ADDON });
    const exited = new Promise((resolve) => worker.once('exit', resolve));
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    const ended = worker.terminate();
    // The Worker's clean-up runs on its thread while these starts run here.
    for (let i = 0; i < 300; i++) vaultintake.startReceiving(receive);
    await ended;
    await exited;
    const token = crypto.randomUUID();
    assert.equal(driver.postUserActivity(TRANSFER, token), true, `round ${round}`);
    await turn();
    assert.deepEqual(tokens.splice(0), [token.toUpperCase()], `round ${round}: the host receives`);
  }
  vaultintake.stopReceiving();
  assert.deepEqual(driver.delegateCalls(), { continue: 0, willContinue: 0 });
});
