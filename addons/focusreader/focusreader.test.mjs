// focusreader through node, over the fake desktop that the test driver
// addon controls: the applications are real processes started inside
// fixture bundles; their focused fields, the key journal, the taps and the
// pasteboard are the desktop's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import {
  waitFor, holdWorkerPool, terminateWhileCalling, threadCount, onLines, processEnded,
} from '../../common/testing/node/support.mjs';
import { field, startApp } from './test/apps.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.FOCUSREADER_ADDON;
const fr = require(addonPath);
const driver = require(process.env.DESKTOP_TEST_DRIVER);

const EXPORTS = [
  'isAccessibilityTrusted', 'isSecureInputEnabled', 'heldModifiers', 'enabledInputSourceLanguages', 'frontmostApp',
  'readFocusedElement', 'readElementState', 'verifyElement', 'setSelectedText', 'setValue', 'postPaste',
  'postDelete', 'typeUnicode', 'pasteboardChangeCount', 'pasteboardSnapshot', 'pasteboardRestore',
  'pasteboardDiscardSnapshot', 'pasteboardWriteText', 'releaseElement', 'watchAppActivation', 'watchFnKey',
];

const editor = startApp('Editor', 'com.example.editor');
const other = startApp('Other', '');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));


function fresh() {
  driver.reset();
  fr.watchFnKey(null);
}

test('the exports in order, and what each does with wrong arguments', async () => {
  fresh();
  assert.deepEqual(Object.keys(fr), EXPORTS);
  const rejections = [
    [() => fr.readElementState('ax-1', 100, 10, 'middle'), "readElementState(token, timeoutMs, valueMaxChars, 'start' | 'end')"],
    [() => fr.readElementState('ax-1', 100, 10), "readElementState(token, timeoutMs, valueMaxChars, 'start' | 'end')"],
    [() => fr.readFocusedElement('1', 100, 10), 'readFocusedElement(pid, timeoutMs, valueMaxChars)'],
    [() => fr.verifyElement('ax-1', 1), 'verifyElement(token, pid, timeoutMs)'],
    [() => fr.setSelectedText('ax-1', 5, 100, 10), 'setSelectedText(token, text, timeoutMs, valueMaxChars)'],
    [() => fr.setValue('ax-1', 'x', 100), 'setValue(token, text, timeoutMs, valueMaxChars)'],
    [() => fr.postPaste(1), 'postPaste(expectedPid, deleteSelectionFirst)'],
    [() => fr.postPaste('1', true), 'postPaste(expectedPid, deleteSelectionFirst)'],
    [() => fr.postDelete(), 'postDelete(expectedPid)'],
    [() => fr.typeUnicode(1), 'typeUnicode(expectedPid, text)'],
  ];
  for (const [call, usage] of rejections) {
    await assert.rejects(call(), (e) => e instanceof TypeError && e.message === usage, usage);
  }
  const count = fr.pasteboardChangeCount();
  assert.equal(fr.pasteboardWriteText(5), count, 'a number writes nothing');
  assert.equal(fr.pasteboardChangeCount(), count);
  assert.equal(fr.pasteboardRestore(), false);
  assert.equal(fr.pasteboardDiscardSnapshot(3), undefined);
  assert.equal(fr.releaseElement(), undefined);
  assert.equal(fr.watchAppActivation('yes'), undefined);

  let heard = 0;
  assert.equal(fr.watchFnKey(() => heard++), true);
  assert.throws(() => fr.watchFnKey(5), { name: 'TypeError', message: 'watchFnKey(onChange | null)' });
  assert.throws(() => fr.watchFnKey(), { name: 'TypeError', message: 'watchFnKey(onChange | null)' });
  driver.feedTaps(12, 63, 0x800000);
  // The tap's thread and the hop to JavaScript may lag on a loaded machine.
  for (let i = 0; i < 200 && heard === 0; ++i) await sleep(10);
  assert.equal(heard, 1, 'the watch that was running keeps running');
  assert.equal(fr.watchFnKey(null), false);
});

test('trust, secure input, held modifiers and keyboard languages', () => {
  fresh();
  assert.equal(fr.isAccessibilityTrusted(), true);
  driver.setTrusted(false);
  assert.equal(fr.isAccessibilityTrusted(), false);
  driver.setSecureInput(true);
  assert.equal(fr.isSecureInputEnabled(true), true, 'extra arguments are ignored');
  driver.setModifierFlags(0x100000 | 0x20000);
  assert.deepEqual(fr.heldModifiers(), { shift: true, ctrl: false, alt: false, cmd: true, fn: false });
  driver.setInputSources([
    { id: 'us', languages: ['en'] },
    { id: 'dvorak', languages: ['en', 'fr'] },
    { id: 'disabled', languages: ['de'], enabled: false },
    { id: 'palette', languages: ['ja'], selectCapable: false },
    { id: 'odd', languages: [7, 'it'] },
    { id: 'none', languages: [] },
    { id: 'fr', languages: ['fr'] },
  ]);
  assert.deepEqual(fr.enabledInputSourceLanguages(), ['en', 'fr']);
  driver.setInputSources(null);
  assert.deepEqual(fr.enabledInputSourceLanguages(), []);
});

test('the frontmost application, also when the main thread is held', async () => {
  fresh();
  assert.equal(await fr.frontmostApp(), null);
  driver.setFrontmost(editor);
  assert.deepEqual(await fr.frontmostApp(), { pid: editor, bundleId: 'com.example.editor', name: 'Editor' });
  driver.setFrontmost(other);
  assert.deepEqual(await fr.frontmostApp(), { pid: other, bundleId: '', name: 'Other' });

  // While the host is active the worker must ask the main thread, which is
  // busy: it gives up after 250 ms and the answer is asked again on it.
  driver.setAppActive(true);
  driver.setFrontmost(editor);
  const pending = fr.frontmostApp();
  driver.busy(400);
  assert.deepEqual(await pending, { pid: editor, bundleId: 'com.example.editor', name: 'Editor' });
  driver.setFrontmost(process.pid);
  assert.equal(await fr.frontmostApp(), null, 'node runs in no bundle');
});

// A program of an ordinary user's run from a bundle on that user's FUSE
// mount (made as the setuid mount helper makes one), whose server never
// answers about the bundle's Info.plist, in front: frontmostApp() settles
// with no application, a timer firing meanwhile, and the server is never
// asked. Before, the JavaScript thread waited on that list for good.
test('the frontmost program on a silent FUSE mount leaves the JavaScript thread free',
  { skip: process.getuid() !== 0 && 'mounting FUSE as the mount helper does needs root' }, async () => {
    fresh();
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'focusreader-fuse-'));
    fs.chmodSync(folder, 0o755);
    const mounter = spawn('/usr/bin/python3', [
      path.join(import.meta.dirname, '../../common/testing/node/lingering_attacker.py'), 'mounted', '/dev/fuse', folder,
      '/bin/sleep', '65534', '--bundle'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    onLines(mounter.stdout, (line) => lines.push(line));
    const exited = new Promise((resolve) => mounter.on('exit', resolve));
    const ready = await waitFor(() => lines.find((line) => line.startsWith('ready ')), 'the FUSE mount', 120000);
    const server = Number(ready.split(' ')[1]);
    const program = path.join(folder, 'fuse', 'Silent.app/Contents/MacOS/program');
    const silent = spawn('/usr/bin/setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', program, '300'],
      { stdio: 'ignore' });
    try {
      await waitFor(() => {
        try {
          return fs.readlinkSync(`/proc/${silent.pid}/exe`) === program;
        } catch {
          return false;
        }
      }, 'the program to run from the mount', 120000);
      driver.setFrontmost(silent.pid);
      let ticks = 0;
      const timer = setInterval(() => { ticks += 1; }, 1);
      const answer = fr.frontmostApp();
      await waitFor(() => ticks > 0, 'a tick of the timer', 120000);
      assert.equal(await answer, null);
      clearInterval(timer);
      // Only this process's threads count: another program's scan on the
      // machine may ask too, and waits there.
      const ours = (tid) => {
        try {
          return /^Tgid:\s*(\d+)$/m.exec(fs.readFileSync(`/proc/${tid}/status`, 'utf8'))?.[1] === String(process.pid);
        } catch {
          return false;
        }
      };
      assert.deepEqual(lines.filter((line) => line.startsWith('held ') && ours(line.split(' ').pop())), [],
        'the server was asked about the list');
    } finally {
      silent.kill('SIGKILL');
      mounter.kill('SIGKILL');
      await exited;
      execFileSync('umount', ['-l', path.join(folder, 'fuse')]);
      process.kill(server, 'SIGKILL');
      await waitFor(() => processEnded(server), 'the server to end', 120000);
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

// Binary lists by hand: each object's bytes, the first the top, references
// and offsets four bytes wide.
function binaryList(objects) {
  const offsets = [];
  let at = 8;
  for (const object of objects) {
    offsets.push(at);
    at += object.length;
  }
  const table = Buffer.alloc(offsets.length * 4);
  offsets.forEach((offset, i) => table.writeUInt32BE(offset, i * 4));
  const trailer = Buffer.alloc(32);
  trailer[6] = 4;
  trailer[7] = 4;
  trailer.writeBigUInt64BE(BigInt(objects.length), 8);
  trailer.writeBigUInt64BE(BigInt(at), 24);
  return Buffer.concat([Buffer.from('bplist00'), ...objects, table, trailer]);
}
const reference = (index) => { const b = Buffer.alloc(4); b.writeUInt32BE(index); return b; };

// The application in front may run from a bundle whose Info.plist was made
// to hurt its reader: it is no application, and the host goes on.
test('a frontmost application whose Info.plist is too deep or refers to itself is none', async () => {
  fresh();
  const deep = [];
  for (let i = 0; i < 300000; i++) deep.push(Buffer.concat([Buffer.from([0xa1]), reference(i + 1)]));
  deep.push(Buffer.from([0x51, 0x78]));
  const hostile = {
    DeepBinary: binaryList(deep),
    DeepXml: '<?xml version="1.0"?><plist version="1.0">' + '<array>'.repeat(250000) + '<string>x</string>' +
      '</array>'.repeat(250000) + '</plist>',
    Cyclic: binaryList([Buffer.from([0xa1, 0, 0, 0, 1]), Buffer.from([0xd1, 0, 0, 0, 2, 0, 0, 0, 0]),
      Buffer.from([0x51, 0x6b])]),
  };
  for (const [name, info] of Object.entries(hostile)) {
    const pid = startApp(name, '', info);
    // Read once the kernel names the executable in the bundle.
    await waitFor(() => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`).endsWith(`${name}.app/Contents/MacOS/fixture`);
      } catch {
        return false;
      }
    }, `${name} to start`);
    driver.setFrontmost(pid);
    assert.equal(await fr.frontmostApp(), null, name);
  }
  driver.setFrontmost(editor);
  assert.deepEqual(await fr.frontmostApp(), { pid: editor, bundleId: 'com.example.editor', name: 'Editor' });
});

test('reading the focused element: cuts, secure fields, tokens and the host itself', async () => {
  fresh();
  driver.focusField(editor, 'name', field());
  const first = await fr.readFocusedElement(editor, 500, 4);
  assert.deepEqual(first, {
    hasValue: true, value: '0123', selectedText: '34', selectionStart: 3, selectionLength: 2, numberOfCharacters: 10,
    role: 'AXTextField', subrole: '', title: 'Name', description: '', placeholder: '', identifier: 'name-field',
    token: 'ax-1', valueSettable: true, selectedTextSettable: true, enabled: true,
    attributeNames: ['AXRole', 'AXTitle', 'AXDescription', 'AXPlaceholderValue', 'AXIdentifier', 'AXValue',
      'AXSelectedText', 'AXSelectedTextRange', 'AXNumberOfCharacters', 'AXEnabled'],
  });
  const second = await fr.readFocusedElement(editor, 500, 0);
  assert.equal(second.token, 'ax-2');
  assert.equal(second.value, '0123456789');
  assert.equal((await fr.readFocusedElement(editor, 500, 10)).value, '0123456789');
  assert.equal((await fr.readElementState('ax-1', 500, 4, 'end')).value, '6789');
  assert.equal((await fr.readElementState('ax-1', 500, 4, 'start')).value, '0123');

  fr.releaseElement('ax-1');
  assert.equal(await fr.readElementState('ax-1', 500, 4, 'end'), null);
  assert.equal(await fr.verifyElement('ax-1', editor, 500), null);
  assert.equal(await fr.readElementState('ax-999', 500, 4, 'end'), null);
  assert.equal((await fr.readElementState('ax-2', 500, 0, 'start')).value, '0123456789', 'the other token stays');

  // A cut inside an emoji keeps one code unit fewer rather than losing the value.
  driver.focusField(editor, 'emoji', field({ value: 'ab😀cd' }));
  assert.equal((await fr.readFocusedElement(editor, 500, 3)).value, 'ab');
  const emoji = await fr.readFocusedElement(editor, 500, 4);
  assert.equal(emoji.value, 'ab😀');
  assert.equal((await fr.readElementState(emoji.token, 500, 3, 'end')).value, 'cd');

  // A password field gives its defaults, through its token too.
  driver.focusField(editor, 'password', field({ role: 'AXTextField', subrole: 'AXSecureTextField', value: 'hunter2' }));
  const secure = await fr.readFocusedElement(editor, 500, 0);
  assert.equal(secure.subrole, 'AXSecureTextField');
  assert.match(secure.token, /^ax-\d+$/);
  const defaults = { hasValue: false, value: '', selectedText: '', selectionStart: null, selectionLength: null, numberOfCharacters: -1 };
  for (const key of Object.keys(defaults)) assert.deepEqual(secure[key], defaults[key], key);
  assert.ok(secure.attributeNames.includes('AXValue'));
  assert.deepEqual(await fr.readElementState(secure.token, 500, 0, 'start'), defaults);
  const write = await fr.setValue(secure.token, 'changed', 500, 0);
  assert.deepEqual(write, { ok: true, error: null, after: defaults });

  driver.focusField(process.pid, 'own', field());
  assert.equal(await fr.readFocusedElement(process.pid, 500, 0), null, 'the host never reads itself');
  driver.clearFocus(editor);
  assert.equal(await fr.readFocusedElement(editor, 500, 0), null);
  driver.setTrusted(false);
  driver.focusField(editor, 'name', field());
  assert.equal(await fr.readFocusedElement(editor, 500, 0), null);
});

test('a hung application is cut off by the messaging timeout', async () => {
  fresh();
  driver.focusField(other, 'name', field());
  // It hangs far beyond any run, so only a time limit ends a call on it: the
  // read given 100 ms ends while one given 3 s, still short of the
  // platform's own 6 s, waits on. Each call is cut at its own limit.
  driver.setHang(other, 3600 * 1000);
  let patientEnded = false;
  const patient = fr.readFocusedElement(other, 3000, 0).then((element) => {
    patientEnded = true;
    return element;
  });
  assert.equal(await fr.readFocusedElement(other, 100, 0), null);
  assert.equal(patientEnded, false, 'the read given 3 s ended before the one given 100 ms');
  assert.equal(await patient, null);
});

test('verifying an element after the focus moved', async () => {
  fresh();
  driver.focusField(editor, 'first', field({ title: 'First', identifier: 'first' }));
  const first = await fr.readFocusedElement(editor, 500, 0);
  assert.deepEqual(await fr.verifyElement(first.token, editor, 500), {
    role: 'AXTextField', subrole: '', title: 'First', description: '', placeholder: '', identifier: 'first',
    sameElement: true, enabled: true,
  });
  driver.focusField(editor, 'second', field({ title: 'Second', identifier: 'second', enabled: false }));
  const moved = await fr.verifyElement(first.token, editor, 500);
  assert.equal(moved.sameElement, false);
  assert.equal(moved.title, 'Second');
  assert.equal(moved.enabled, false);
  driver.clearFocus(editor);
  assert.equal(await fr.verifyElement(first.token, editor, 500), null);
});

test('asking an application for its accessibility tree', async () => {
  fresh();
  // No focused element: the read asks at once. Cannot-complete is asked again
  // on the next failed read; an accepted request is not repeated for 5 s.
  const asked = startApp('Asked', 'com.example.asked');
  driver.answerCannotComplete(asked, 1);
  assert.equal(await fr.readFocusedElement(asked, 100, 0), null);
  assert.equal(driver.manualAccessibilityRequests(asked).length, 1);
  assert.equal(await fr.readFocusedElement(asked, 100, 0), null);
  assert.equal(driver.manualAccessibilityRequests(asked).length, 2);
  assert.equal(await fr.readFocusedElement(asked, 100, 0), null);
  assert.equal(driver.manualAccessibilityRequests(asked).length, 2, 'accepted: not asked again within 5 s');

  // The activation watch asks each newly active application, again every
  // 250 ms while it answers cannot-complete.
  fr.watchAppActivation(true);
  fr.watchAppActivation(true);
  await sleep(50);  // the application in front when the watch starts (none) is asked first
  const activated = startApp('Activated', 'com.example.activated');
  driver.answerCannotComplete(activated, 2);
  driver.setFrontmost(activated);
  // Two refusals, then the accepted request: waited for, not guessed in time.
  await waitFor(() => driver.manualAccessibilityRequests(activated).length >= 3, 'the third request');
  const times = driver.manualAccessibilityRequests(activated);
  assert.equal(times.length, 3, 'one observer: two refusals, then the accepted request');
  assert.ok(times[1] - times[0] >= 0.24 && times[2] - times[1] >= 0.24, JSON.stringify(times));
  fr.watchAppActivation(false);
  fr.watchAppActivation(false);
  const later = startApp('Later', 'com.example.later');
  driver.setFrontmost(later);
  await sleep(50);
  assert.deepEqual(driver.manualAccessibilityRequests(later), [], 'no watch: nobody asks');
});

test('writing through a token', async () => {
  fresh();
  driver.focusField(editor, 'name', field());
  const { token } = await fr.readFocusedElement(editor, 500, 0);
  assert.deepEqual(await fr.setValue(token, 'new value here', 500, 5), {
    ok: true, error: null,
    after: { hasValue: true, value: 'new v', selectedText: '', selectionStart: 14, selectionLength: 0, numberOfCharacters: 14 },
  });
  driver.focusField(editor, 'name', field({ refuseWrites: -25200 }));
  const refused = await fr.setSelectedText(token, 'xx', 500, 0);
  assert.equal(refused.ok, false);
  assert.equal(refused.error, 'ax-error--25200');
  assert.equal(refused.after.value, '0123456789');
  driver.focusField(editor, 'name', field());
  const replaced = await fr.setSelectedText(token, 'ab', 500, 0);
  assert.equal(replaced.after.value, '012ab56789');
  fr.releaseElement(token);
  assert.deepEqual(await fr.setValue(token, 'x', 500, 0), { ok: false, error: 'unknown-token', after: null });
});

test('posting keys to the application in front', async () => {
  fresh();
  driver.setFrontmost(editor);
  assert.equal(await fr.postPaste(editor, true), 'posted');
  assert.deepEqual(driver.postedEvents().map((e) => [e.pid, e.keyCode, e.flags, e.down]), [
    [editor, 51, 0, true], [editor, 51, 0, false], [editor, 9, 0x100000, true], [editor, 9, 0x100000, false],
  ]);
  driver.clearPostedEvents();
  assert.equal(await fr.postDelete(editor), 'posted');
  assert.equal(driver.postedEvents().length, 2);

  for (const pid of [0, -3, other]) {
    driver.clearPostedEvents();
    assert.equal(await fr.postPaste(pid, true), 'not-front', String(pid));
    assert.equal(await fr.postDelete(pid), 'not-front');
    assert.deepEqual(driver.postedEvents(), []);
  }
  // Command-V cannot be made: nothing at all is sent, not even the Delete key.
  driver.failKeyCreation(9);
  assert.equal(await fr.postPaste(editor, true), 'not-front');
  assert.deepEqual(driver.postedEvents(), []);
  driver.failKeyCreation(null);

  // The focus is checked for every event: once it moved, nothing more is
  // posted, and the result says so.
  driver.clearPostedEvents();
  driver.moveFocusAfterEvent(0, other);
  assert.equal(await fr.postPaste(editor, false), 'focus-lost');
  assert.deepEqual(driver.postedEvents().map((e) => [e.pid, e.keyCode, e.down]), [[editor, 9, true]],
    'what was posted stays posted; the rest went nowhere');
  driver.clearPostedEvents();
  driver.setFrontmost(editor);
  driver.moveFocusAfterEvent(1, other);
  assert.equal(await fr.postPaste(editor, true), 'focus-lost');
  assert.equal(driver.postedEvents().length, 2, 'Delete went; command-V did not');
  assert.ok(driver.postedEvents().every((e) => e.keyCode === 51));
});

test('typing text in chunks of 16 code units', async () => {
  fresh();
  driver.setFrontmost(editor);
  const chunks = () => driver.postedEvents().filter((e) => e.down).map((e) => e.text);
  assert.equal(await fr.typeUnicode(editor, 'x'.repeat(2000)), true);
  assert.equal(chunks().length, 125);
  assert.ok(driver.postedEvents().every((e) => e.keyCode === 0 && e.flags === 0 && e.pid === editor));
  driver.clearPostedEvents();
  assert.equal(await fr.typeUnicode(editor, 'a'.repeat(17)), true);
  assert.deepEqual(chunks().map((t) => t.length), [16, 1]);
  driver.clearPostedEvents();
  // An emoji across the boundary goes whole into the next chunk.
  assert.equal(await fr.typeUnicode(editor, 'a'.repeat(15) + '😀b'), true);
  assert.deepEqual(chunks(), ['a'.repeat(15), '😀b']);
  driver.clearPostedEvents();
  assert.equal(await fr.typeUnicode(editor, 'y'.repeat(2001)), false);
  assert.equal(await fr.typeUnicode(editor, ''), false);
  assert.equal(await fr.typeUnicode(other, 'hello'), false);
  assert.deepEqual(driver.postedEvents(), []);
  driver.moveFocusAfterEvent(1, other);
  assert.equal(await fr.typeUnicode(editor, 'z'.repeat(40)), false, 'the focus moved away while typing');
  assert.deepEqual(chunks(), ['z'.repeat(16)], 'nothing after the first chunk was posted');
});

test('pasteboard snapshots', () => {
  fresh();
  driver.writePasteboardItems([]);
  const empty = fr.pasteboardSnapshot();
  assert.equal(empty.token, 'pb-1');
  assert.equal(empty.itemCount, 0);
  assert.equal(empty.partial, false);
  assert.equal(fr.pasteboardSnapshot().token, 'pb-2');
  driver.writePasteboardItems([{ 'public.utf8-plain-text': 'keep me' }]);
  assert.equal(fr.pasteboardRestore('pb-1'), true);
  assert.deepEqual(driver.pasteboardItems(), [], 'restoring nothing clears');
  assert.equal(fr.pasteboardRestore('pb-1'), false, 'a token restores once');
  fr.pasteboardDiscardSnapshot('pb-2');
  assert.equal(fr.pasteboardRestore('pb-2'), false);

  const MiB = 1024 * 1024;
  driver.writePasteboardItems([{ 'public.png': Buffer.alloc(10 * MiB, 1), 'public.tiff': Buffer.alloc(7 * MiB, 2) }]);
  const big = fr.pasteboardSnapshot();
  assert.equal(big.itemCount, 1);
  assert.equal(big.partial, true);
  // The pasteboard holds the only whole copy: the host's write is refused
  // while the partial snapshot is outstanding, and restoring it leaves the
  // pasteboard as the user had it.
  const count = fr.pasteboardChangeCount();
  assert.equal(fr.pasteboardWriteText('host text'), count, 'nothing is written over a partial snapshot');
  assert.equal(fr.pasteboardRestore(big.token), true);
  assert.deepEqual(Object.keys(driver.pasteboardItems()[0]), ['public.png', 'public.tiff']);
  assert.ok(fr.pasteboardWriteText('host text') > count, 'writes go through once it is restored');
  // Changed since (by the user, say): the part is all that can be put back,
  // and that is no success.
  driver.writePasteboardItems([{ 'public.png': Buffer.alloc(10 * MiB, 1), 'public.tiff': Buffer.alloc(7 * MiB, 2) }]);
  const part = fr.pasteboardSnapshot();
  driver.writePasteboardItems([{ 'public.utf8-plain-text': 'copied later' }]);
  assert.equal(fr.pasteboardRestore(part.token), false);
  assert.deepEqual(Object.keys(driver.pasteboardItems()[0]), ['public.png']);
  assert.equal(fr.pasteboardRestore(part.token), false, 'a token restores once');

  // Exactly 16 MiB: partial only when another type or item follows.
  const cases = [
    [[{ a: Buffer.alloc(16 * MiB) }], false],
    [[{ a: Buffer.alloc(8 * MiB), b: Buffer.alloc(8 * MiB) }], false],
    [[{ a: Buffer.alloc(16 * MiB), b: Buffer.alloc(0) }], true],
    [[{ a: Buffer.alloc(16 * MiB) }, { b: 'x' }], true],
  ];
  for (const [items, partial] of cases) {
    driver.writePasteboardItems(items);
    const snapshot = fr.pasteboardSnapshot();
    assert.equal(snapshot.partial, partial, JSON.stringify(items.map((i) => Object.keys(i))));
    fr.pasteboardDiscardSnapshot(snapshot.token);
  }

  // The host's paste round trip; a refused write keeps the saved copy.
  driver.writePasteboardItems([{ 'public.utf8-plain-text': 'user text', 'public.html': '<b>user</b>' }]);
  const saved = fr.pasteboardSnapshot();
  const before = fr.pasteboardChangeCount();
  const written = fr.pasteboardWriteText('host text');
  assert.ok(written > before);
  // The host's text, with the mark that tells every snapshot what it is.
  assert.deepEqual(driver.pasteboardItems().map((i) => Object.keys(i)), [['public.utf8-plain-text', 'TAMSEL_HOST_TEXT']]);
  assert.equal(driver.pasteboardItems()[0]['public.utf8-plain-text'].toString(), 'host text');
  driver.refusePasteboardWrite();
  assert.equal(fr.pasteboardRestore(saved.token), false);
  assert.equal(fr.pasteboardRestore(saved.token), true);
  const restored = driver.pasteboardItems();
  assert.equal(restored[0]['public.utf8-plain-text'].toString(), 'user text');
  assert.equal(restored[0]['public.html'].toString(), '<b>user</b>');
});

// Text another host carries to an application is known by its mark, and
// never saved as the user's copy: a snapshot of it holds nothing.
test("a snapshot of another host's text saves none of it", () => {
  fresh();
  driver.writePasteboardItems([{ 'public.utf8-plain-text': 'host B password s3cr3t', TAMSEL_HOST_TEXT: '' }]);
  const snapshot = fr.pasteboardSnapshot();
  assert.equal(snapshot.itemCount, 0);
  fr.pasteboardWriteText('our own text');
  assert.equal(fr.pasteboardRestore(snapshot.token), true);
  assert.deepEqual(driver.pasteboardItems(), [], "the other host's text is not put back");
});

// The pasteboard exports from Workers beside the main thread: one call at a
// time reaches the pasteboard, and what one caller was handed is not
// another's to change. Node lives, and the main thread's round trip still
// gives the user's copy back.
test('the pasteboard exports from the main thread and two Workers at once', async () => {
  fresh();
  const rounds = 1000;
  const body = `
    for (let i = 0; i < rounds; i++) {
      const s = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('worker text ' + i);
      fr.pasteboardChangeCount();
      if (i % 3 === 0) fr.pasteboardDiscardSnapshot(s.token); else fr.pasteboardRestore(s.token);
    }`;
  const racers = await Promise.all([racingWorker(body, rounds), racingWorker(body, rounds)]);
  for (const racer of racers) racer.go();
  for (let i = 0; i < rounds; i++) {
    const s = fr.pasteboardSnapshot();
    fr.pasteboardWriteText(`main text ${i}`);
    if (i % 2 === 0) fr.pasteboardRestore(s.token); else fr.pasteboardDiscardSnapshot(s.token);
  }
  for (const racer of racers) assert.equal(await racer.done, 'done');
  for (const racer of racers) {
    racer.end();
    await racer.exited;
  }
  driver.writePasteboardItems([{ 'public.utf8-plain-text': 'user text' }]);
  const saved = fr.pasteboardSnapshot();
  fr.pasteboardWriteText('host text');
  assert.equal(fr.pasteboardRestore(saved.token), true);
  assert.equal(driver.pasteboardItems()[0]['public.utf8-plain-text'].toString(), 'user text');
});

test('the Fn key watch', async () => {
  fresh();
  const first = [];
  const second = [];
  assert.equal(fr.watchFnKey((down) => first.push(down)), true);
  driver.feedTaps(12, 63, 0x800000);
  driver.feedTaps(12, 56, 0x20000);
  driver.feedTaps(12, 63, 0);
  await waitFor(() => first.length === 2, 'the two Fn changes');
  assert.deepEqual(first, [true, false]);

  assert.equal(fr.watchFnKey((down) => second.push(down)), true);
  assert.equal(driver.runningTaps(), 1);
  driver.feedTaps(0xFFFFFFFE, 0, 0);  // the system disables the tap; it turns itself back on
  driver.feedTaps(12, 63, 0x800000);
  await waitFor(() => second.length === 1, 'the second watch to hear the Fn key');
  assert.deepEqual(first, [true, false]);
  assert.deepEqual(second, [true]);

  assert.equal(fr.watchFnKey(null), false);
  assert.equal(fr.watchFnKey(null), false);
  assert.equal(driver.runningTaps(), 0);
  driver.refuseTaps(true);
  assert.equal(fr.watchFnKey((down) => first.push(down)), false);
  driver.feedTaps(12, 63, 0x800000);
  await sleep(20);
  assert.deepEqual(first, [true, false]);
  driver.refuseTaps(false);
});

test('a Worker that started a watch stops its tap thread when it ends', async () => {
  fresh();
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const fr = require(${JSON.stringify(addonPath)});
    parentPort.postMessage(fr.watchFnKey(() => {}));
  `, { eval: true });
  const [started] = await new Promise((resolve) => worker.once('message', (m) => resolve([m])));
  assert.equal(started, true);
  await new Promise((resolve) => worker.once('exit', resolve));
  assert.equal(driver.runningTaps(), 0);
});

// A Worker that loads the addon, waits for the go shared with the main
// thread, then runs `body` (with `fr` and `rounds`), reports, and lives on
// until it is terminated or told to `end()` by itself; `go()` starts it and
// the main thread together.
async function racingWorker(body, rounds) {
  const gate = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const fr = require(workerData.addon);
    const rounds = workerData.rounds;
    parentPort.postMessage('ready');
    Atomics.wait(workerData.gate, 0, 0);
    ${body}
    parentPort.once('message', () => parentPort.close());
    parentPort.postMessage('done');
  `, { eval: true, workerData: { addon: addonPath, gate, rounds } });
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const next = () => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(await next(), 'ready');
  const done = next();
  return {
    worker,
    exited,
    done,
    go() {
      Atomics.store(gate, 0, 1);
      Atomics.notify(gate, 0);
    },
    end() {
      worker.postMessage('end');
    },
  };
}

// The process has one Fn-key watch; starting one ends the current one in the
// same step, whichever environment started either.
test('the main thread and a Worker starting Fn-key watches at once leave one watch, and node running', async () => {
  fresh();
  const rounds = 1500;
  const before = threadCount();
  for (const workerEnds of ['by itself', 'terminated']) {
    const racer = await racingWorker('for (let i = 0; i < rounds; i++) fr.watchFnKey(() => {});', rounds);
    racer.go();
    for (let i = 0; i < rounds; i++) assert.equal(fr.watchFnKey(() => {}), true, workerEnds);
    assert.equal(await racer.done, 'done', workerEnds);
    assert.equal(driver.runningTaps(), 1, `${workerEnds}: one watch is left`);
    if (workerEnds === 'terminated') await racer.worker.terminate();
    else racer.end();
    await racer.exited;
    // The Worker's watch, if it was the last one, ended with the Worker.
    assert.ok(driver.runningTaps() <= 1, workerEnds);
  }
  // The main thread's watch still works.
  const heard = [];
  assert.equal(fr.watchFnKey((down) => heard.push(down)), true);
  assert.equal(driver.runningTaps(), 1);
  driver.feedTaps(12, 63, 0x800000);
  await waitFor(() => heard.length === 1, 'the Fn key');
  assert.deepEqual(heard, [true]);
  assert.equal(fr.watchFnKey(null), false);
  assert.equal(driver.runningTaps(), 0);
  await waitFor(() => threadCount() <= before, `threads back to ${before} (now ${threadCount()})`);
});

// The activation watch is on while any environment that turned it on (and
// did not turn it off) lives: a Worker's ends with it, the host's stays. The
// process registers one observer at most.
test('the activation watch from the main thread and Workers at once', async () => {
  fresh();
  const rounds = 1500;
  const racer = await racingWorker(
    'for (let i = 0; i < rounds; i++) fr.watchAppActivation(i % 2 === 0); fr.watchAppActivation(true);', rounds);
  racer.go();
  // The host's last turn is off; the Worker's is on until it ends.
  for (let i = 0; i < rounds; i++) fr.watchAppActivation(i % 2 === 0);
  assert.equal(await racer.done, 'done');
  assert.equal(driver.activationObservers(), 1, 'the Worker\'s');
  await racer.worker.terminate();
  await racer.exited;
  assert.equal(driver.activationObservers(), 0, 'the Worker\'s watch ended with it');

  // The host's watch outlives a Worker that turned its own on and off, and ended.
  fr.watchAppActivation(true);
  const other = await racingWorker('fr.watchAppActivation(true); fr.watchAppActivation(false);', 1);
  other.go();
  assert.equal(await other.done, 'done');
  assert.equal(driver.activationObservers(), 1, 'the host\'s');
  await other.worker.terminate();
  await other.exited;
  assert.equal(driver.activationObservers(), 1, 'the host\'s');
  const watched = startApp('Watched', 'com.example.watched');
  driver.setFrontmost(watched);
  await waitFor(() => driver.manualAccessibilityRequests(watched).length >= 1, 'the activation request');
  fr.watchAppActivation(false);
  assert.equal(driver.activationObservers(), 0);
});

// Three environments start and stop both watches at once, and the Workers
// are terminated in the middle of their starts, round after round: node
// runs on, no watch or thread is left behind, and the host's watches work.
test('Workers terminated while they start watches beside the main thread\'s', async () => {
  fresh();
  // Threads the first round starts for good (node's, the desktop's) are not counted.
  let before;
  const bodies = [
    'for (let i = 0; i < rounds; i++) fr.watchFnKey(() => {});',
    'for (let i = 0; i < rounds; i++) { fr.watchAppActivation(true); fr.watchFnKey(i % 3 ? () => {} : null); }',
  ];
  for (let round = 0; round < 4; round++) {
    const racers = await Promise.all(bodies.map((body) => racingWorker(body, 1e6)));
    for (const racer of racers) racer.go();
    for (let i = 0; i < 20 + round * 5; i++) fr.watchFnKey(() => {});
    fr.watchAppActivation(round % 2 === 0);
    await Promise.all(racers.map(async (racer) => {
      await racer.worker.terminate();
      await racer.exited;
    }));
    assert.equal(driver.activationObservers(), round % 2 === 0 ? 1 : 0, `round ${round}: only the host's activation watch`);
    assert.ok(driver.runningTaps() <= 1, `round ${round}`);
    before ??= threadCount();
  }
  fr.watchAppActivation(false);
  assert.equal(driver.activationObservers(), 0);
  const heard = [];
  assert.equal(fr.watchFnKey((down) => heard.push(down)), true);
  assert.equal(driver.runningTaps(), 1);
  driver.feedTaps(12, 63, 0x800000);
  await waitFor(() => heard.length === 1, 'the Fn key');
  assert.equal(fr.watchFnKey(null), false);
  assert.equal(driver.runningTaps(), 0);
  await waitFor(() => threadCount() <= before, `threads back to ${before} (now ${threadCount()})`);
});

test('a Worker ended with reads still to run leaves node and the main thread reading', async () => {
  fresh();
  const writer = startApp('Writer', 'com.example.writer');
  driver.setFrontmost(writer);
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const fr = require(workerData);
    parentPort.once('message', () => {
      for (let i = 0; i < 4; i++) {
        fr.frontmostApp().catch(() => {});
        fr.readFocusedElement(0, 100, 10).catch(() => {});
      }
      parentPort.postMessage('asked');
    });
    parentPort.postMessage('loaded');
  `, { eval: true, workerData: addonPath });
  const next = () => new Promise((resolve) => worker.once('message', resolve));
  assert.equal(await next(), 'loaded');
  const pool = holdWorkerPool();
  worker.postMessage('ask');
  assert.equal(await next(), 'asked');
  const ended = worker.terminate();
  await pool.release();
  assert.equal(await ended, 1);
  assert.deepEqual(await fr.frontmostApp(), { pid: writer, bundleId: 'com.example.writer', name: 'Writer' });
});

// Workers that call readFocusedElement over and over (with no arguments: a
// promise rejected at once), each terminated at a random point of its calls:
// node lives, no Worker's thread stays, and the main thread still reads.
test('Workers terminated in the middle of readFocusedElement leave node and the main thread reading', async () => {
  fresh();
  const notes = startApp('Notes', 'com.example.notes');
  driver.setFrontmost(notes);
  const threads = threadCount();
  const calling = await terminateWhileCalling({ addon: addonPath, rounds: 60, call: '(f) => f.readFocusedElement()' });
  assert.ok(calling >= 40, `${calling} Workers were ended while calling`);
  await waitFor(() => threadCount() <= threads, 'the Workers\' threads to end');
  assert.deepEqual(await fr.frontmostApp(), { pid: notes, bundleId: 'com.example.notes', name: 'Notes' });
});

