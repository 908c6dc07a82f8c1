// focusreader under a host's odd moves, through node over the fake desktop:
// `process.exit` with an Fn-key watch running, a thread limit that refuses
// the tap's thread, timeouts past any deadline, and setters on
// Object.prototype while results are built. Most cases run in child
// processes of their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFile } from 'node:child_process';
import { sweepThreadLimits } from '../../../common/testing/node/support.mjs';
import { field, startApp } from './apps.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.FOCUSREADER_ADDON;
const fr = require(addonPath);
const driver = require(process.env.DESKTOP_TEST_DRIVER);

const editor = startApp('Editor', 'com.example.editor');

function fresh() {
  driver.reset();
  fr.watchFnKey(null);
}

// A child node with the addon (`fr`) and the desktop's driver (`driver`)
// loaded; resolves with its status, signal and output. `process.exit` leaves
// node's own heap unfreed, which the leak checker would report: `exits`
// turns it off.
function childNode(script, { exits = false } = {}) {
  const prelude = `const fr = require(${JSON.stringify(addonPath)});
    const driver = require(${JSON.stringify(process.env.DESKTOP_TEST_DRIVER)});`;
  const env = exits ? { ...process.env, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` } : process.env;
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', prelude + script], { encoding: 'utf8', env }, (error, stdout, stderr) => {
      resolve({ status: error ? error.code : 0, signal: error?.signal ?? null, stdout, stderr });
    });
  });
}

// `process.exit` runs no environment's clean-up: the watch still runs while
// the process's objects are torn down. The status is the one asked for,
// whoever started the watch and wherever the exit is called.
test('process.exit with an Fn-key watch running ends node with the status asked for', async () => {
  const cases = [
    ['at once', 'console.log(fr.watchFnKey(() => {})); process.exit(0);', 0, ['true']],
    ['from onChange, a press on its way', `console.log(fr.watchFnKey((down) => { console.log(down); process.exit(7); }));
      setInterval(() => {}, 1000);  // the watch keeps no loop alive
      driver.feedTaps(12, 63, 0x800000);`, 7, ['true', 'true']],
    ['while presses pour in', `console.log(fr.watchFnKey(() => {}));
      for (let i = 0; i < 2000; i++) driver.feedTaps(12, 63, i % 2 ? 0 : 0x800000);
      setImmediate(() => process.exit(3));`, 3, ['true']],
    ['a Worker\'s watch', `const { Worker } = require('node:worker_threads');
      const worker = new Worker('require("node:worker_threads").parentPort.postMessage(require(' +
        JSON.stringify(${JSON.stringify(addonPath)}) + ').watchFnKey(() => {}))', { eval: true });
      worker.once('message', (started) => { console.log(started); process.exit(0); });`, 0, ['true']],
  ];
  for (const [what, script, status, lines] of cases) {
    const run = await childNode(script, { exits: true });
    assert.equal(run.signal, null, `${what}: ${run.stderr}`);
    assert.equal(run.status, status, `${what}: ${run.stderr}`);
    assert.deepEqual(run.stdout.trim().split('\n'), lines, what);
  }
});

// A timeout past any deadline the clock can hold (Infinity among them) or no
// number at all is a call without a deadline, as long a timeout is; one below
// zero is over before the call begins.
test('timeouts beyond any deadline, or none at all, are calls without one', async () => {
  fresh();
  driver.focusField(editor, 'name', field());
  const read = await fr.readFocusedElement(editor, 1000, 0);
  for (const timeout of [Infinity, NaN, 1e300, Number.MAX_VALUE, 2 ** 63, 9.3e15, 1e13, 1e12]) {
    const what = String(timeout);
    driver.focusField(editor, 'name', field());
    const element = await fr.readFocusedElement(editor, timeout, 0);
    assert.deepEqual({ ...element, token: read.token }, read, what);
    assert.equal((await fr.readElementState(element.token, timeout, 4, 'end')).value, '6789', what);
    assert.equal((await fr.verifyElement(element.token, editor, timeout)).sameElement, true, what);
    assert.equal((await fr.setSelectedText(element.token, '34', timeout, 0)).ok, true, what);
    assert.equal((await fr.setValue(element.token, '0123456789', timeout, 0)).ok, true, what);
    fr.releaseElement(element.token);
  }
  for (const timeout of [-Infinity, -1e300, -1])
    assert.equal(await fr.readFocusedElement(editor, timeout, 0), null, String(timeout));
  assert.equal((await fr.readElementState(read.token, 1000, 0, 'start')).value, '0123456789');
});

// A thread that cannot be made (a process limit, swept across the point
// where the tap's thread is refused): the watch answers false, and the
// host's thread goes on using the addon.
test('watchFnKey answers false when no thread can be made for its tap', async () => {
  const answers = new Set();
  for (const [limit, run] of await sweepThreadLimits(6, 40, `
      console.log('started');
      let fr;
      try { fr = require(${JSON.stringify(addonPath)}); } catch (e) { console.log('not loaded: ' + e.message); }
      if (fr) {
        console.log(fr.watchFnKey(() => {}));
        console.log(JSON.stringify(fr.heldModifiers()));
        console.log(fr.watchFnKey(null));
      }
      console.log('done');`, (run) => run.stdout.split('\n')[1] === 'true')) {
    if (!run.stdout.startsWith('started')) continue;  // node itself could not start
    const lines = run.stdout.trim().split('\n');
    assert.equal(run.status, 0, `limit ${limit}: ${run.signal} ${run.stderr}`);
    assert.equal(lines.at(-1), 'done', `limit ${limit}`);
    if (lines[1].startsWith('not loaded')) continue;
    answers.add(lines[1]);
    assert.deepEqual(lines.slice(2), ['{"shift":false,"ctrl":false,"alt":false,"cmd":false,"fn":false}', 'false', 'done'],
      `limit ${limit}`);
  }
  assert.deepEqual([...answers].sort(), ['false', 'true'], 'the sweep crosses the point where the tap\'s thread is refused');
});

// Results are built as object literals are: what the host (or code that
// reached it) put on Object.prototype neither runs nor hides a property,
// whether it throws or keeps what it is given.
test('results are defined: setters on Object.prototype neither run nor hide a property', async () => {
  fresh();
  for (const setter of ['throws', 'keeps']) {
    const run = await childNode(`
      const calls = [];
      process.stdout;  // made before the setters: node's own objects assign a name
      // (Not "value", which a descriptor would inherit, nor an index, which
      // every push into an empty array meets.)
      for (const key of ['shift', 'fn', 'pid', 'bundleId', 'name', 'hasValue', 'selectionStart', 'token', 'role',
        'identifier', 'attributeNames', 'ok', 'error', 'after', 'sameElement', 'enabled']) {
        Object.defineProperty(Object.prototype, key, { __proto__: null, configurable: true,
          set(v) { calls.push(key); ${setter === 'throws' ? "throw new Error('setter ' + key);" : ''} } });
      }
      driver.setFrontmost(${editor});
      driver.focusField(${editor}, 'name', ${JSON.stringify(field())});
      (async () => {
        const element = await fr.readFocusedElement(${editor}, 1000, 0);
        const out = {
          held: fr.heldModifiers(),
          front: await fr.frontmostApp(),
          element,
          names: element.attributeNames.slice(0, 2),
          state: await fr.readElementState(element.token, 1000, 2, 'start'),
          verified: await fr.verifyElement(element.token, ${editor}, 1000),
          written: await fr.setValue(element.token, 'abc', 1000, 0),
        };
        const own = (o) => Object.fromEntries(Object.getOwnPropertyNames(o).map((k) => [k, o[k]]));
        console.log(JSON.stringify({ calls, held: own(out.held), front: own(out.front), token: own(out.element).token,
          role: own(out.element).role, names: out.names, state: own(out.state), sameElement: own(out.verified).sameElement,
          written: { ok: own(out.written).ok, error: own(out.written).error, value: own(own(out.written).after).value },
          selected: own(out.element).selectionStart }));
      })();`);
    assert.equal(run.status, 0, `${setter}: ${run.stderr}`);
    const out = JSON.parse(run.stdout);
    assert.deepEqual(out.calls, [], setter);
    assert.deepEqual(out.held, { shift: false, ctrl: false, alt: false, cmd: false, fn: false }, setter);
    assert.deepEqual(out.front, { pid: editor, bundleId: 'com.example.editor', name: 'Editor' }, setter);
    assert.equal(out.token, 'ax-1', setter);
    assert.equal(out.role, 'AXTextField', setter);
    assert.deepEqual(out.names, ['AXRole', 'AXTitle'], setter);
    assert.deepEqual(out.state, { hasValue: true, value: '01', selectedText: '34', selectionStart: 3, selectionLength: 2,
      numberOfCharacters: 10 }, setter);
    assert.equal(out.sameElement, true, setter);
    assert.deepEqual(out.written, { ok: true, error: null, value: 'abc' }, setter);
    assert.equal(out.selected, 3, setter);
  }
});

// A host asks every application it reads for its accessibility tree, for as
// long as it runs: on a fake desktop no test driver pinned, nothing of those
// requests is kept. A child node without the driver asks one application;
// the driver, loaded afterwards, finds no request kept, and keeps the next.
test('a host that no test driver pinned keeps no accessibility requests', async () => {
  const script = `
    const fr = require(${JSON.stringify(addonPath)});
    (async () => {
      const [before, after] = ${JSON.stringify([editor, process.pid])};
      await fr.readFocusedElement(before, 100, 0);
      const driver = require(${JSON.stringify(process.env.DESKTOP_TEST_DRIVER)});
      await fr.readFocusedElement(after, 100, 0);
      console.log(JSON.stringify([driver.manualAccessibilityRequests(before).length,
        driver.manualAccessibilityRequests(after).length]));
    })();`;
  // Without a display the fake desktop serves, as on a machine with none.
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = await new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { encoding: 'utf8', env }, (error, stdout, stderr) => {
      resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '[0,1]', run.stderr);
});

// Node's worker pool may be busy with the host's own work when the addon is
// loaded (a Worker loading it late, reads of a slow mount, long lookups):
// loading it must not wait for a pool thread to come free. Here the host's
// four pool threads each wait to open a FIFO that the host's main thread
// opens for writing only after the addon has loaded; a load that waits on
// the pool never returns, and the child is ended at a bound far past any
// load's time.
test('loading the addon while node\'s worker pool is busy does not wait for the pool', async () => {
    const script = `
      const fs = require('node:fs');
      const path = require('node:path');
      const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'busy-pool-'));
      const fifos = [0, 1, 2, 3].map((i) => path.join(dir, 'hold-' + i));
      for (const fifo of fifos) require('node:child_process').execFileSync('mkfifo', ['-m', '600', fifo]);
      // Each takes a pool thread until the other end is opened.
      const readers = fifos.map((fifo) => fs.promises.open(fifo, 'r'));
      setImmediate(async () => {
        require(${JSON.stringify(addonPath)});
        console.log('loaded');
        const writers = fifos.map((fifo) => fs.openSync(fifo, fs.constants.O_RDWR));
        for (const reader of await Promise.all(readers)) await reader.close();
        for (const writer of writers) fs.closeSync(writer);
        fs.rmSync(dir, { recursive: true, force: true });
      });`;
    const env = { ...process.env, UV_THREADPOOL_SIZE: '4' };
    const run = await new Promise((resolve) => {
      execFile(process.execPath, ['-e', script], { encoding: 'utf8', env, timeout: 120_000, killSignal: 'SIGKILL' },
        (error, stdout, stderr) => resolve({ status: error ? error.code : 0, signal: error?.signal ?? null, stdout,
          stderr }));
    });
    assert.deepEqual([run.status, run.signal, run.stdout.trim()], [0, null, 'loaded'], run.stderr);
  });
