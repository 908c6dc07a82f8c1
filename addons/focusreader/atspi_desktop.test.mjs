// focusreader on a real desktop: a private Xvfb, a private session bus with
// the accessibility bus (at-spi-bus-launcher) on it, and a GTK program of the
// tests' own (test/fields.py) with a text field and a password field. The
// addon reads and writes the program's focused field over AT-SPI, pastes the
// X11 clipboard into it through XTest, and treats the password field as
// secure input. Another X client (test/x_peer.cpp) takes the focus, or claims
// the GTK program's process id. Every server is started here and stopped by
// its pid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from '../../common/testing/node/support.mjs';
import { startRealDesktop } from './test/real_desktop.mjs';
import { startPeer } from './test/x_peer.mjs';
import { startHost as startHostOf, processesOn } from './test/host.mjs';
import { focusKeeper as focusKeeperOn, startAccessible as startAccessibleOn, startProgram as startProgramOn }
  from './test/desktop_programs.mjs';

const require = createRequire(import.meta.url);
const addonPath = process.env.FOCUSREADER_ADDON;
let dir;
let desktop;
let fr;
let app; // the GTK program

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'focusreader-atspi-'));
  desktop = await startRealDesktop(dir);
  app = desktop.app;
  // The desktop is chosen at the addon's first use: set before that.
  Object.assign(process.env, desktop.env);
  fr = require(addonPath);
});

after(async () => {
  await desktop?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const fieldText = (name) => app.fieldText(name);
const focus = (name) => app.focus(name);

const startAccessible = (mode) => startAccessibleOn({ ...process.env, ...desktop.env }, mode);

// GTK moves its focus before the accessibility bus shows it there.
const focusedOnBus = (title) => waitFor(async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  return element?.title === title && element;
}, `the focus on ${title} on the accessibility bus`);

const noText = { hasValue: false, value: '', selectedText: '', selectionStart: null, selectionLength: null,
  numberOfCharacters: -1 };

test('the real desktop serves, and says so once', () => {
  const probe = spawnSync(process.execPath, ['-e',
    'const fr = require(process.argv[1]); fr.isAccessibilityTrusted(); fr.heldModifiers();', addonPath],
  { env: process.env, encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  const lines = probe.stderr.split('\n').filter((line) => line.startsWith('desktop: '));
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^desktop: other applications through AT-SPI on unix:.*, keys through XTest on :\d+$/);
});

test('the frontmost application, keyboard languages, modifiers and trust come from the display', async () => {
  assert.deepEqual(await fr.frontmostApp(), { pid: app.pid, bundleId: '', name: path.basename(fs.readlinkSync(`/proc/${app.pid}/exe`)) });
  assert.deepEqual(fr.enabledInputSourceLanguages(), ['en']);
  assert.deepEqual(fr.heldModifiers(), { shift: false, ctrl: false, alt: false, cmd: false, fn: false });
  assert.equal(fr.isAccessibilityTrusted(), true);
  await waitFor(() => fr.isSecureInputEnabled() === false, 'secure input false');
  assert.equal(fr.watchFnKey(() => {}), false, 'X has no Fn key to watch');
});

test("reading, writing and re-reading the focused field of another application", async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  assert.ok(element);
  assert.equal(element.role, 'AXTextField');
  assert.equal(element.subrole, '');
  assert.equal(element.title, 'Name');
  assert.equal(element.description, 'Name field');
  assert.equal(element.placeholder, 'Your name');
  assert.match(element.token, /^ax-\d+$/);
  assert.equal(element.valueSettable, true);
  assert.equal(element.enabled, true);
  assert.ok(element.attributeNames.includes('AXValue'));

  const set = await fr.setValue(element.token, 'Ada Lovelace', 5000, 0);
  assert.deepEqual(set, { ok: true, error: null, after: { hasValue: true, value: 'Ada Lovelace', selectedText: '',
    selectionStart: 12, selectionLength: 0, numberOfCharacters: 12 } });
  await waitFor(() => fieldText('name') === 'Ada Lovelace', 'the program to hold the value');
  // A character outside the basic plane counts two code units, as the platform counts.
  const appended = await fr.setSelectedText(element.token, ' 🙂', 5000, 0);
  assert.equal(appended.ok, true);
  assert.equal(appended.after.value, 'Ada Lovelace 🙂');
  assert.equal(appended.after.numberOfCharacters, 15);
  assert.equal(appended.after.selectionStart, 15);
  const tail = await fr.readElementState(element.token, 5000, 4, 'end');
  assert.equal(tail.value, 'e 🙂');
  const same = await fr.verifyElement(element.token, app.pid, 5000);
  assert.equal(same.sameElement, true);
  fr.releaseElement(element.token);
  assert.equal(await fr.readElementState(element.token, 5000, 0, 'start'), null);
});

test('a paste through XTest puts the X11 clipboard into the field; delete and typed text follow', async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  await fr.setValue(element.token, '', 5000, 0);
  const snapshot = fr.pasteboardSnapshot();
  fr.pasteboardWriteText('pasted from the host');
  assert.equal(await fr.postPaste(app.pid, false), 'posted');
  await waitFor(() => fieldText('name') === 'pasted from the host', 'the pasted text in the program');
  assert.equal(fr.pasteboardRestore(snapshot.token), true);
  assert.equal(await fr.postDelete(app.pid), 'posted');
  await waitFor(() => fieldText('name') === 'pasted from the hos', 'one character deleted');
  await waitFor(() => fr.typeUnicode(app.pid, 't ✓'), 'the text sent');
  await waitFor(() => fieldText('name') === 'pasted from the host ✓', 'the typed text');
  // Keys for a process that is not in front are never sent.
  assert.equal(await fr.postPaste(process.pid, false), 'not-front');
  assert.equal(await fr.typeUnicode(process.pid, 'x'), false);
  assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'pasted from the host ✓');
});

test('typed text arrives exactly, characters the layout lacks included', async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  const lacking = Array.from('αβγδεζηθικλμ🙂🙃😀😁');
  const spread = Array.from({ length: 600 }, (_, i) => lacking[(i * 7) % lacking.length]).join('');
  for (const text of ['αβγδεζηθικλμ', '🙂🙃😀😁', 'Mixed: Ünïcödé ✓ "quoted" 🙂 and ASCII?', spread]) {
    await typeWhole(element, text, `${text.length} code units`);
    await waitFor(() => fieldText('name').length >= text.length, `${text.length} code units typed`);
    assert.equal(fieldText('name'), text);
  }
  // More characters the layout lacks than the keyboard has spare keys: a
  // key would have to mean two characters in one text, and a program may read
  // the mapping late. Nothing is typed.
  const many = Array.from({ length: 600 }, (_, i) => String.fromCodePoint(0x4e00 + i)).join('');
  await fr.setValue(element.token, 'before', 5000, 0);
  assert.equal(await fr.typeUnicode(app.pid, many), false);
  assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'before');
});

test('keys for one application never reach another that takes the focus or claims its process', async () => {
  const peer = startPeer(desktop.env);
  try {
    const { pid } = await peer.send('window', (line) => 'window' in line);
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    await fr.setValue(element.token, '', 5000, 0);
    // The peer takes the focus once the server has handled 40 of the keys:
    // in the middle of typing, whatever the machine's speed.
    await peer.send('focus-after-keys 40', (line) => line.armed);
    const text = 'αβγδ'.repeat(500);
    assert.equal(await fr.typeUnicode(app.pid, text), false);
    await waitFor(() => peer.lines.some((line) => line.focused), 'the peer to take the focus');
    assert.equal((await fr.frontmostApp()).pid, pid);
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), [], 'the peer got none of the keys');
    assert.ok(fieldText('name').length < text.length, 'the text stopped part way');
    assert.ok(text.startsWith(fieldText('name')), 'what arrived is a start of the text');

    const giveBack = async () => {
      const before = app.lines.length;
      await peer.send('return-focus', (line) => line.returned);
      await waitFor(() => app.lines.slice(before).some((line) => line.focused === 'name'), 'the focus back');
    };
    // A window that names the program's process as its own gets nothing either.
    await giveBack();
    await peer.send(`window ${app.pid}`, (line) => 'window' in line);
    await peer.send('focus', (line) => line.focused);
    assert.equal((await fr.frontmostApp()).pid, pid, 'the server knows whose window it is');
    await fr.setValue(element.token, 'kept', 5000, 0);
    fr.pasteboardWriteText('a password');
    assert.equal(await fr.typeUnicode(app.pid, 'secret'), false);
    assert.equal(await fr.postPaste(app.pid, true), 'not-front');
    assert.equal(await fr.postDelete(app.pid), 'not-front');
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), []);
    assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'kept');
    await giveBack();
  } finally {
    await peer.stop();
  }
  assert.equal((await fr.frontmostApp()).pid, app.pid);
});

test('keys never reach a window another client put under the pointer inside the focused one', async () => {
  const peer = startPeer(desktop.env);
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    await fr.setValue(element.token, 'kept', 5000, 0);
    // The focus stays the program's, but the server sends its keys to the
    // deepest window under the pointer inside the focus window: the peer's.
    await peer.send('inside-focus', (line) => 'inside' in line);
    assert.equal((await fr.frontmostApp()).pid, app.pid);
    fr.pasteboardWriteText('a password');
    assert.equal(await fr.typeUnicode(app.pid, 'secret'), false);
    assert.equal(await fr.postPaste(app.pid, true), 'not-front');
    assert.equal(await fr.postDelete(app.pid), 'not-front');
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), [], 'the peer got none of the keys');
    assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'kept');
  } finally {
    await peer.stop();
  }
  // The peer's window gone, keys reach the program again.
  assert.equal(await fr.postDelete(app.pid), 'posted');
});

// The servers' helpers are plain programs: the sanitizer runtime node is preloaded with stays out of them.
const plainDesktopEnv = () => {
  const env = { ...process.env, ...desktop.env };
  delete env.LD_PRELOAD;
  return env;
};
const setLayouts = (layouts) => {
  const result = spawnSync('setxkbmap', ['-layout', layouts], { env: plainDesktopEnv(), encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
};
// Keys a killed host had sent may still reach the field after the value is
// set, as long after as a loaded application is behind: set again whenever
// the field has changed since.
const emptyField = async (element, value = '') => {
  let set = null;
  await waitFor(async () => {
    const now = fieldText('name');
    if (now === value) return true;
    if (now !== set) {
      await fr.setValue(element.token, value, 5000, 0);
      set = now;
    }
    return false;
  }, `the field to hold "${value}"`);
};
const noModifiers = { shift: false, ctrl: false, alt: false, cmd: false, fn: false };
// Types `text` into the name field, emptied, and again (emptied anew) until
// a post is taken whole: on a loaded machine a post may be refused (the
// focus moving in, the keyboard keeper late), which sends nothing, or only
// the part before it of a text longer than one batch. Bounded.
const typeWhole = async (element, text, what = text) => {
  for (let attempt = 0; attempt < 20; attempt++) {
    await emptyField(element);
    if (await fr.typeUnicode(app.pid, text)) return;
  }
  assert.fail(`${what}: refused 20 times`);
};

test('typed text and pastes arrive exactly under Caps Lock, a locked Shift and a second layout, left as the user set them', async () => {
  const peer = startPeer(desktop.env);
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    const cases = [
      // what, layouts, locked modifiers (1 Shift, 2 Caps Lock), layout group, text, heldModifiers meanwhile
      ['Caps Lock', 'us', 2, 0, 'Secret Pass1', noModifiers],
      ['Shift locked', 'us', 1, 0, 'abc', { ...noModifiers, shift: true }],
      ['the second layout active', 'us,ru', 0, 1, 'hello', noModifiers],
      ['the second layout and Caps Lock', 'us,ru', 2, 1, 'Mixed ö€ text', noModifiers],
      // A first layout without Latin letters: the text is typed in the one in effect.
      ['a Latin second layout active', 'ru,us', 0, 1, 'the quick brown fox jumps over the lazy dog', noModifiers],
    ];
    for (const [what, layouts, locked, group, text, held] of cases) {
      setLayouts(layouts);
      await peer.send(`lock ${locked} ${group}`, (line) => 'locked' in line);
      assert.deepEqual(await peer.send('state', (line) => 'group' in line), { locked, latched: 0, group }, what);
      if (layouts === 'us,ru') assert.deepEqual(fr.enabledInputSourceLanguages(), ['en', 'ru']);
      if (layouts === 'ru,us') assert.deepEqual(fr.enabledInputSourceLanguages(), ['ru', 'en']);
      assert.deepEqual(fr.heldModifiers(), held, what);
      await typeWhole(element, text, what);
      await waitFor(() => fieldText('name').length >= text.length, `${what}: ${text.length} code units typed`);
      assert.equal(fieldText('name'), text, what);
      fr.pasteboardWriteText(' and pasted');
      assert.equal(await fr.postPaste(app.pid, false), 'posted', what);
      await waitFor(() => fieldText('name').length >= `${text} and pasted`.length, `${what}: the paste`);
      assert.equal(fieldText('name'), `${text} and pasted`, what);
      assert.equal(await fr.postDelete(app.pid), 'posted', what);
      await waitFor(() => fieldText('name') === `${text} and paste`, `${what}: one character deleted`);
      // The user's locks and layout are as they were, and said so.
      assert.deepEqual(await peer.send('state', (line) => 'group' in line), { locked, latched: 0, group }, what);
      assert.deepEqual(fr.heldModifiers(), held, what);
    }
  } finally {
    await peer.send('lock 0 0', (line) => 'locked' in line);
    setLayouts('us');
    await peer.stop();
  }
  assert.deepEqual(fr.enabledInputSourceLanguages(), ['en']);
});

test("typed text arrives exactly under the keyboard's slow, bounce and sticky keys, which are left as the user set them", async () => {
  const peer = startPeer(desktop.env);
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    const { controls: before } = await peer.send('controls', (line) => 'controls' in line);
    // Slow keys take a key only once it is held two seconds; bounce keys
    // drop a key pressed again within two seconds ("ll", "ss"); sticky keys
    // as this user set them turn off at a modifier pressed with another key
    // (Shift with M), and latch one pressed alone. Caps Lock stays locked.
    await peer.send('lock 2 0', (line) => 'locked' in line);
    for (const name of ['slow', 'bounce', 'sticky']) {
      await emptyField(element);
      const { controls } = await peer.send(`controls on ${name}`, (line) => 'controls' in line);
      assert.notEqual(controls, before, `${name} is on`);
      const text = 'hello, Mississippi';
      await typeWhole(element, text, name);
      await waitFor(() => fieldText('name').length >= text.length, `${name}: the typed text`);
      assert.equal(fieldText('name'), text, name);
      assert.equal((await peer.send('controls', (line) => 'controls' in line)).controls, controls, `${name} is left on`);
      assert.equal((await peer.send('state', (line) => 'locked' in line)).locked, 2, `${name}: Caps Lock is left on`);
      await peer.send(`controls off ${name}`, (line) => 'controls' in line);
    }
  } finally {
    await peer.send('lock 0 0', (line) => 'locked' in line);
    await peer.stop();
  }
});

test('keys never reach a client that holds the keyboard or freezes it and takes the focus', async () => {
  const peer = startPeer(desktop.env);
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    await emptyField(element, 'kept');
    fr.pasteboardWriteText('a password');
    // grab-keyboard: as an open menu holds it. freeze: a pointer grab with a
    // synchronous keyboard, which keeps the keys until the peer, having
    // taken the focus, lets them go to its own window.
    for (const [hold, release] of [['grab-keyboard', null], ['freeze', 'thaw']]) {
      const { grab } = await peer.send(hold, (line) => 'grab' in line);
      assert.equal(grab, 0, `${hold}: the peer's grab succeeds`);
      assert.equal((await fr.frontmostApp()).pid, app.pid, `${hold}: the focus is still the program's`);
      assert.equal(await fr.typeUnicode(app.pid, 'hunter2'), false, hold);
      assert.equal(await fr.postPaste(app.pid, true), 'not-front', hold);
      assert.equal(await fr.postDelete(app.pid), 'not-front', hold);
      if (release) await peer.send(release, (line) => line.thawed);
      await peer.send('ping', (line) => line.pong);
      assert.deepEqual(peer.keys(), [], `${hold}: the peer got none of the keys`);
      await peer.send('ungrab', (line) => line.ungrabbed);
      if (release) {
        const before = app.lines.length;
        await peer.send('return-focus', (line) => line.returned);
        await waitFor(() => app.lines.slice(before).some((line) => line.focused === 'name'), 'the focus back');
      }
      assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'kept', hold);
    }
  } finally {
    await peer.stop();
  }
  // The grabs gone, keys reach the program again.
  await waitFor(() => fr.typeUnicode(app.pid, '!'), 'the text sent');
  await waitFor(() => fieldText('name') === 'kept!', 'the typed text');
});

test('passively grabbed keys are typed around, and a paste whose Control+V is grabbed is refused', async () => {
  const peer = startPeer(desktop.env);
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    // Every spare key grabbed, the ones lent before included: the characters
    // the layout lacks have no key left that would reach the program.
    await emptyField(element, 'kept');
    const { grabbed: spares } = await peer.send('grab-spare 0', (line) => 'grabbed' in line);
    assert.equal(await fr.typeUnicode(app.pid, 'pässwörd€'), false);
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), [], 'the peer got none of the keys');
    assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'kept');
    await peer.send('ungrab-keys', (line) => line.grabbed === 0);

    // The spare keys lent first grabbed, all but as many as the text needs,
    // and keys of the layout with them: the text goes round them, through
    // keys nobody grabbed. It lacks seven: P, s, S and D grabbed, ä, ö and €.
    const text = 'PäsSwörD€';
    assert.ok(spares > 7, `${spares} spare keys`);
    await emptyField(element);
    for (const grab of [`grab-spare ${spares - 7}`, 'grab-key s any', 'grab-key Shift_L 0', 'grab-key d 1'])
      await peer.send(grab, (line) => 'grabbed' in line);
    await waitFor(() => fr.typeUnicode(app.pid, text), 'the text sent');
    await waitFor(() => fieldText('name').length >= text.length, 'the typed text');
    assert.equal(fieldText('name'), text);
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), [], 'the peer got none of the keys');
    await peer.send('ungrab-keys', (line) => line.grabbed === 0);

    // The same on the program's own window, which any client may grab keys on.
    await emptyField(element);
    for (const grab of ['grab-key e 0 focus', 'grab-key Shift_L any focus'])
      await peer.send(grab, (line) => 'grabbed' in line);
    await waitFor(() => fr.typeUnicode(app.pid, 'Seven'), 'the text sent');
    await waitFor(() => fieldText('name').length >= 5, 'the typed text');
    assert.equal(fieldText('name'), 'Seven');
    await peer.send('ping', (line) => line.pong);
    assert.deepEqual(peer.keys(), [], 'the peer got none of the keys');
    await peer.send('ungrab-keys', (line) => line.grabbed === 0);

    // Control+V, V with any modifiers, or Control alone grabbed, on the
    // root or the program's window: the paste would reach the grabber.
    fr.pasteboardWriteText('a password');
    for (const grab of ['grab-key v 4', 'grab-key v any focus', 'grab-key Control_L 0', 'grab-key BackSpace any']) {
      await emptyField(element, 'kept');
      await peer.send(grab, (line) => 'grabbed' in line);
      assert.equal(await fr.postPaste(app.pid, false), grab.includes('BackSpace') ? 'posted' : 'not-front', grab);
      if (grab.includes('BackSpace')) {
        await waitFor(() => fieldText('name') === 'kepta password', 'the paste');
        assert.equal(await fr.postDelete(app.pid), 'not-front', grab);
      }
      assert.notEqual(await fr.postPaste(app.pid, true), 'posted', grab);
      await peer.send('ping', (line) => line.pong);
      assert.deepEqual(peer.keys(), [], `${grab}: the peer got none of the keys`);
      if (!grab.includes('BackSpace')) assert.ok(!fieldText('name').includes('password'), `${grab}: nothing was pasted`);
      await peer.send('ungrab-keys', (line) => line.grabbed === 0);
    }
  } finally {
    await peer.stop();
  }
  assert.equal(await fr.postPaste(app.pid, false), 'posted');
});

test('keys never reach a client that grabs the keyboard, or the device XTest types with, through XInput 2', async () => {
  const peer = startPeer(desktop.env);
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    fr.pasteboardWriteText('a password');
    // An active grab of the core keyboard, or of the XTest keyboard alone,
    // which takes that device's keys while the core keyboard stays free.
    for (const device of ['master', 'xtest']) {
      await emptyField(element, 'kept');
      const { grab } = await peer.send(`xi-grab ${device}`, (line) => 'grab' in line);
      assert.equal(grab, 0, `${device}: the peer's grab succeeds`);
      assert.equal(await fr.typeUnicode(app.pid, 'hunter2'), false, device);
      assert.equal(await fr.postPaste(app.pid, true), 'not-front', device);
      await peer.send('ping', (line) => line.pong);
      assert.deepEqual(peer.keys(), [], `${device}: the peer got none of the keys`);
      await peer.send('ungrab', (line) => line.ungrabbed);
      assert.equal((await fr.readElementState(element.token, 5000, 0, 'start')).value, 'kept', device);
    }
    // Passive grabs through XInput 2, on V and on H, for either device.
    for (const device of ['master', 'xtest']) {
      await emptyField(element, 'kept');
      for (const key of ['v', 'h']) {
        const { grabbed } = await peer.send(`xi-grab-key ${key} ${device}`, (line) => 'grabbed' in line);
        assert.equal(grabbed, 0, `${device}: the peer's grab of ${key} succeeds`);
      }
      assert.notEqual(await fr.postPaste(app.pid, false), 'posted', device);
      await emptyField(element, 'kept');
      if (await fr.typeUnicode(app.pid, 'hunter2')) {
        await waitFor(() => fieldText('name').length >= 'kepthunter2'.length, 'the typed text');
        assert.equal(fieldText('name'), 'kepthunter2', device);
      }
      await peer.send('ping', (line) => line.pong);
      assert.deepEqual(peer.keys(), [], `${device}: the peer got none of the keys`);
      assert.ok(!fieldText('name').includes('password'), `${device}: nothing was pasted`);
      await peer.send('ungrab-keys', (line) => line.grabbed === 0);
    }
  } finally {
    await peer.stop();
  }
  await emptyField(await fr.readFocusedElement(app.pid, 5000, 0));
  await waitFor(() => fr.typeUnicode(app.pid, 'free'), 'the text sent');
  await waitFor(() => fieldText('name') === 'free', 'the typed text');
});

// The clipboard keepers on this display: processes of the keeper's program whose display is ours.
const clipboardKeepers = () => processesOn(process.env.CLIPBOARD_KEEPER, desktop.env.DISPLAY);
// The keepers a hand-off started, without the guards of the same program.
const handOffKeepers = () => clipboardKeepers().filter((pid) => {
  try {
    return !fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').includes('guard');
  } catch {
    return false; // gone meanwhile
  }
});

test("the user's clipboard outlives the host, through a clipboard manager or the keeper, which ends once another client takes it", async () => {
  const png = Buffer.alloc(300000);
  for (let i = 0; i < png.length; i++) png[i] = (i * 7) & 0xff;
  const xclip = (target) => spawnSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'],
    { env: plainDesktopEnv(), maxBuffer: 1 << 24, timeout: 20000 }).stdout;
  // A host of its own: snapshots the user's clipboard, pastes its own text through it, restores it and ends.
  const host = async () => {
    const child = spawn(process.execPath, ['-e', `
      const fr = require(process.argv[1]);
      const snapshot = fr.pasteboardSnapshot();
      fr.pasteboardWriteText("the host's text");
      console.log(JSON.stringify({ snapshot, restored: fr.pasteboardRestore(snapshot.token) }));`, addonPath],
    { env: { ...process.env, ...desktop.env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    const code = await new Promise((resolve) => child.once('exit', resolve));
    assert.equal(code, 0);
    return JSON.parse(out);
  };
  const user = startPeer(desktop.env); // the application the user copied from
  const watcher = startPeer(desktop.env);
  let manager = null;
  try {
    // A manager that never answers is given up on, and the keeper keeps the copy.
    for (const kind of ['none', 'manager', 'silent manager']) {
      const what = kind === 'none' ? 'without a clipboard manager' : `with a ${kind}`;
      const withManager = kind === 'manager';
      await manager?.stop();
      manager = null;
      if (kind !== 'none') {
        manager = startPeer(desktop.env);
        const command = kind === 'manager' ? 'manager' : 'manager silent';
        assert.equal((await manager.send(command, (line) => 'manager' in line)).manager, true);
      }
      assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true);
      const { snapshot, restored } = await host();
      assert.equal(snapshot.partial, false, what);
      assert.equal(restored, true, what);
      if (withManager) {
        await waitFor(() => manager.lines.some((line) => line.managing), 'the manager to take the clipboard');
        const saved = manager.lines.find((line) => line.saved).saved;
        assert.deepEqual(saved.sort(), ['UTF8_STRING', 'image/png'], what);
      }
      // The host is gone; the user's copy is not.
      assert.equal(xclip('UTF8_STRING').toString(), 'the user copied this', what);
      assert.ok(xclip('image/png').equals(png), `${what}: the binary target byte for byte`);
      const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
      if (withManager) {
        assert.equal(ownerPid, manager.pid, what);
        assert.deepEqual(clipboardKeepers(), [], `${what}: no keeper was started`);
      } else {
        assert.equal(fs.readlinkSync(`/proc/${ownerPid}/exe`), process.env.CLIPBOARD_KEEPER, what);
        assert.deepEqual(clipboardKeepers(), [ownerPid], what);
      }
      // Another client takes the clipboard: the keeper ends.
      await user.send('own slow 0 copied later', (line) => 'owner' in line);
      await waitFor(() => clipboardKeepers().length === 0, `${what}: the keeper to end`);
      assert.equal(xclip('UTF8_STRING').toString(), 'copied later', what);
    }
    // The user copies anew while the host still hands its copy over (to a
    // manager that never answers): the newer copy stays, no keeper takes
    // the clipboard from it, and the host does not either.
    assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true);
    const asked = manager.lines.length;
    const ended = host();
    await waitFor(() => manager.lines.slice(asked).some((line) => line.asked), 'the host to ask the manager');
    await user.send('own slow 0 copied meanwhile', (line) => 'owner' in line);
    const { restored } = await ended;
    assert.equal(restored, true);
    assert.equal(xclip('UTF8_STRING').toString(), 'copied meanwhile');
    assert.equal((await watcher.send('who-owns', (line) => 'ownerPid' in line)).ownerPid, user.pid);
    assert.deepEqual(clipboardKeepers(), [], 'no keeper took the newer copy');
  } finally {
    await manager?.stop();
    await watcher.stop();
    await user.stop();
  }
});

test('the password field is secure input: its text is never read', async () => {
  const name = await fr.readFocusedElement(app.pid, 5000, 0);
  await focus('password');
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  const set = await fr.setValue(element.token, 'hunter2', 5000, 0);
  assert.equal(set.ok, true);
  await waitFor(() => fieldText('password') === 'hunter2', 'the program to hold the password');
  const again = await fr.readFocusedElement(app.pid, 5000, 0);
  assert.equal(again.role, 'AXTextField');
  assert.equal(again.subrole, 'AXSecureTextField');
  assert.equal(again.title, 'Password');
  assert.equal(again.hasValue, false);
  assert.equal(again.value, '');
  assert.equal(again.selectedText, '');
  assert.equal(again.selectionStart, null);
  assert.equal(again.numberOfCharacters, -1);
  assert.deepEqual(set.after, { hasValue: false, value: '', selectedText: '', selectionStart: null,
    selectionLength: null, numberOfCharacters: -1 });
  assert.equal((await fr.readElementState(again.token, 5000, 0, 'start')).value, '');
  await waitFor(() => fr.isSecureInputEnabled() === true, 'secure input true');
  const moved = await fr.verifyElement(name.token, app.pid, 5000);
  assert.equal(moved.sameElement, false);
  assert.equal(moved.subrole, 'AXSecureTextField');
  await focus('name');
  await waitFor(() => fr.isSecureInputEnabled() === false, 'secure input false');
});

test('an application that does not answer costs the call its time limit, never a hang', async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  process.kill(app.pid, 'SIGSTOP');
  // A read given 5 s, still short of the platform's own 6 s, waits on the
  // stopped program meanwhile: the calls given 300 ms must all end first.
  let patientEnded = false;
  let patient;
  try {
    patient = fr.readFocusedElement(app.pid, 5000, 0).then((answer) => {
      patientEnded = true;
      return answer;
    });
    assert.equal(await fr.readFocusedElement(app.pid, 300, 0), null);
    const state = await fr.readElementState(element.token, 300, 0, 'start');
    assert.deepEqual(state, { hasValue: false, value: '', selectedText: '', selectionStart: null,
      selectionLength: null, numberOfCharacters: -1 });
    const write = await fr.setValue(element.token, 'late', 300, 0);
    assert.equal(write.ok, false);
    assert.equal(write.error, 'ax-error--25204');
    // Each remote call is cut at what is left of its export's 300 ms; one
    // that waited the platform's own 6 s would end after the patient read.
    assert.equal(patientEnded, false, 'the read given 5 s ended before the calls given 300 ms');
  } finally {
    process.kill(app.pid, 'SIGCONT');
  }
  await patient;  // the program answers it, or its 5 s end it: either is right
  assert.equal((await fr.readFocusedElement(app.pid, 5000, 0)).title, 'Name');
});

test('a hostile accessible application costs readFocusedElement its time limit, in bounded memory', async (t) => {
  for (const mode of ['tree', 'text']) {
    // tree: 65 elements answering 200,000 children each, cyclic, no Collection.
    // text: a focused field of 60 MB, read with a cut of 100.
    const { pid, stop } = await startAccessible(mode);
    try {
      const peak = process.resourceUsage().maxRSS;
      const started = Date.now();
      const element = await fr.readFocusedElement(pid, 5000, 100);
      const grewKiB = process.resourceUsage().maxRSS - peak;
      t.diagnostic(`${mode}: ${Date.now() - started} ms, the peak resident size grew ${Math.round(grewKiB / 1024)} MiB`);
      if (mode === 'tree') {
        assert.equal(element, null, 'nothing focused in the part the walk could afford');
      } else {
        assert.equal(element.role, 'AXTextField');
        assert.equal(element.value, 'x'.repeat(100));
        assert.equal(element.numberOfCharacters, 60 * 1000 * 1000);
      }
      assert.ok(grewKiB < 100 * 1024, `the peak resident size grew ${grewKiB} KiB`);
    } finally {
      await stop();
    }
  }
});

test('a token reads nothing once GTK hides its field\'s text, however long the token is held', async () => {
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  assert.equal(element.title, 'Name');
  await fr.setValue(element.token, 'hunter2', 5000, 0);
  await waitFor(() => fieldText('name') === 'hunter2', 'the program to hold the text');
  // The form's "show password" switched off: GTK makes the field a password field.
  await app.visible('name', false);
  try {
    assert.deepEqual(await fr.readElementState(element.token, 5000, 0, 'start'), noText);
    assert.deepEqual(await fr.readElementState(element.token, 5000, 3, 'end'), noText);
    // Writes still land in the field the token names; their after gives nothing.
    assert.deepEqual(await fr.setValue(element.token, 'hunter3', 5000, 0), { ok: true, error: null, after: noText });
    await waitFor(() => fieldText('name') === 'hunter3', 'the write in the hidden field');
    assert.deepEqual(await fr.setSelectedText(element.token, '!', 5000, 0), { ok: true, error: null, after: noText });
    await waitFor(() => fieldText('name') === 'hunter3!', 'the inserted text in the hidden field');
    assert.equal((await fr.verifyElement(element.token, app.pid, 5000)).subrole, 'AXSecureTextField');
    await waitFor(() => fr.isSecureInputEnabled() === true, 'secure input true');
    // Shown again, it still holds what the token saw as a password.
    await app.visible('name', true);
    assert.deepEqual(await fr.readElementState(element.token, 5000, 0, 'start'), noText);
    assert.deepEqual((await fr.setValue(element.token, 'Ada', 5000, 0)).after, noText);
    // A token taken on the shown field reads it, as any plain field.
    const shown = await fr.readFocusedElement(app.pid, 5000, 0);
    assert.equal(shown.subrole, '');
    assert.equal(shown.value, 'Ada');
    await waitFor(() => fr.isSecureInputEnabled() === false, 'secure input false');
  } finally {
    await app.visible('name', true);
  }
});

test('a PIN field whose digits GTK hides never gives them', async () => {
  await focus('pin');
  try {
    // Hidden before its accessible was made, a spin button keeps its role,
    // and shows GTK's mask: a password field, which gives nothing.
    const first = await focusedOnBus('PIN');
    assert.equal(first.subrole, 'AXSecureTextField');
    for (const key of Object.keys(noText)) assert.deepEqual(first[key], noText[key], key);
    // Shown, it is a plain field to a new token; the token that saw it
    // hidden reads nothing still. Hidden again while read, it gives nothing.
    await app.visible('pin', true);
    const shown = await fr.readFocusedElement(app.pid, 5000, 0);
    assert.equal(shown.value, '4711');
    assert.deepEqual(await fr.readElementState(first.token, 5000, 0, 'start'), noText);
    await app.visible('pin', false);
    assert.deepEqual(await fr.readElementState(shown.token, 5000, 0, 'start'), noText);
    const hidden = await fr.readFocusedElement(app.pid, 5000, 0);
    assert.equal(hidden.subrole, 'AXSecureTextField');
    for (const key of Object.keys(noText)) assert.deepEqual(hidden[key], noText[key], key);
    await waitFor(() => fr.isSecureInputEnabled() === true, 'secure input true');
  } finally {
    await focus('name');
  }
});

test('an application that shows a password field\'s text unmasked gives none of it once the field is one', async () => {
  const told = await startAccessible('field');
  // The application's lines come in the order it answered: one told after
  // a read shows every GetText that read made.
  const textCalls = async () => {
    await told.tell({});
    return told.lines.filter((line) => line.getText).length;
  };
  const holds = (text) => waitFor(() => told.lines.findLast((line) => 'text' in line)?.text === text, `the field to hold ${text}`);
  try {
    await told.tell({ text: 'hunter2' });
    const element = await fr.readFocusedElement(told.pid, 5000, 0);
    assert.equal(element.value, 'hunter2');
    await told.tell({ role: 'password text' });
    const calls = await textCalls();
    assert.deepEqual(await fr.readElementState(element.token, 5000, 0, 'start'), noText);
    assert.deepEqual(await fr.readElementState(element.token, 5000, 4, 'end'), noText);
    assert.deepEqual(await fr.setValue(element.token, 'hunter3', 5000, 0), { ok: true, error: null, after: noText });
    await holds('hunter3');
    assert.deepEqual(await fr.setSelectedText(element.token, '4', 5000, 0), { ok: true, error: null, after: noText });
    await holds('hunter34');
    assert.equal(await textCalls(), calls, 'none of the text was asked for');
    assert.equal((await fr.verifyElement(element.token, told.pid, 5000)).subrole, 'AXSecureTextField');

    // The field made a password field while its text crosses: what crossed is
    // not handed over, and the token reads nothing from then on.
    await told.tell({ role: 'entry', roleAfterText: 'password text' });
    const racing = await fr.readFocusedElement(told.pid, 5000, 0);
    for (const key of Object.keys(noText)) assert.deepEqual(racing[key], noText[key], key);
    await told.tell({ role: 'entry' });
    assert.deepEqual(await fr.readElementState(racing.token, 5000, 0, 'start'), noText);
    const plain = await fr.readFocusedElement(told.pid, 5000, 0);
    assert.equal(plain.value, 'hunter34');
    await told.tell({ roleAfterText: 'password text' });
    assert.deepEqual(await fr.readElementState(plain.token, 5000, 0, 'start'), noText);
    assert.deepEqual((await fr.setValue(plain.token, 'x', 5000, 0)).after, noText);
  } finally {
    await told.stop();
  }
});

test('a read through a token gives nothing once another read through it saw a password field', async () => {
  const told = await startAccessible('field');
  try {
    await told.tell({ text: 'hunter2' });
    const element = await fr.readFocusedElement(told.pid, 5000, 0);
    assert.equal(element.value, 'hunter2');
    // One read's text is on its way while a second read finds the field a
    // password field; the field shows its text again before the first ends.
    await told.tell({ holdText: true });
    const asked = told.lines.length;
    const crossing = fr.readElementState(element.token, 5000, 0, 'start');
    await waitFor(() => told.lines.slice(asked).some((line) => line.held), 'the first read to ask for the text');
    await told.tell({ role: 'password text' });
    assert.deepEqual(await fr.readElementState(element.token, 5000, 0, 'start'), noText);
    await told.tell({ role: 'entry' });
    await told.tell({ holdText: false });
    assert.deepEqual(await crossing, noText);
    assert.deepEqual(await fr.readElementState(element.token, 5000, 0, 'start'), noText);
  } finally {
    await told.stop();
  }
});

test('a token whose field verifyElement found a password field reads nothing after it shows its text again', async () => {
  const told = await startAccessible('field');
  try {
    await told.tell({ text: 'hunter2' });
    const element = await fr.readFocusedElement(told.pid, 5000, 0);
    assert.equal(element.value, 'hunter2');
    await told.tell({ role: 'password text' });
    const verified = await fr.verifyElement(element.token, told.pid, 5000);
    assert.equal(verified.sameElement, true);
    assert.equal(verified.subrole, 'AXSecureTextField');
    await told.tell({ role: 'entry' });
    assert.deepEqual(await fr.readElementState(element.token, 5000, 0, 'start'), noText);
    assert.deepEqual((await fr.setValue(element.token, 'hunter3', 5000, 0)).after, noText);
  } finally {
    await told.stop();
  }
});

test('a stopped program on the accessibility bus is secure input; one not on the bus is not', async () => {
  const stopped = async () => {
    process.kill(app.pid, 'SIGSTOP');
    try {
      return fr.isSecureInputEnabled();
    } finally {
      process.kill(app.pid, 'SIGCONT');
    }
  };
  await focus('password');
  await focusedOnBus('Password');
  await waitFor(() => fr.isSecureInputEnabled() === true, 'secure input true');
  assert.equal(await stopped(), true, 'its password field has the focus, and it cannot say otherwise');
  await focus('name');
  await focusedOnBus('Name');
  await waitFor(() => fr.isSecureInputEnabled() === false, 'secure input false');
  assert.equal(await stopped(), true, 'a program that does not answer cannot be told from one in a password field');
  await waitFor(() => fr.isSecureInputEnabled() === false, 'the program, woken, to answer again');

  // Another X client, not on the accessibility bus: nothing to ask, as before.
  const peer = startPeer(desktop.env);
  try {
    const { pid } = await peer.send('window', (line) => 'window' in line);
    await peer.send('focus', (line) => line.focused);
    assert.equal((await fr.frontmostApp()).pid, pid);
    await waitFor(() => fr.isSecureInputEnabled() === false, 'secure input false');
    const before = app.lines.length;
    await peer.send('return-focus', (line) => line.returned);
    await waitFor(() => app.lines.slice(before).some((line) => line.focused === 'name'), 'the focus back');
  } finally {
    await peer.stop();
  }
});

test('a field whose count is false crosses only as far as the cut needs', async (t) => {
  const told = await startAccessible('field');
  // Each read in a node of its own, so that each peak is its own.
  const read = (keep) => new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', `
      const fr = require(process.argv[1]);
      (async () => {
        const peak = process.resourceUsage().maxRSS;
        const element = await fr.readFocusedElement(Number(process.argv[2]), 5000, 100);
        const state = element && await fr.readElementState(element.token, 5000, 100, process.argv[3]);
        console.log(JSON.stringify({ grewKiB: process.resourceUsage().maxRSS - peak, element, state }));
      })();`, addonPath, String(told.pid), keep], { stdio: ['ignore', 'pipe', 'pipe'], env: process.env });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.once('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`the reader ended ${code}: ${err}`))));
  });
  try {
    const size = 40 * 1000 * 1000;
    await told.tell({ fill: size, count: null });
    const honest = await read('start');
    assert.equal(honest.element.value, 'x'.repeat(100));
    assert.equal(honest.element.numberOfCharacters, size);
    t.diagnostic(`true count: the peak grew ${honest.grewKiB} KiB`);
    // At 2^20 characters a count is still checked against the characters it
    // claims: those cross, and no more.
    const cases = [[5, 'start'], [5, 'end'], [-1, 'start'], [-1, 'end'], [100, 'end'], [2 ** 20, 'start'],
      [2 ** 20, 'end']];
    for (const [count, keep] of cases) {
      await told.tell({ count });
      const calls = told.lines.length;
      const lying = await read(keep);
      await told.tell({});
      t.diagnostic(`count ${count} (${keep}): the peak grew ${lying.grewKiB} KiB`);
      const asked = told.lines.slice(calls).filter((line) => line.getText).map((line) => line.getText);
      for (const [start, end] of asked) {
        assert.ok(start >= 0 && end >= start && end <= Math.max(101, count), `count ${count}: GetText(${start}, ${end})`);
      }
      // The cut's text, as far as the field's own claims place it, or nothing.
      for (const state of [lying.element, lying.state]) assert.match(state.value, /^x{0,100}$/);
      assert.equal(lying.element.numberOfCharacters, count);
      assert.ok(lying.grewKiB < honest.grewKiB + 8 * 1024,
        `count ${count} (${keep}): the peak grew ${lying.grewKiB} KiB, ${honest.grewKiB} KiB with the true count`);
    }
  } finally {
    await told.stop();
  }
});

// A host of its own running `script` with `fr` (the addon) loaded and `say(value)` printing a JSON line:
// { child, lines, exited }.
const startHost = (script, env = {}) => startHostOf(addonPath, script, { ...process.env, ...desktop.env, ...env });

// The keyboard keepers on this display: processes of the keeper's program, whose one argument is the display.
const keyboardKeepers = () => fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`) === process.env.KEYBOARD_KEEPER &&
      fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[1] === desktop.env.DISPLAY &&
      !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'));
  } catch {
    return false; // gone meanwhile
  }
}).map(Number);

test("a host ended at any point while it types leaves the user's locks, layout and controls as they were", async () => {
  const peer = startPeer(desktop.env);
  let typed = '';
  let next = null;
  let current = null;
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    const text = 'Pack my box with five dozen liquor jugs, 1234. '.repeat(43).slice(0, 1980);
    setLayouts('us,ru');
    await peer.send('lock 2 1', (line) => 'locked' in line);
    let controls;
    for (const name of ['slow', 'bounce', 'sticky']) ({ controls } = await peer.send(`controls on ${name}`, (line) => 'controls' in line));
    const user = { locked: 2, latched: 0, group: 1 };
    assert.deepEqual(await peer.send('state', (line) => 'group' in line), user);
    // This process's own keeper, started by a post that sets the state aside, stays; each host's is its own.
    await waitFor(() => fr.typeUnicode(app.pid, '#'), 'a key of this process');
    // The program may take that key late: once it is in, no run's emptied field can get it.
    await waitFor(() => fieldText('name').endsWith('#'), 'the key of this process');
    assert.ok(keyboardKeepers().length >= 1);
    // Each host types once told to: the next one loads the addon and opens the display (reading
    // the modifiers changes nothing) while the one before types and is checked, which keeps the
    // runs short without changing what each host does.
    const hostScript = `fr.heldModifiers(); process.stdin.once('data', () => {
      say({ typing: true }); fr.typeUnicode(${app.pid}, ${JSON.stringify(text)}).then((ok) => say({ ok })); });`;
    next = startHost(hostScript);
    for (const signal of ['SIGKILL', 'SIGTERM']) {
      for (let run = 0; run < 30; run++) {
        const what = `${signal} ${run + 1}`;
        await emptyField(element);
        // A random point: once the program has received this many characters. Every chunk of the
        // text goes the same way, so the points lie among its first ten, which keeps the runs short.
        const point = 1 + Math.floor(Math.random() * 160);
        const host = next;
        current = host;
        // The keepers before the host types: this process's own (which a late word on a loaded
        // machine may have replaced since the run before) and none of any host's.
        const ours = new Set(keyboardKeepers());
        host.child.stdin.write('go\n');
        next = signal === 'SIGTERM' && run === 29 ? null : startHost(hostScript);
        // Under the sanitizers on a loaded machine a few hundred characters can take a minute.
        await waitFor(() => fieldText('name').length >= point || host.lines.some((line) => 'ok' in line) ||
          host.child.exitCode !== null, `${what}: ${point} characters typed`, 120000);
        // A keeper that did not answer within the product's bound leaves the host none, and its
        // typing fails at once; a host that types has one.
        const keeperless = host.lines.some((line) => line.ok === false);
        assert.ok(keeperless || keyboardKeepers().some((pid) => !ours.has(pid)), `${what}: the host's keeper`);
        host.child.kill(signal);
        const { signal: ended } = await host.exited;
        // Its keeper puts back what the host set aside, should the server not have served that, and ends.
        await waitFor(() => keyboardKeepers().every((pid) => ours.has(pid)), `${what}: the host's keeper to end`);
        assert.ok(ended === signal || host.lines.some((line) => line.ok === true), `${what}: ${JSON.stringify(host.lines)}`);
        // One more key, sent after all the host's: once it has arrived, so has everything before it,
        // which is the text's beginning, exactly.
        // (Right after the host's end the server may still be letting go of what it held: asked again.)
        await waitFor(() => fr.typeUnicode(app.pid, '#'), `${what}: the last key sent`);
        await waitFor(() => fieldText('name').endsWith('#'), `${what}: the last key`);
        typed = fieldText('name').replace(/#+$/, '');
        const wrong = [...typed].findIndex((character, index) => character !== text[index]);
        assert.ok(text.startsWith(typed), `${what}: wrong from character ${wrong}: ${JSON.stringify(typed.slice(wrong, wrong + 40))}`);
        assert.deepEqual(await peer.send('state', (line) => 'group' in line), user, what);
        assert.equal((await peer.send('controls', (line) => 'controls' in line)).controls, controls, what);
      }
    }
  } finally {
    // A failed run ends its host too, so that no host types on into the tests after.
    for (const left of [current, next]) {
      if (!left || left.child.exitCode !== null || left.child.signalCode !== null) continue;
      left.child.kill('SIGKILL');
      await left.exited;
    }
    for (const name of ['slow', 'bounce', 'sticky']) await peer.send(`controls off ${name}`, (line) => 'controls' in line);
    await peer.send('lock 0 0', (line) => 'locked' in line);
    setLayouts('us');
    await peer.stop();
  }
  assert.ok(typed.length > 0);
});

// Keys carry the modifiers the user holds: text typed under Control, Alt
// or Super would reach the program as shortcuts (Control with "a" and "x"
// empties the field and replaces the user's clipboard). Refused instead,
// nothing sent, and typed once the key is let go.
test('typed text is refused while the user holds Control, Alt or Super', async () => {
  const peer = startPeer(desktop.env);
  const keys = [['Control_L', 'ctrl'], ['Alt_L', 'alt'], ['Super_L', 'cmd']];
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    await emptyField(element, 'keep this text');
    for (const [key, flag] of keys) {
      await peer.send(`hold ${key}`, (line) => 'held' in line);
      assert.equal(fr.heldModifiers()[flag], true, key);
      assert.equal(await fr.typeUnicode(app.pid, 'ax'), false, key);
      await peer.send(`release ${key}`, (line) => 'released' in line);
    }
    await waitFor(() => fr.typeUnicode(app.pid, '#'), 'the key sent');
    await waitFor(() => fieldText('name').endsWith('#'), 'the key typed after');
    assert.equal(fieldText('name'), 'keep this text#');
  } finally {
    for (const [key] of keys) await peer.send(`release ${key}`, (line) => 'released' in line);
    await peer.stop();
  }
});

// A host stopped (a debugger, a job-control stop, a freezer) at a random
// moment while it types holds no other client of the display: the server is
// held only over a batch of requests that waits for no reply.
test('a host stopped at any moment while it types holds no other X client', async () => {
  const peer = startPeer(desktop.env);
  const text = 'Pack my box with five dozen liquor jugs, 1234. '.repeat(43).slice(0, 1980);
  const hostScript = `process.stdin.once('data', () => {
    say({ typing: true }); fr.typeUnicode(${app.pid}, ${JSON.stringify(text)}).then((ok) => say({ ok })); });`;
  let host = null;
  try {
    const element = await fr.readFocusedElement(app.pid, 5000, 0);
    for (let run = 1; run <= 12; run++) {
      await emptyField(element);
      host = startHost(hostScript);
      host.child.stdin.write('go\n');
      const point = 1 + Math.floor(Math.random() * 400);
      await waitFor(() => fieldText('name').length >= point || host.lines.some((line) => 'ok' in line),
        `run ${run}: ${point} characters typed`, 120000);
      host.child.kill('SIGSTOP');
      // Another client is answered while the host stays stopped. A server the stopped host held
      // would stay held, so a long bound hides nothing and spares a loaded machine.
      const answered = await Promise.race([
        peer.send('ping', (line) => line.pong).then(() => true),
        new Promise((resolve) => setTimeout(resolve, 30000, false)),
      ]);
      host.child.kill('SIGCONT');
      assert.ok(answered, `run ${run}: nobody was answered while the host was stopped at ${fieldText('name').length} characters`);
      host.child.kill('SIGKILL');
      await host.exited;
      host = null;
    }
  } finally {
    if (host) {
      host.child.kill('SIGCONT');
      host.child.kill('SIGKILL');
      await host.exited;
    }
    await peer.stop();
  }
});

test("the host's own text never outlives it, and a restore never waits for a clipboard manager", async () => {
  const xclip = (target) => spawnSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'],
    { env: plainDesktopEnv(), maxBuffer: 1 << 24, timeout: 20000 }).stdout.toString();
  const user = startPeer(desktop.env);
  const watcher = startPeer(desktop.env);
  const manager = startPeer(desktop.env);
  try {
    // Snapshots taken while the host's text is on the clipboard give back the user's copy beneath it.
    assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true);
    const host = startHost(`
      const a = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('host password s3cr3t');
      const b = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('host user name');
      say({ a: fr.pasteboardRestore(a.token), b: fr.pasteboardRestore(b.token) });`);
    assert.deepEqual(await host.exited, { code: 0, signal: null });
    assert.deepEqual(host.lines, [{ a: true, b: true }]);
    assert.equal(xclip('UTF8_STRING'), 'the user copied this');
    const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
    assert.equal(fs.readlinkSync(`/proc/${ownerPid}/exe`), process.env.CLIPBOARD_KEEPER);
    await user.send('own slow 0 copied later', (line) => 'owner' in line);

    // A manager stopped (silent) while the host restores: the restore returns
    // while the manager has not answered, and the hand-off it then answers
    // goes on after the restore, the host's end waiting for it.
    assert.equal((await manager.send('manager', (line) => 'manager' in line)).manager, true);
    assert.equal((await user.send('own both kept by the manager', (line) => 'owner' in line)).owner, true);
    process.kill(manager.pid, 'SIGSTOP');
    const restoring = startHost(`
      const a = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('the host pastes this');
      say({ restored: fr.pasteboardRestore(a.token) });`);
    await waitFor(() => restoring.lines.length > 0, 'the restore to return');
    process.kill(manager.pid, 'SIGCONT');
    assert.deepEqual(restoring.lines, [{ restored: true }]);
    assert.deepEqual(await restoring.exited, { code: 0, signal: null });
    await waitFor(() => manager.lines.some((line) => line.managing), 'the manager to take the clipboard');
    assert.equal(xclip('UTF8_STRING'), 'kept by the manager');
    assert.equal((await watcher.send('who-owns', (line) => 'ownerPid' in line)).ownerPid, manager.pid);
  } finally {
    process.kill(manager.pid, 'SIGCONT');
    await manager.stop();
    await watcher.stop();
    await user.stop();
  }
});

test('a clipboard manager that stayed silent is not asked again by the same host; one that takes its place is', async () => {
  const user = startPeer(desktop.env);
  const watcher = startPeer(desktop.env);
  const managers = [startPeer(desktop.env)];
  // One host that pastes through the user's clipboard at every line it is sent.
  const host = startHost(`
    require('node:readline').createInterface({ input: process.stdin }).on('line', () => {
      const a = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('the host pastes this');
      say({ restored: fr.pasteboardRestore(a.token) });
    });`);
  const asked = (manager) => manager.lines.filter((line) => line.asked).length;
  const paste = async (round) => {
    for (let attempt = 1; ; attempt++) {
      const what = `copy ${round}, paste ${attempt}`;
      assert.equal((await user.send(`own both copied ${round}`, (line) => 'owner' in line)).owner, true);
      // The keeper of the paste before ends as the user's copy takes the clipboard from it.
      await waitFor(() => handOffKeepers().length === 0, `${what}: the keeper before to end`);
      const before = host.lines.length;
      host.child.stdin.write('paste\n');
      await waitFor(() => host.lines.length > before, `${what}: the paste to return`);
      assert.deepEqual(host.lines.at(-1), { restored: true });
      // The hand-off ends with the keeper, which starts once the manager was asked or passed
      // over: holding the copy, or gone with the host holding it (on a loaded machine the keeper
      // may start past the restore's wait, and then takes nothing: the host serves the copy).
      let started = false;
      const ended = await waitFor(async () => {
        const keepers = handOffKeepers();
        const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
        if (keepers.includes(ownerPid)) return 'held';
        if (keepers.length > 0) started = true;
        else if (started && ownerPid === host.child.pid) return 'given up';
        return false;
      }, `${what}: the keeper to hold the copy or give up`);
      if (ended === 'held') return;
      assert.ok(attempt < 5, `${what}: the keeper gave up five times`);
    }
  };
  try {
    assert.equal((await managers[0].send('manager silent', (line) => 'manager' in line)).manager, true);
    await paste(1);
    await waitFor(() => asked(managers[0]) === 1, 'the manager to be asked');
    await paste(2);
    await paste(3);
    assert.equal(asked(managers[0]), 1, 'a manager silent once is not asked again');
    // Another manager takes CLIPBOARD_MANAGER: it is asked.
    managers.push(startPeer(desktop.env));
    assert.equal((await managers[1].send('manager silent', (line) => 'manager' in line)).manager, true);
    await paste(4);
    await waitFor(() => asked(managers[1]) === 1, 'the new manager to be asked');
    assert.equal(asked(managers[0]), 1);
    host.child.stdin.end();
    assert.deepEqual(await host.exited, { code: 0, signal: null });
  } finally {
    host.child.kill('SIGKILL');
    for (const manager of managers) await manager.stop();
    await watcher.stop();
    await user.stop();
  }
});

test("a clipboard manager asked to keep the user's copy never reads the host's text written after it", async () => {
  const xclip = (target) => spawnSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'],
    { env: plainDesktopEnv(), maxBuffer: 1 << 24, timeout: 20000 }).stdout.toString();
  const user = startPeer(desktop.env);
  const manager = startPeer(desktop.env);
  try {
    assert.equal((await manager.send('manager', (line) => 'manager' in line)).manager, true);
    assert.equal((await user.send('own both the user copied this', (line) => 'owner' in line)).owner, true);
    // Stopped, the manager reads our contents only after the restore has
    // returned and the host has written its own text.
    process.kill(manager.pid, 'SIGSTOP');
    const host = startHost(`
      const a = fr.pasteboardSnapshot();
      fr.pasteboardWriteText('the host pastes this');
      say({ restored: fr.pasteboardRestore(a.token) });
      fr.pasteboardWriteText('host password s3cr3t');
      say({ written: true });
      process.stdin.resume();`);
    await waitFor(() => host.lines.some((line) => line.written), 'the host to write its text');
    process.kill(manager.pid, 'SIGCONT');
    const { saved } = await waitFor(() => manager.lines.find((line) => 'saved' in line), 'the manager to save');
    assert.ok(saved.includes('UTF8_STRING'), JSON.stringify(saved));
    host.child.stdin.end();
    assert.deepEqual(await host.exited, { code: 0, signal: null });
    assert.deepEqual(host.lines, [{ restored: true }, { written: true }]);
    await waitFor(() => manager.lines.some((line) => line.managing), 'the manager to take the clipboard');
    assert.equal(xclip('UTF8_STRING'), 'the user copied this');
  } finally {
    process.kill(manager.pid, 'SIGCONT');
    await manager.stop();
    await user.stop();
  }
});

test("the user's copy a restore put back outlives a host ended by a signal right after it", async () => {
  const xclip = (target) => spawnSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'],
    { env: plainDesktopEnv(), maxBuffer: 1 << 24, timeout: 20000 }).stdout.toString();
  const user = startPeer(desktop.env);
  const watcher = startPeer(desktop.env);
  try {
    // No clipboard manager runs: the keeper takes the copy. Node ends on
    // these signals without running the process's exit handlers.
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      const copied = `the user copied this before ${signal}`;
      assert.equal((await user.send(`own both ${copied}`, (line) => 'owner' in line)).owner, true, signal);
      const host = startHost(`
        const a = fr.pasteboardSnapshot();
        fr.pasteboardWriteText('the host pastes this');
        say({ restored: fr.pasteboardRestore(a.token) });
        setInterval(() => {}, 1000);`);
      await waitFor(() => host.lines.length > 0, `${signal}: the restore to return`);
      host.child.kill(signal);
      assert.deepEqual(await host.exited, { code: null, signal }, signal);
      assert.deepEqual(host.lines, [{ restored: true }], signal);
      const { ownerPid } = await watcher.send('who-owns', (line) => 'ownerPid' in line);
      assert.equal(ownerPid > 0 && fs.readlinkSync(`/proc/${ownerPid}/exe`), process.env.CLIPBOARD_KEEPER, signal);
      assert.equal(xclip('UTF8_STRING'), copied, signal);
    }
  } finally {
    await watcher.stop();
    await user.stop();
  }
});

// The X peer holding on to the GTK program's window, to give it the X
// focus back once another program that took it has gone.
const focusKeeper = () => focusKeeperOn(desktop.env);
const startProgram = (script, args = [], env = {}) => startProgramOn(desktop.env, script, args, env);

// GTK 4 gives its password entry the role number of a password text, but a
// Gtk.Entry whose text is hidden the role of any text: that one is known by
// its text as shown (the mask) differing from its text. Neither gives
// anything of its text, whatever cut is asked, and both are secure input.
test('a GTK 4 password entry or hidden entry: nothing of it is read, and it is secure input', async () => {
  for (const [what, args] of [['a password entry', []], ['an entry whose text is hidden', ['hidden']]]) {
    const giveBack = await focusKeeper();
    const entry = startProgram('fields_gtk4.py', args);
    try {
      const { ready: pid } = await waitFor(() => entry.lines.find((line) => line.ready), `${what}: the GTK 4 program`);
      // The focused element on the bus, whatever it is taken for.
      await waitFor(async () => (await fr.readFocusedElement(pid, 5000, 0))?.role === 'AXTextField',
        `${what}: the entry focused on the accessibility bus`);
      await waitFor(() => fr.isSecureInputEnabled() === true, `${what}: secure input true`);
      for (const cut of [0, 3, 7, 100]) {
        const element = await fr.readFocusedElement(pid, 5000, cut);
        assert.equal(element.subrole, 'AXSecureTextField', `${what}, cut ${cut}`);
        assert.deepEqual({ hasValue: element.hasValue, value: element.value, selectedText: element.selectedText,
          selectionStart: element.selectionStart, selectionLength: element.selectionLength,
          numberOfCharacters: element.numberOfCharacters }, noText, `${what}, cut ${cut}`);
        assert.doesNotMatch(JSON.stringify(element), /hun|ter2/, `${what}, cut ${cut}`);
        for (const keep of ['start', 'end'])
          assert.deepEqual(await fr.readElementState(element.token, 5000, cut, keep), noText, `${what}, ${keep} ${cut}`);
        fr.releaseElement(element.token);
      }
      await waitFor(() => fr.isSecureInputEnabled() === true, `${what}: secure input true`);
    } finally {
      await entry.stop();
      await giveBack();
    }
  }
  // The same entry with its text shown is an ordinary field.
  const giveBack = await focusKeeper();
  const plain = startProgram('fields_gtk4.py', ['plain']);
  try {
    const { ready: pid } = await waitFor(() => plain.lines.find((line) => line.ready), 'the plain GTK 4 entry');
    const element = await waitFor(async () => {
      const read = await fr.readFocusedElement(pid, 5000, 0);
      return read?.role === 'AXTextField' && read;
    }, 'the plain entry focused on the accessibility bus');
    assert.equal(element.subrole, '');
    // GTK selects an entry's whole text as it takes the focus.
    assert.equal(element.selectedText, 'hunter2');
    assert.equal(element.numberOfCharacters, 7);
    await waitFor(() => fr.isSecureInputEnabled() === false, 'secure input false');
  } finally {
    await plain.stop();
    await giveBack();
  }
});

test("keys never reach another program's window embedded in the focused one, which is secure input", async () => {
  // The embedding program on the accessibility bus, and off it (its window
  // alone shows the embedded one).
  const cases = [
    ['the embedding program on the bus', {}],
    ['the embedding program off the bus', { NO_AT_BRIDGE: '1' }],
  ];
  for (const [what, env] of cases) {
    const giveBack = await focusKeeper();
    const socket = startProgram('embedded.py', ['socket'], env);
    let plug;
    try {
      const { socket: id } = await waitFor(() => socket.lines.find((line) => 'socket' in line), `${what}: the socket`);
      plug = startProgram('embedded.py', ['plug', String(id)]);
      await waitFor(() => plug.lines.find((line) => line.plugged), `${what}: the plug embedded`);
      const { ready: pid } = await waitFor(() => socket.lines.find((line) => line.ready), `${what}: the embedding program`);
      await waitFor(() => fr.isSecureInputEnabled() === true, `${what}: secure input true`);
      assert.equal(await fr.typeUnicode(pid, 'abc'), false, what);
      assert.equal(await fr.postPaste(pid, false), 'not-front', what);
      const peer = startPeer(desktop.env);
      await peer.send('ping', (line) => 'pong' in line);
      await peer.stop();
      assert.deepEqual(plug.lines.filter((line) => 'field' in line), [], what);
    } finally {
      await plug?.stop();
      await socket.stop();
      await giveBack();
    }
  }
  // The program with an ordinary field in front again: it types.
  await focus('password');
  await focus('name');
  // The input focus comes back from the programs just ended as the window
  // manager and the loaded program get to it, after the field's own focus.
  await waitFor(() => fr.isSecureInputEnabled() === false, 'the ordinary field in front to be no secure input');
  const element = await fr.readFocusedElement(app.pid, 5000, 0);
  await emptyField(element);
  await waitFor(() => fr.typeUnicode(app.pid, 'still types'), 'the text sent');
  await waitFor(() => fieldText('name') === 'still types', 'the typed text');
});
