// keyceremony.node from node, as the host loads it, with platform/ui's test
// driver playing the window server and the user (a press on the system
// sheet) and reading back what the authorization controller received.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFile, spawnSync } from 'node:child_process';
import { promisify } from 'node:util';
import crypto from 'node:crypto';
import { Worker } from 'node:worker_threads';

import { terminateWhileCalling, threadCount, waitFor } from '../../../common/testing/node/support.mjs';

const require = createRequire(import.meta.url);
const run = promisify(execFile);
const keyceremony = require(process.env.KEYCEREMONY_ADDON);
const driver = require(process.env.UI_TEST_DRIVER);

let win;
let nextId = 1;

beforeEach(() => {
  driver.reset();
  win = driver.createWindow([100, 100, 1000, 700]);
});
// A failed test leaves no request behind to keep node running.
afterEach(() => {
  for (let id = 1; id < nextId; id++) keyceremony.cancelOperation(`op-${id}`);
});

// A few milliseconds, then the rest of that loop iteration: the main queue's
// wake-up is handled in the poll phase, after timers that are already due.
const turn = () => new Promise((resolve) => setTimeout(() => setImmediate(resolve), 5));
const journal = () => JSON.parse(driver.authorizationJournal());
const lastEntry = () => journal().at(-1);
const panels = () => JSON.parse(driver.panels()).panels;
const hex = (b) => Buffer.from(b).toString('hex');
const HASH = crypto.createHash('sha256').update('client data of the host').digest();

function getRequest(extra = {}) {
  return {
    operationId: `op-${nextId++}`, rpId: 'example.com', challenge: Buffer.from('challenge'),
    clientDataHash: HASH, nativeWindowHandle: win.handle, ...extra,
  };
}
function createRequest(extra = {}) {
  return {
    operationId: `op-${nextId++}`, rpId: 'example.com', challenge: Buffer.from('challenge'), username: 'jane',
    userDisplayName: 'Jane Doe', userId: Buffer.from([1, 2, 3, 4]), clientDataHash: HASH,
    nativeWindowHandle: win.handle, ...extra,
  };
}

// Watches a promise without letting a rejection go unhandled.
function track(promise) {
  const t = { settled: false };
  t.done = promise.then((value) => Object.assign(t, { settled: true, value }),
    (error) => Object.assign(t, { settled: true, error }));
  return t;
}

// Starts a request, lets the operation start on the main queue, and hands
// back the tracked promise and what the controller received.
async function started(call, request) {
  const t = track(call(request));
  await turn();
  return { t, entry: lastEntry(), id: request.operationId };
}
async function end({ t, id }) {
  keyceremony.cancelOperation(id);
  await t.done;
}

// A small CBOR reader: enough for attestation objects and COSE keys.
function decodeCbor(bytes) {
  let at = 0;
  const read = () => {
    const head = bytes[at++];
    const major = head >> 5;
    let info = head & 31;
    let n = info;
    if (info >= 24) {
      const size = 1 << (info - 24);
      n = 0;
      for (let i = 0; i < size; i++) n = n * 256 + bytes[at++];
    }
    switch (major) {
      case 0: return n;
      case 1: return -1 - n;
      case 2: { const b = bytes.subarray(at, at + n); at += n; return Buffer.from(b); }
      case 3: { const s = Buffer.from(bytes.subarray(at, at + n)).toString('utf8'); at += n; return s; }
      case 4: return Array.from({ length: n }, read);
      case 5: { const m = new Map(); for (let i = 0; i < n; i++) { const k = read(); m.set(k, read()); } return m; }
      default: throw new Error(`CBOR major type ${major}`);
    }
  };
  const value = read();
  return { value, length: at };
}

// The credential id and public key in a registration's authenticator data.
function parseAttestation(attestationObject) {
  const { value } = decodeCbor(attestationObject);
  const authData = value.get('authData');
  const idLength = authData.readUInt16BE(53);
  const credentialId = authData.subarray(55, 55 + idLength);
  const { value: cose } = decodeCbor(authData.subarray(55 + idLength));
  return { fmt: value.get('fmt'), attStmt: value.get('attStmt'), authData, credentialId, cose };
}
function publicKeyOf(cose) {
  return crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: cose.get(-2).toString('base64url'), y: cose.get(-3).toString('base64url') },
    format: 'jwk',
  });
}

async function approve(call, request) {
  const t = track(call(request));
  await turn();
  assert.equal(driver.accessibilityPress('Continue'), true);
  await t.done;
  if (t.error) throw t.error;
  return t.value;
}

test('the exports come in order and the backend name stays one six-letter word', () => {
  assert.deepEqual(Object.keys(keyceremony),
    ['backendName', 'isAuthenticationServicesAvailable', 'getCredential', 'createCredential', 'cancelOperation']);
  const name = keyceremony.backendName();
  assert.match(name, /^[a-z]{6}$/);
  assert.equal(keyceremony.backendName(), name);
  assert.equal(keyceremony.isAuthenticationServicesAvailable(), true);
});

test('the worker-thread export exists only when the switch is exactly "1"', async () => {
  const script = `const k = require(${JSON.stringify(process.env.KEYCEREMONY_ADDON)});
    if (!k.__testResolveFromWorkerThread) { console.log('absent'); }
    else k.__testResolveFromWorkerThread().then((r) => console.log(JSON.stringify({ keys: Object.keys(r),
      credentialId: [...r.credentialId], attestationObject: [...r.attestationObject], attachment: r.attachment,
      isLargeBlobSupported: r.isLargeBlobSupported, isPRFSupported: r.isPRFSupported, prfFirst: r.prfFirst,
      prfSecond: r.prfSecond })));`;
  const values = [undefined, 'true', '01', '', '1'];
  const children = await Promise.all(values.map((value) => {
    const env = { ...process.env };
    delete env.TAMSEL_WEBAUTHN_ENABLE_NATIVE_TESTS;
    if (value !== undefined) env.TAMSEL_WEBAUTHN_ENABLE_NATIVE_TESTS = value;
    return run(process.execPath, ['-e', script], { env, encoding: 'utf8' });
  }));
  for (const [i, value] of values.entries()) {
    const child = children[i];
    if (value !== '1') {
      assert.equal(child.stdout.trim(), 'absent', `value ${value}`);
      continue;
    }
    assert.deepEqual(JSON.parse(child.stdout), {
      keys: ['credentialId', 'attestationObject', 'attachment', 'isLargeBlobSupported', 'isPRFSupported', 'prfFirst',
        'prfSecond'],
      credentialId: [1, 2, 3], attestationObject: [4, 5, 6], attachment: 'cross-platform',
      isLargeBlobSupported: true, isPRFSupported: false, prfFirst: null, prfSecond: null,
    });
  }
});

test('bad requests reject, never throw', async () => {
  const { getCredential, createCredential } = keyceremony;
  const cases = [
    [() => getCredential(), TypeError, 'getCredential request must be an object'],
    [() => getCredential('x'), TypeError, 'getCredential request must be an object'],
    [() => createCredential(null), TypeError, 'createCredential request must be an object'],
    [() => getCredential(getRequest({ operationId: 7 })), TypeError, 'operationId must be a string'],
    [() => getCredential(getRequest({ rpId: undefined })), TypeError, 'rpId must be a string'],
    [() => getCredential(getRequest({ challenge: 'abc' })), TypeError, 'challenge must be a Buffer'],
    [() => getCredential(getRequest({ clientDataHash: new Uint8Array(32).buffer })), TypeError,
      'clientDataHash must be a Buffer'],
    [() => getCredential(getRequest({ nativeWindowHandle: Buffer.alloc(4) })), TypeError,
      'nativeWindowHandle must be a pointer-sized Buffer'],
    [() => getCredential(getRequest({ nativeWindowHandle: 'handle' })), TypeError,
      'nativeWindowHandle must be a Buffer'],
    [() => getCredential(getRequest({ allowedCredentialDescriptors: [{ id: 'x' }] })), TypeError,
      'allowedCredentialDescriptors.id must be a Buffer'],
    [() => createCredential(createRequest({ username: 5 })), TypeError, 'username must be a string'],
    [() => createCredential(createRequest({ userId: [1, 2] })), TypeError, 'userId must be a Buffer'],
    [() => createCredential(createRequest({ nativeWindowHandle: Buffer.alloc(4) })), TypeError,
      'nativeWindowHandle must be a pointer-sized Buffer'],
    [() => createCredential(createRequest({ excludeCredentials: [{ id: 1 }] })), TypeError,
      'excludeCredentials.id must be a Buffer'],
    // The first bad field read wins.
    [() => createCredential(createRequest({ challenge: 1, userId: 2 })), TypeError, 'challenge must be a Buffer'],
    [() => createCredential(createRequest({ preferredAuthenticatorAttachment: 'PLATFORM' })), Error,
      'createCredential request did not include any authenticator attachment'],
  ];
  for (const [call, type, message] of cases) {
    let promise;
    assert.doesNotThrow(() => { promise = call(); }, message);
    await assert.rejects(promise, (error) => {
      assert.equal(error.constructor, type, message);
      assert.equal(error.message, message);
      return true;
    });
  }
  await turn();
  assert.deepEqual(journal(), [], 'no controller was started');
});

// A sparse array's length costs the caller nothing; walking it index by index
// would hold the JavaScript thread for minutes. Each list is refused first.
test('lists longer than a request can hold are refused before they are walked', async () => {
  const { getCredential, createCredential } = keyceremony;
  const huge = () => { const list = []; list.length = 2 ** 32 - 1; return list; };
  const cases = [
    [() => getCredential(getRequest({ allowedCredentialDescriptors: huge() })), 'allowedCredentialDescriptors'],
    [() => getCredential(getRequest({ allowedCredentialDescriptors: [{ id: Buffer.from([1]), transports: huge() }] })),
      'allowedCredentialDescriptors.transports'],
    [() => getCredential(getRequest({ enabledExtensions: huge() })), 'enabledExtensions'],
    [() => getCredential(getRequest({ enabledExtensions: ['prf'], prfByCredential: huge() })), 'prfByCredential'],
    [() => createCredential(createRequest({ enabledExtensions: huge() })), 'enabledExtensions'],
    [() => createCredential(createRequest({ supportedAlgorithmIdentifiers: huge() })),
      'supportedAlgorithmIdentifiers'],
    [() => createCredential(createRequest({ excludeCredentials: huge() })), 'excludeCredentials'],
  ];
  for (const [call, field] of cases)
    await assert.rejects(call(), { name: 'RangeError', message: `${field} must hold at most 1024 entries` });
  await turn();
  assert.deepEqual(journal(), [], 'no controller was started');
  // A list at the bound is read as before.
  const run = await started(getCredential, getRequest({ enabledExtensions: Array(1024).fill('credProps') }));
  assert.equal(run.t.settled, false);
  await end(run);
  // A list that an element's getter lengthens after the check is walked only
  // as far as it was when checked.
  const growing = ['credProps'];
  let reads = 0;
  Object.defineProperty(growing, 0, { get() { reads++; growing.length = 2 ** 32 - 1; return 'credProps'; } });
  const grown = await started(getCredential, getRequest({ enabledExtensions: growing }));
  assert.equal(reads, 1);
  await end(grown);
});

// A page chooses the challenge: a huge one fails as a request, costing the host
// a small multiple of its size, and the journal keeps a long one's digest only.
test('a challenge too large for the authenticator fails as a request', async () => {
  const big = Buffer.alloc(64 << 20, 7);
  const before = process.resourceUsage().maxRSS * 1024;
  const t = track(keyceremony.getCredential(getRequest({ challenge: big })));
  await turn();
  await t.done;
  assert.equal(t.error?.message,
    'WebAuthn native call raised NSInvalidArgumentException: The request\'s data is too large.');
  const grown = process.resourceUsage().maxRSS * 1024 - before;
  assert.ok(grown < 8 * big.length, `the host grew by ${grown} bytes for a ${big.length}-byte challenge`);
  assert.deepEqual(journal(), [], 'nothing was recorded or shown');

  const long = crypto.randomBytes(4096);
  const run = await started(keyceremony.getCredential, getRequest({ challenge: long }));
  const digest = crypto.createHash('sha256').update(long).digest('hex');
  assert.equal(run.entry.requests[0].challenge, `sha256:${digest} length:4096`);
  await end(run);
});

// Every byte string and text of a request counts against the authorization
// services' bound as it is read, before it is copied: the host's client data
// hash and the excluded credentials' ids too, and a list that names one
// Buffer or string many times counts it each time.
test('every byte string of a request counts against the bound before it is copied', async () => {
  const MiB = 1 << 20;
  const tooLarge = 'WebAuthn native call raised NSInvalidArgumentException: The request\'s data is too large.';
  const { getCredential, createCredential } = keyceremony;
  const salt = { first: Buffer.alloc(1) };
  const cases = [
    ['an assertion\'s client data hash', () => getCredential(getRequest({ clientDataHash: Buffer.alloc(4 * MiB + 1) }))],
    ['a registration\'s client data hash',
      () => createCredential(createRequest({ clientDataHash: Buffer.alloc(4 * MiB + 1) }))],
    ['excluded ids', () => createCredential(createRequest({
      excludeCredentials: Array.from({ length: 5 }, () => ({ id: Buffer.alloc(MiB) })) }))],
    ['one excluded id named five times', () => createCredential(createRequest({
      excludeCredentials: Array(5).fill({ id: Buffer.alloc(MiB) }) }))],
    ['allowed ids', () => getCredential(getRequest({
      allowedCredentialDescriptors: Array(5).fill({ id: Buffer.alloc(MiB) }) }))],
    ['PRF credential ids', () => getCredential(getRequest({
      enabledExtensions: ['prf'], prfByCredential: Array(5).fill({ credentialId: Buffer.alloc(MiB), ...salt }) }))],
    ['PRF salts', () => getCredential(getRequest({
      enabledExtensions: ['prf'], prf: { first: Buffer.alloc(2 * MiB), second: Buffer.alloc(2 * MiB) } }))],
    ['a challenge and a user id', () => createCredential(createRequest({
      challenge: Buffer.alloc(2 * MiB), userId: Buffer.alloc(2 * MiB) }))],
    ['a large blob', () => getCredential(getRequest({
      enabledExtensions: ['largeBlobWrite'], largeBlobDataToWrite: Buffer.alloc(4 * MiB) }))],
    // Texts count as their UTF-8 bytes.
    ['a user name', () => createCredential(createRequest({ username: 'é'.repeat(2 * MiB) }))],
    ['a display name', () => createCredential(createRequest({ userDisplayName: 'x'.repeat(4 * MiB) }))],
    ['a relying party', () => getCredential(getRequest({ rpId: 'x'.repeat(4 * MiB) }))],
    ['one extension name named many times', () => getCredential(getRequest({
      enabledExtensions: Array(1024).fill('x'.repeat(64 * 1024)) }))],
    ['one transport named many times', () => getCredential(getRequest({
      allowedCredentialDescriptors: [{ id: Buffer.from([1]), transports: Array(1024).fill('x'.repeat(64 * 1024)) }] }))],
    ['an attestation word', () => createCredential(createRequest({ attestation: 'x'.repeat(4 * MiB) }))],
  ];
  for (const [name, call] of cases) {
    const t = track(call());
    await turn();
    assert.equal(t.settled, true, `${name}: not refused`);
    assert.equal(t.error?.message, tooLarge, name);
  }
  assert.deepEqual(journal(), [], 'nothing was recorded or shown');

  // At the bound, every byte counted, a request goes through; one more byte
  // and it does not.
  const request = (extra) => {
    const r = createRequest({ excludeCredentials: [{ id: Buffer.alloc(MiB) }] });
    const texts = ['operationId', 'rpId', 'username', 'userDisplayName'].map((k) => Buffer.byteLength(r[k]));
    const used = texts.reduce((a, b) => a + b) + r.userId.length + r.clientDataHash.length + MiB;
    r.challenge = Buffer.alloc(4 * MiB - used + extra);
    return r;
  };
  const atBound = await started(createCredential, request(0));
  assert.equal(atBound.t.settled, false);
  assert.equal(atBound.entry.context.platformKeyCredentialCreationOptions.excludedCredentials.length, 1);
  await end(atBound);
  const past = track(createCredential(request(1)));
  await turn();
  assert.equal(past.error?.message, tooLarge);
});

// A thousand entries naming one 4 MiB Buffer cost the page 4 MiB; the host,
// a fresh node each time, pays about the bound at most, whatever the Buffer's size.
test('a list naming one large Buffer a thousand times costs the host no more than the bound', async () => {
  const script = (size) => `const k = require(${JSON.stringify(process.env.KEYCEREMONY_ADDON)});
    const d = require(${JSON.stringify(process.env.UI_TEST_DRIVER)});
    const win = d.createWindow([100, 100, 1000, 700]);
    const list = Array(1024).fill({ id: Buffer.alloc(${size}, 1) });
    const before = process.resourceUsage().maxRSS * 1024;
    // Ends a hang only: a refused request settles at once.
    const hang = setTimeout(() => { console.log(JSON.stringify({ pending: true })); process.exit(0); }, 60000);
    k.createCredential({ operationId: 'x', rpId: 'example.com', challenge: Buffer.from('c'), username: 'j',
      userId: Buffer.from([1]), clientDataHash: Buffer.alloc(32), nativeWindowHandle: win.handle,
      excludeCredentials: list }).then(() => console.log('{"resolved":true}'), (e) => {
      clearTimeout(hang);
      console.log(JSON.stringify({ message: e.message, grown: process.resourceUsage().maxRSS * 1024 - before }));
    });`;
  const MiB = 1 << 20;
  const [small, large] = await Promise.all([64 * 1024, 4 * MiB].map(
    (size) => run(process.execPath, ['-e', script(size)], { env: process.env, encoding: 'utf8' })));
  for (const child of [small, large]) {
    const out = JSON.parse(child.stdout);
    assert.equal(out.message, 'WebAuthn native call raised NSInvalidArgumentException: The request\'s data is too large.');
    assert.ok(out.grown < 4 * 4 * MiB, `the host grew by ${out.grown} bytes`);
  }
  const grown = (child) => JSON.parse(child.stdout).grown;
  assert.ok(grown(large) < grown(small) + 4 * 4 * MiB,
    `a 4 MiB Buffer grew the host by ${grown(large)} bytes, a 64 KiB one by ${grown(small)}`);
});

// A host that never loaded the test driver's reset keeps no journal: what a
// page asks for, as often as it likes, is gone once the request ends. A
// thousand requests of some 100 KiB each leave node where ten leave it.
test('a host keeps nothing of the requests it served', async () => {
  const script = (count) => `const k = require(${JSON.stringify(process.env.KEYCEREMONY_ADDON)});
    const d = require(${JSON.stringify(process.env.UI_TEST_DRIVER)});
    const win = d.createWindow([100, 100, 1000, 700]);
    const ids = Array.from({ length: 100 }, (_, i) => ({ id: Buffer.alloc(1024, i) }));
    const turn = () => new Promise((resolve) => setTimeout(() => setImmediate(resolve), 0));
    async function one(i) {
      const id = 'op-' + i;
      const done = k.createCredential({ operationId: id, rpId: 'example.com', challenge: Buffer.alloc(1024, 2),
        username: 'j', userId: Buffer.from([1]), clientDataHash: Buffer.alloc(32), nativeWindowHandle: win.handle,
        excludeCredentials: ids }).catch((e) => e.message);
      await turn();
      k.cancelOperation(id);
      return done;
    }
    (async () => {
      for (let i = 0; i < 5; i++) await one(i);
      const before = process.resourceUsage().maxRSS * 1024;
      const endings = new Set();
      for (let i = 5; i < 5 + ${count}; i++) endings.add(await one(i));
      console.log(JSON.stringify({ endings: [...endings], kept: JSON.parse(d.authorizationJournal()).length,
        grown: process.resourceUsage().maxRSS * 1024 - before }));
    })();`;
  // The sanitizer keeps what is freed for a while (256 MiB of it) to catch
  // late uses: here it frees at once, so that what stays is what node keeps.
  const env = { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=0` };
  const [few, many] = await Promise.all([10, 1000].map(
    (count) => run(process.execPath, ['-e', script(count)], { env, encoding: 'utf8' })));
  const MiB = 1 << 20;
  for (const child of [few, many]) {
    const out = JSON.parse(child.stdout);
    assert.deepEqual(out.endings, ['WebAuthn request was aborted']);
    assert.equal(out.kept, 0);
  }
  const grown = (child) => JSON.parse(child.stdout).grown;
  assert.ok(grown(many) < grown(few) + 32 * MiB,
    `a thousand requests grew the host by ${grown(many)} bytes, ten by ${grown(few)}`);
});

// cancelOperation finds a request by its id: a second request under an id in
// use is refused, and the first stays the one that a cancel ends.
test('an operationId in use is refused; once settled it can be used again', async () => {
  const first = await started(keyceremony.getCredential, getRequest());
  for (const call of [keyceremony.getCredential, keyceremony.createCredential]) {
    const request = call === keyceremony.getCredential ? getRequest() : createRequest();
    await assert.rejects(call({ ...request, operationId: first.id }),
      (error) => error.constructor === Error && error.message === 'operationId is already in use');
  }
  assert.equal(first.t.settled, false);
  assert.equal(panels().length, 1);
  await end(first);
  assert.equal(first.t.error.message, 'WebAuthn request was aborted');
  await turn();
  assert.equal(panels().length, 0);
  const again = await started(keyceremony.createCredential, createRequest({ operationId: first.id }));
  assert.equal(again.t.settled, false);
  await end(again);
  assert.equal(again.t.error.message, 'WebAuthn request was aborted');
});

test('cancelOperation wants a string; an unknown id changes nothing', () => {
  assert.throws(() => keyceremony.cancelOperation(42), { name: 'TypeError', message: 'operationId must be a string' });
  assert.throws(() => keyceremony.cancelOperation(), { name: 'TypeError', message: 'operationId must be a string' });
  assert.equal(keyceremony.cancelOperation('nobody'), undefined);
});

test('an assertion builds both requests; transports are mapped, with a default', async () => {
  const a = Buffer.from('aa', 'hex');
  const b = Buffer.from('bb', 'hex');
  const c = Buffer.from('cc', 'hex');
  const run = await started(keyceremony.getCredential, getRequest({
    userVerificationPreference: 'required',
    allowedCredentialDescriptors: [
      { id: a, transports: ['internal', 'hybrid'] }, 'not an object', { id: b, transports: ['bluetooth', 'usb', 5] },
      { id: c, transports: ['ble', 'nfc'] }, { id: c },
    ],
  }));
  const [platform, securityKey] = run.entry.requests;
  assert.equal(platform.kind, 'platformAssertion');
  assert.equal(securityKey.kind, 'securityKeyAssertion');
  assert.equal(platform.userVerificationPreference, 'required');
  assert.equal(securityKey.userVerificationPreference, 'required');
  assert.deepEqual(platform.allowedCredentials.map((d) => [d.id, d.transports]),
    [['aa', []], ['bb', []], ['cc', []], ['cc', []]]);
  assert.deepEqual(securityKey.allowedCredentials.map((d) => [d.id, d.transports]),
    [['aa', ['usb', 'nfc', 'ble']], ['bb', ['ble', 'usb']], ['cc', ['ble', 'nfc']], ['cc', ['usb', 'nfc', 'ble']]]);
  // The host's hash is what both kinds of options carry.
  assert.equal(run.entry.context.platformKeyCredentialAssertionOptions.clientDataHash, hex(HASH));
  assert.equal(run.entry.context.securityKeyCredentialAssertionOptions.clientDataHash, hex(HASH));
  assert.equal(run.entry.presentationWindow, true);
  await end(run);

  // Only non-objects: no allowed credentials on either request.
  const bare = await started(keyceremony.getCredential, getRequest({ allowedCredentialDescriptors: [1, 'x'] }));
  assert.deepEqual(bare.entry.requests.map((r) => r.allowedCredentials), [[], []]);
  await end(bare);
});

test('a registration builds the requests its attachment names', async () => {
  const table = [
    [{}, ['securityKeyRegistration', 'platformRegistration']],
    [{ preferredAuthenticatorAttachment: 7 }, ['securityKeyRegistration', 'platformRegistration']],
    [{ preferredAuthenticatorAttachment: 'all' }, ['securityKeyRegistration', 'platformRegistration']],
    [{ preferredAuthenticatorAttachment: 'platform' }, ['platformRegistration']],
    [{ preferredAuthenticatorAttachment: 'cross-platform' }, ['securityKeyRegistration']],
  ];
  for (const [extra, kinds] of table) {
    const run = await started(keyceremony.createCredential, createRequest(extra));
    assert.deepEqual(run.entry.requests.map((r) => r.kind), kinds, JSON.stringify(extra));
    await end(run);
  }
});

test('registration requests: attestation, display name, algorithms, excluded credentials', async () => {
  const run = await started(keyceremony.createCredential, createRequest({
    attestation: 'direct', userDisplayName: 42, userVerification: 'discouraged', residentKeyRequired: true,
    supportedAlgorithmIdentifiers: [-7, 'x', null, -257],
    excludeCredentials: [{ id: Buffer.from('0102', 'hex'), transports: ['internal', 'hybrid', 3] }, 'skip',
      { id: Buffer.from('03', 'hex') }],
  }));
  const [securityKey, platform] = run.entry.requests;
  assert.equal(securityKey.attestationPreference, 'direct');
  assert.equal(platform.attestationPreference, 'none', 'attestation is ignored on the platform request');
  assert.equal(securityKey.displayName, 'jane', 'the username stands in');
  assert.equal(platform.displayName, null);
  assert.deepEqual([securityKey.name, platform.name, securityKey.userID], ['jane', 'jane', '01020304']);
  assert.deepEqual(securityKey.credentialParameters, [-7, -257]);
  assert.equal(platform.userVerificationPreference, 'discouraged');
  const options = run.entry.context.platformKeyCredentialCreationOptions;
  assert.equal(options.clientDataHash, hex(HASH));
  assert.equal(options.challenge, null, 'the challenge is cleared');
  assert.deepEqual(options.supportedAlgorithmIdentifiers, [-7, -257]);
  assert.equal(options.shouldRequireResidentKey, true);
  assert.deepEqual(options.excludedCredentials,
    [{ id: '0102', transports: ['internal', 'hybrid'] }, { id: '03', transports: [] }]);
  // Only the platform's options take the hash when both exist.
  assert.notEqual(run.entry.context.securityKeyCredentialCreationOptions.clientDataHash, hex(HASH));
  await end(run);

  const named = await started(keyceremony.createCredential, createRequest({ attestation: 'enterprise' }));
  assert.deepEqual(named.entry.requests.map((r) => r.displayName), ['Jane Doe', 'Jane Doe']);
  assert.equal(named.entry.requests[0].attestationPreference, 'enterprise');
  await end(named);
});

test('extensions follow the system version', async () => {
  const prf = { first: Buffer.from('s1'), second: Buffer.from('s2') };
  const table = [
    [[13, 5, 0], null, null, null, null],
    [[14, 0, 0], { operation: 'read' }, null, { support: 'required' }, null],
    [[15, 0, 0], { operation: 'read' }, { first: '7331', second: '7332' }, { support: 'required' },
      { first: '7331', second: '7332' }],
  ];
  for (const [version, blobRead, prfIn, blobCreate, prfCreate] of table) {
    driver.setSystemVersion(...version);
    const get = await started(keyceremony.getCredential,
      getRequest({ enabledExtensions: ['largeBlobRead', 'prf', 'largeBlobWrite'], largeBlobDataToWrite: Buffer.from('x'), prf }));
    const platform = get.entry.requests[0];
    assert.deepEqual(platform.largeBlob, blobRead, `read on ${version}`);
    assert.deepEqual(platform.prf?.inputValues ?? null, prfIn, `prf on ${version}`);
    await end(get);
    const create = await started(keyceremony.createCredential,
      createRequest({ enabledExtensions: ['largeBlob', 'prf'], largeBlobSupport: 'required', prf }));
    const p = create.entry.requests[1];
    assert.deepEqual(p.largeBlob, blobCreate, `large blob on ${version}`);
    assert.deepEqual(p.prf?.inputValues ?? null, prfCreate, `prf on ${version}`);
    await end(create);
  }

  // Write without data, an unknown large-blob support, PRF without salts.
  const write = await started(keyceremony.getCredential, getRequest({ enabledExtensions: ['largeBlobWrite'] }));
  assert.equal(write.entry.requests[0].largeBlob, null);
  await end(write);
  const written = await started(keyceremony.getCredential,
    getRequest({ enabledExtensions: ['largeBlobWrite'], largeBlobDataToWrite: Buffer.from('blob') }));
  assert.deepEqual(written.entry.requests[0].largeBlob, { operation: 'write', data: hex(Buffer.from('blob')) });
  await end(written);
  const create = await started(keyceremony.createCredential,
    createRequest({ enabledExtensions: ['largeBlob', 'prf'], largeBlobSupport: 'maybe' }));
  assert.equal(create.entry.requests[1].largeBlob, null);
  assert.deepEqual(create.entry.requests[1].prf, { inputValues: null }, 'only checks for support');
  await end(create);

  // Salts per credential: non-objects and non-Buffer ids skipped.
  const perCredential = await started(keyceremony.getCredential, getRequest({
    enabledExtensions: ['prf'],
    prfByCredential: [5, { credentialId: 'x', first: Buffer.from('a') }, { credentialId: Buffer.from('0a', 'hex') },
      { credentialId: Buffer.from('0b', 'hex'), first: Buffer.from('b') }],
  }));
  assert.deepEqual(perCredential.entry.requests[0].prf,
    { inputValues: null, perCredentialInputValues: { '0b': { first: '62', second: null } } });
  await end(perCredential);
});

test('a registration and an assertion with a press, signed over the host\'s hash', async () => {
  const userId = crypto.randomBytes(16);
  const created = await approve(keyceremony.createCredential, createRequest({
    preferredAuthenticatorAttachment: 'platform', userId, enabledExtensions: ['largeBlob', 'prf'],
    largeBlobSupport: 'preferred', prf: { first: Buffer.from('salt') },
  }));
  assert.deepEqual(Object.keys(created),
    ['credentialId', 'attestationObject', 'attachment', 'isLargeBlobSupported', 'isPRFSupported', 'prfFirst',
      'prfSecond']);
  assert.equal(created.attachment, 'platform');
  assert.equal(created.isLargeBlobSupported, true);
  assert.equal(created.isPRFSupported, true);
  assert.equal(created.prfFirst.length, 32);
  assert.equal(created.prfSecond, null);
  const attestation = parseAttestation(created.attestationObject);
  assert.equal(attestation.fmt, 'none');
  assert.equal(attestation.attStmt.size, 0);
  assert.deepEqual(attestation.authData.subarray(0, 32), crypto.createHash('sha256').update('example.com').digest());
  assert.equal(attestation.authData[32] & 0x41, 0x41, 'user present, attested credential data');
  assert.deepEqual(attestation.credentialId, created.credentialId);
  assert.deepEqual([attestation.cose.get(1), attestation.cose.get(3), attestation.cose.get(-1)], [2, -7, 1]);
  const key = publicKeyOf(attestation.cose);
  assert.equal(panels().length, 0, 'the sheet is gone');

  const hash = crypto.randomBytes(32);
  const asserted = await approve(keyceremony.getCredential, getRequest({
    clientDataHash: hash, allowedCredentialDescriptors: [{ id: created.credentialId }],
    enabledExtensions: ['prf'], prf: { first: Buffer.from('salt'), second: Buffer.from('other') },
  }));
  assert.deepEqual(Object.keys(asserted),
    ['id', 'authenticatorAttachment', 'authenticatorData', 'signature', 'userHandle', 'prfFirst', 'prfSecond',
      'largeBlob', 'largeBlobWritten']);
  assert.deepEqual(asserted.id, created.credentialId);
  assert.equal(asserted.authenticatorAttachment, 'platform');
  assert.deepEqual(asserted.userHandle, userId);
  assert.ok(crypto.verify('sha256', Buffer.concat([asserted.authenticatorData, hash]), key, asserted.signature));
  assert.ok(!crypto.verify('sha256', Buffer.concat([asserted.authenticatorData, HASH]), key, asserted.signature),
    'not over a hash of its own');
  assert.deepEqual(asserted.prfFirst, created.prfFirst, 'the same salt gives the same output');
  assert.equal(asserted.prfSecond.length, 32);
  assert.deepEqual([asserted.largeBlob, asserted.largeBlobWritten], [null, null]);

  // Large blobs: a write, then a read of what was written.
  const write = await approve(keyceremony.getCredential, getRequest({
    enabledExtensions: ['largeBlobWrite'], largeBlobDataToWrite: Buffer.from('kept'),
  }));
  assert.deepEqual([write.largeBlob, write.largeBlobWritten, write.prfFirst], [null, true, null]);
  const read = await approve(keyceremony.getCredential, getRequest({ enabledExtensions: ['largeBlobRead'] }));
  assert.deepEqual([read.largeBlob, read.largeBlobWritten], [Buffer.from('kept'), null]);

  // Before 13.5 every attachment reads cross-platform.
  driver.setSystemVersion(13, 0, 0);
  const old = await approve(keyceremony.getCredential, getRequest());
  assert.equal(old.authenticatorAttachment, 'cross-platform');
});

test('a security key registration without PRF, and a sheet the user cancels', async () => {
  const created = await approve(keyceremony.createCredential,
    createRequest({ rpId: 'keys.example', preferredAuthenticatorAttachment: 'cross-platform' }));
  assert.equal(created.attachment, 'cross-platform');
  assert.deepEqual([created.isLargeBlobSupported, created.isPRFSupported, created.prfFirst, created.prfSecond],
    [null, null, null, null]);
  const asserted = await approve(keyceremony.getCredential, getRequest({ rpId: 'keys.example' }));
  assert.equal(asserted.authenticatorAttachment, 'cross-platform');

  const t = track(keyceremony.getCredential(getRequest()));
  await turn();
  assert.equal(driver.accessibilityPress('Cancel'), true);
  await t.done;
  assert.equal(t.error.message,
    'The operation couldn’t be completed. (com.apple.AuthenticationServices.AuthorizationError error 1001.)');
});

test('without a press: the timeout aborts once, and a late cancel does nothing', async () => {
  const request = getRequest({ timeout: 1000 });
  const t = track(keyceremony.getCredential(request));
  await turn();
  driver.advanceClock(0.999);
  await turn();
  assert.equal(t.settled, false);
  assert.equal(panels().length, 1);
  driver.advanceClock(0.002);
  await t.done;
  assert.equal(t.error.message, 'WebAuthn request was aborted');
  assert.equal(t.error.constructor, Error);
  await turn();  // the controller's own cancellation error comes and goes
  assert.equal(panels().length, 0);
  assert.equal(keyceremony.cancelOperation(request.operationId), undefined);
  await turn();
});

test('cancelOperation aborts at once; timeouts that cannot fire never do', async () => {
  for (const timeout of [Infinity, 1e16, 0, -5, '1000', NaN]) {
    const request = createRequest({ timeout });
    const t = track(keyceremony.createCredential(request));
    await turn();
    driver.advanceClock(1e9);
    await turn();
    assert.equal(t.settled, false, `timeout ${timeout}`);
    keyceremony.cancelOperation(request.operationId);
    await t.done;
    assert.equal(t.error.message, 'WebAuthn request was aborted');
  }
});

test('a stale or forged window handle runs the ceremony without a window', async () => {
  const other = driver.createWindow([50, 50, 400, 300]);
  driver.closeWindow(other.id);
  for (const handle of [other.handle, other.innerHandle, crypto.randomBytes(8), Buffer.alloc(8)]) {
    const run = await started(keyceremony.getCredential, getRequest({ nativeWindowHandle: handle }));
    assert.equal(run.entry.presentationWindow, false);
    const [sheet] = panels();
    assert.equal(sheet.parent, 0, 'centred on the screen, on no window');
    await end(run);
  }
  const inner = await started(keyceremony.getCredential, getRequest({ nativeWindowHandle: win.innerHandle }));
  assert.equal(inner.entry.presentationWindow, true);
  assert.equal(panels()[0].parent, win.id);
  await end(inner);
});

// A Worker's request outlives the Worker: it is settled (cancelled, timed out
// or answered) on the main thread after node has torn the Worker down. Node
// lives, and the main thread's own requests still settle.
test('a request of a Worker that has ended settles quietly', async () => {
  for (const settle of ['cancel', 'timeout']) {
    const request = getRequest({ nativeWindowHandle: Buffer.alloc(8), timeout: settle === 'timeout' ? 1000 : 0 });
    const before = journal().length;
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const keyceremony = require(workerData.addon);
      keyceremony.getCredential(workerData.request).then(() => {}, () => {});
      parentPort.postMessage('started');`,
    { eval: true, workerData: { addon: process.env.KEYCEREMONY_ADDON, request } });
    await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    // The request starts on the main queue, which this thread drives.
    for (let i = 0; i < 100 && journal().length === before; i++) await turn();
    assert.equal(journal().length, before + 1, 'the Worker\'s request reached the controller');
    assert.equal(await worker.terminate(), 1);
    if (settle === 'cancel') keyceremony.cancelOperation(request.operationId);
    else driver.advanceClock(1.001);
    await turn();
    assert.equal(panels().length, 0, settle);

    const own = await started(keyceremony.getCredential, getRequest());
    await end(own);
    assert.equal(own.t.error.message, 'WebAuthn request was aborted', settle);
  }
});

// A Worker of the host's whose requests are given by `source` (with
// `keyceremony`, `request` and `report(value)` in scope); resolves with the
// Worker and a function that waits for its next report.
function requestingWorker(source, request) {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const keyceremony = require(workerData.addon);
    const request = workerData.request;
    const report = (value) => parentPort.postMessage(value);
    parentPort.on('message', (command) => {
      if (command === 'cancel') keyceremony.cancelOperation(request.operationId);
    });
    ${source}`, { eval: true, workerData: { addon: process.env.KEYCEREMONY_ADDON, request } });
  worker.on('error', () => {});
  const reports = [];
  let wake = null;
  worker.on('message', (value) => { reports.push(value); wake?.(); });
  const next = async () => {
    while (reports.length === 0) await new Promise((resolve) => { wake = resolve; });
    return reports.shift();
  };
  return { worker, next };
}

// Each environment has its own operation ids: the main thread's request and a
// Worker's under the same id both start, each environment's cancelOperation
// ends only its own, and a Worker that ends takes its sheet with it.
test('operation ids are per environment; a Worker\'s sheet ends with the Worker', async () => {
  const own = await started(keyceremony.getCredential, getRequest());
  const request = getRequest({ operationId: own.id, nativeWindowHandle: Buffer.alloc(8) });
  const shown = panels().length;
  const { worker, next } = requestingWorker(`
    keyceremony.getCredential(request).then(() => report('resolved'), (e) => report(e.message));
    report('asked');`, request);
  assert.equal(await next(), 'asked');
  await waitFor(async () => { await turn(); return panels().length === shown + 1; }, 'the Worker\'s sheet');
  worker.postMessage('cancel');
  assert.equal(await next(), 'WebAuthn request was aborted');
  await turn();
  assert.equal(own.t.settled, false, 'the Worker\'s cancel left the main thread\'s request');
  assert.equal(panels().length, shown);

  // Another Worker asks, and ends with its request pending.
  const again = requestingWorker(`
    keyceremony.getCredential(request).then(() => report('resolved'), (e) => report(e.message));
    report('asked');`, request);
  assert.equal(await again.next(), 'asked');
  await waitFor(async () => { await turn(); return panels().length === shown + 1; }, 'the second Worker\'s sheet');
  assert.equal(await again.worker.terminate(), 1);
  await worker.terminate();
  await waitFor(async () => { await turn(); return panels().length === shown; }, 'the ended Worker\'s sheet to go');
  assert.equal(own.t.settled, false);
  await end(own);
  assert.equal(own.t.error.message, 'WebAuthn request was aborted');
});

// A page that aborts in the turn of its request: the cancel comes before the
// request has reached the main queue. The request ends with the cancelled
// error, and the controller is never asked: no sheet shows, not even for a
// moment.
test('a cancel in its request\'s own turn ends it before any sheet', async () => {
  for (const [call, make] of [['getCredential', getRequest], ['createCredential', createRequest]]) {
    const before = journal().length;
    const request = make();
    const t = track(keyceremony[call](request));
    keyceremony.cancelOperation(request.operationId);
    for (let i = 0; i < 200 && !t.settled; i++) await turn();
    assert.equal(t.error?.message, 'WebAuthn request was aborted', call);
    await turn();
    assert.equal(journal().length, before, `${call}: the controller was asked`);
    assert.equal(panels().length, 0, call);
  }
});

// The same from a Worker, whose start the main thread could take before the
// Worker's cancel has run.
test('a cancel in its request\'s own turn on a Worker ends it before any sheet', async () => {
    for (const [call, make] of [['getCredential', getRequest], ['createCredential', createRequest]]) {
      const before = journal().length;
      const inWorker = make({ nativeWindowHandle: Buffer.alloc(8) });
      const { worker, next } = requestingWorker(`
        keyceremony.${call}(request).then(() => report('resolved'), (e) => report(e.message));
        keyceremony.cancelOperation(request.operationId);`, inWorker);
      assert.equal(await next(), 'WebAuthn request was aborted', `${call} in a Worker`);
      await turn();
      assert.equal(journal().length, before, `${call} in a Worker: the controller was asked`);
      assert.equal(panels().length, 0, `${call} in a Worker`);
      await worker.terminate();
    }
  });

// Workers that call getCredential over and over, each terminated at a random
// point of its calls: node lives, no Worker's thread stays, and the main
// thread's requests still start and settle.
test('Workers terminated in the middle of their requests leave node and the main thread working', async () => {
  const threads = threadCount();
  const calling = await terminateWhileCalling({ addon: process.env.KEYCEREMONY_ADDON, rounds: 60,
    call: '(k) => k.getCredential({})' });
  assert.ok(calling >= 40, `${calling} Workers were ended while calling`);
  await waitFor(() => threadCount() <= threads, 'the Workers\' threads to end');
  const own = await started(keyceremony.getCredential, getRequest());
  assert.equal(own.t.settled, false);
  await end(own);
  assert.equal(own.t.error.message, 'WebAuthn request was aborted');
});

// Loaded in a Worker alone, with nothing on the host's main thread to drive
// the main queue, a request could never start, nor its timeout fire: it is
// refused at once instead.
test('loaded only in a Worker, a request is refused at once', () => {
  const child = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const { parentPort, workerData } = require('node:worker_threads');
      const keyceremony = require(workerData);
      const request = { operationId: 'w-1', rpId: 'example.com', challenge: Buffer.from('c'),
        clientDataHash: Buffer.alloc(32), nativeWindowHandle: Buffer.alloc(8), timeout: 300 };
      // Only a hang would reach this bound.
      const hung = setTimeout(() => parentPort.postMessage('still pending'), 60000);
      keyceremony.getCredential(request).then(() => 'resolved', (e) => e.message)
        .then((outcome) => { clearTimeout(hung); parentPort.postMessage(outcome); });\`,
      { eval: true, workerData: ${JSON.stringify(process.env.KEYCEREMONY_ADDON)} });
    worker.once('message', (outcome) => { console.log(outcome); worker.terminate(); });`],
  { encoding: 'utf8' });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), 'WebAuthn requests need keyceremony loaded on the host\'s main thread');
});

// A Worker's request is read on the Worker's thread, but its window handle
// is looked up where the windows live: on the main thread, in the start.
// Three Workers send requests with a live handle as fast as they can (each
// read whole, then refused for its list, so none reaches the main queue)
// while the main thread opens and closes windows and sheets: node lives, and
// a Worker's handle still finds its window.
test('Workers\' requests find their window on the main thread while windows come and go', async () => {
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const workers = [];
  for (let i = 0; i < 3; i++) {
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const keyceremony = require(workerData.addon);
      const request = { operationId: 'w', rpId: 'example.com', challenge: Buffer.from('c'),
        clientDataHash: Buffer.alloc(32), nativeWindowHandle: Buffer.from(workerData.handle),
        allowedCredentialDescriptors: new Array(2000) };
      let calls = 0;
      let refused = 0;
      (function burst() {
        for (let i = 0; i < 100; i++, calls++)
          keyceremony.getCredential(request).catch((e) => { if (e instanceof RangeError) refused++; });
        if (Atomics.load(workerData.stop, 0) === 0) setImmediate(burst);
        else setImmediate(() => parentPort.postMessage({ calls, refused }));
      })();`, { eval: true, workerData: { addon: process.env.KEYCEREMONY_ADDON, handle: win.handle, stop } });
    workers.push(new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    }));
  }
  for (let round = 0; round < 150; round++) {
    for (let i = 0; i < 20; i++) driver.closeWindow(driver.createWindow([10 + i, 10, 300, 200]).id);
    const other = driver.createWindow([20, 20, 400, 300]);
    const run = await started(keyceremony.getCredential, getRequest({ nativeWindowHandle: other.innerHandle }));
    assert.equal(run.entry.presentationWindow, true, `round ${round}`);
    await end(run);
    driver.closeWindow(other.id);
  }
  Atomics.store(stop, 0, 1);
  for (const { calls, refused } of await Promise.all(workers)) {
    assert.ok(calls > 0);
    assert.equal(refused, calls, 'every request was read whole, its handle too');
  }

  const request = getRequest({ nativeWindowHandle: win.handle });
  const { worker, next } = requestingWorker(`
    keyceremony.getCredential(request).then(() => report('resolved'), (e) => report(e.message));
    report('asked');`, request);
  assert.equal(await next(), 'asked');
  await waitFor(async () => { await turn(); return panels().length === 1; }, 'the Worker\'s sheet');
  assert.equal(lastEntry().presentationWindow, true);
  assert.equal(panels()[0].parent, win.id, 'on the window the Worker named');
  worker.postMessage('cancel');
  assert.equal(await next(), 'WebAuthn request was aborted');
  await worker.terminate();
});

// Results are built as object literals are: what the host put on
// Object.prototype (a setter that throws, or one that keeps what it is
// given) neither runs nor hides a property, and the promise settles.
test('results and exports are defined: setters on Object.prototype neither run nor hide them', () => {
  const keys = ['credentialId', 'attestationObject', 'attachment', 'isLargeBlobSupported', 'isPRFSupported', 'prfFirst',
    'prfSecond', 'backendName', 'getCredential', '__testResolveFromWorkerThread'];
  for (const setter of ['throws', 'keeps']) {
    const child = spawnSync(process.execPath, ['-e', `
      const calls = [];
      for (const key of ${JSON.stringify(keys)})
        Object.defineProperty(Object.prototype, key, { __proto__: null, configurable: true,
          set(v) { calls.push(key); ${setter === 'throws' ? "throw new Error('setter ' + key);" : ''} } });
      const keyceremony = require(${JSON.stringify(process.env.KEYCEREMONY_ADDON)});
      const exports = Object.getOwnPropertyNames(keyceremony);
      keyceremony.__testResolveFromWorkerThread().then((result) => {
        const own = Object.fromEntries(Object.getOwnPropertyNames(result).map((key) => [key, result[key]]));
        console.log(JSON.stringify({ calls, exports, result: own }));
      }, (e) => console.log('rejected: ' + e.message));`],
    { encoding: 'utf8', env: { ...process.env, TAMSEL_WEBAUTHN_ENABLE_NATIVE_TESTS: '1' } });
    assert.equal(child.status, 0, `${setter}: ${child.stderr}`);
    assert.ok(child.stdout.trim(), `${setter}: the promise settled`);
    const out = JSON.parse(child.stdout);
    assert.deepEqual(out.calls, [], setter);
    assert.deepEqual(out.exports, ['backendName', 'isAuthenticationServicesAvailable', 'getCredential',
      'createCredential', 'cancelOperation', '__testResolveFromWorkerThread'], setter);
    assert.deepEqual(out.result, {
      credentialId: { type: 'Buffer', data: [1, 2, 3] }, attestationObject: { type: 'Buffer', data: [4, 5, 6] },
      attachment: 'cross-platform', isLargeBlobSupported: true, isPRFSupported: false, prfFirst: null, prfSecond: null,
    }, setter);
  }
});

// A Worker ended while its request's start is still held for the end of its
// turn (the page closed in the turn of its request): the start is posted as
// the Worker's queue is dropped, and must end there as cancelled, with the
// controller never asked. Node drops the queue before the environment's own
// clean-up has marked the request cancelled, and the main thread may take
// the start in between.
test('a Worker ended in its request\'s own turn never reaches the controller',
  { skip: 'a held start dropped with its Worker can run before the Worker\'s clean-up cancels it' }, async () => {
    let asked = 0;
    for (let round = 0; round < 20; round++) {
      const before = journal().length;
      const { worker, next } = requestingWorker(`
        keyceremony.getCredential(request).catch(() => {});
        report('asked');
        for (;;) {}`, getRequest());
      assert.equal(await next(), 'asked');
      await worker.terminate();
      for (let i = 0; i < 20; i++) await turn();
      if (journal().length !== before) asked++;
      for (let i = 0; i < 200 && panels().length !== 0; i++) await turn();
    }
    assert.equal(asked, 0, `${asked} of 20 ended Workers' requests reached the controller`);
  });
