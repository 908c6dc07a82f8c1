// focusreader on a real desktop: a private Xvfb, a private session bus with
// the accessibility bus (at-spi-bus-launcher) on it, and a GTK program of the
// tests' own (test/fields.py) with a text field and a password field. The
// addon reads and writes the program's focused field over AT-SPI, pastes the
// X11 clipboard into it through XTest, and treats the password field as
// secure input. Every server is started here and stopped by its pid.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const addonPath = process.env.FOCUSREADER_ADDON;
const LAUNCHER = '/usr/libexec/at-spi-bus-launcher';
let dir;
const servers = [];
let fr;
let app; // the GTK program: { pid, child, lines }

// The servers are plain programs: the sanitizer runtime node is preloaded with stays out of them.
const plainEnv = (extra = {}) => {
  const env = { ...process.env, ...extra };
  delete env.LD_PRELOAD;
  return env;
};

async function waitFor(predicate, what, timeoutMs = 15000) {
  const start = Date.now();
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function firstLine(child, stream = child.stdout) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    child.once('exit', () => reject(new Error(`${child.spawnfile} ended before it was ready`)));
  });
}

// Standard error is not passed on: what a bus activates inherits it, and
// must not hold the test's output open.
function start(command, args, env, stdio = ['ignore', 'pipe', 'ignore']) {
  const child = spawn(command, args, { stdio, env });
  child.exited = new Promise((resolve) => child.once('exit', resolve));
  servers.push(child);
  return child;
}

async function stop(child, signal) {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
  await child.exited;
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'focusreader-atspi-'));
  const xvfb = start('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], plainEnv(),
    ['ignore', 'ignore', 'ignore', 'pipe']);
  const display = `:${await firstLine(xvfb, xvfb.stdio[3])}`;
  const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], plainEnv());
  const session = await firstLine(bus);
  // The accessibility bus's socket goes under the test's own runtime folder.
  const desktopEnv = { DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: session, XDG_RUNTIME_DIR: dir };
  start(LAUNCHER, ['--launch-immediately'], plainEnv(desktopEnv));
  // Asked without activating anything: the bus would start a launcher of its own.
  await waitFor(() => spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.a11y.Bus'],
  { env: plainEnv(desktopEnv), encoding: 'utf8' }).stdout.includes('true'), 'the accessibility bus');

  const child = start('/usr/bin/python3', [path.join(import.meta.dirname, 'test', 'fields.py')],
    plainEnv(desktopEnv), ['pipe', 'pipe', 'inherit']);
  const lines = [];
  let partial = '';
  child.stdout.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts.filter(Boolean).map((line) => JSON.parse(line)));
  });
  const ready = await waitFor(() => lines.find((line) => line.ready), 'the GTK program');
  app = { pid: ready.ready, child, lines };
  // The desktop is chosen at the addon's first use: set before that.
  Object.assign(process.env, desktopEnv);
  fr = require(addonPath);
});

// The launcher ends its accessibility bus (and with it the registry) on
// SIGTERM; everything else is killed, in the reverse order of its start.
after(async () => {
  for (const server of servers.reverse()) await stop(server, server.spawnfile === LAUNCHER ? 'SIGTERM' : 'SIGKILL');
  fs.rmSync(dir, { recursive: true, force: true });
});

const fieldText = (name) => app.lines.filter((line) => line.field === name).at(-1)?.text ?? '';
async function focus(name) {
  app.child.stdin.write(`focus ${name}\n`);
  await waitFor(async () => (await fr.readFocusedElement(app.pid, 2000, 0))?.title === (name === 'name' ? 'Name' : 'Password'), `focus on ${name}`);
}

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
  assert.equal(fr.isSecureInputEnabled(), false);
  assert.equal(fr.watchFnKey(() => {}), false, 'X has no Fn key to watch');
});

test("reading, writing and re-reading the focused field of another application", async () => {
  const element = await fr.readFocusedElement(app.pid, 2000, 0);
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

  const set = await fr.setValue(element.token, 'Ada Lovelace', 2000, 0);
  assert.deepEqual(set, { ok: true, error: null, after: { hasValue: true, value: 'Ada Lovelace', selectedText: '',
    selectionStart: 12, selectionLength: 0, numberOfCharacters: 12 } });
  await waitFor(() => fieldText('name') === 'Ada Lovelace', 'the program to hold the value');
  // A character outside the basic plane counts two code units, as the platform counts.
  const appended = await fr.setSelectedText(element.token, ' 🙂', 2000, 0);
  assert.equal(appended.ok, true);
  assert.equal(appended.after.value, 'Ada Lovelace 🙂');
  assert.equal(appended.after.numberOfCharacters, 15);
  assert.equal(appended.after.selectionStart, 15);
  const tail = await fr.readElementState(element.token, 2000, 4, 'end');
  assert.equal(tail.value, 'e 🙂');
  const same = await fr.verifyElement(element.token, app.pid, 2000);
  assert.equal(same.sameElement, true);
  fr.releaseElement(element.token);
  assert.equal(await fr.readElementState(element.token, 2000, 0, 'start'), null);
});

test('a paste through XTest puts the X11 clipboard into the field; delete and typed text follow', async () => {
  const element = await fr.readFocusedElement(app.pid, 2000, 0);
  await fr.setValue(element.token, '', 2000, 0);
  const snapshot = fr.pasteboardSnapshot();
  fr.pasteboardWriteText('pasted from the host');
  assert.equal(await fr.postPaste(app.pid, false), 'posted');
  await waitFor(() => fieldText('name') === 'pasted from the host', 'the pasted text in the program');
  assert.equal(fr.pasteboardRestore(snapshot.token), true);
  assert.equal(await fr.postDelete(app.pid), 'posted');
  await waitFor(() => fieldText('name') === 'pasted from the hos', 'one character deleted');
  assert.equal(await fr.typeUnicode(app.pid, 't ✓'), true);
  await waitFor(() => fieldText('name') === 'pasted from the host ✓', 'the typed text');
  // Keys for a process that is not in front are never sent.
  assert.equal(await fr.postPaste(process.pid, false), 'not-front');
  assert.equal(await fr.typeUnicode(process.pid, 'x'), false);
  assert.equal((await fr.readElementState(element.token, 2000, 0, 'start')).value, 'pasted from the host ✓');
});

test('the password field is secure input: its text is never read', async () => {
  const name = await fr.readFocusedElement(app.pid, 2000, 0);
  await focus('password');
  const element = await fr.readFocusedElement(app.pid, 2000, 0);
  const set = await fr.setValue(element.token, 'hunter2', 2000, 0);
  assert.equal(set.ok, true);
  await waitFor(() => fieldText('password') === 'hunter2', 'the program to hold the password');
  const again = await fr.readFocusedElement(app.pid, 2000, 0);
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
  assert.equal((await fr.readElementState(again.token, 2000, 0, 'start')).value, '');
  assert.equal(fr.isSecureInputEnabled(), true);
  const moved = await fr.verifyElement(name.token, app.pid, 2000);
  assert.equal(moved.sameElement, false);
  assert.equal(moved.subrole, 'AXSecureTextField');
  await focus('name');
  assert.equal(fr.isSecureInputEnabled(), false);
});

test('an application that does not answer costs the call its time limit, never a hang', async () => {
  const element = await fr.readFocusedElement(app.pid, 2000, 0);
  process.kill(app.pid, 'SIGSTOP');
  try {
    const started = Date.now();
    assert.equal(await fr.readFocusedElement(app.pid, 300, 0), null);
    const state = await fr.readElementState(element.token, 300, 0, 'start');
    assert.deepEqual(state, { hasValue: false, value: '', selectedText: '', selectionStart: null,
      selectionLength: null, numberOfCharacters: -1 });
    const write = await fr.setValue(element.token, 'late', 300, 0);
    assert.equal(write.ok, false);
    assert.equal(write.error, 'ax-error--25204');
    // Each remote call is cut at 300 ms; a few calls make up each export.
    assert.ok(Date.now() - started < 8000, `took ${Date.now() - started} ms`);
  } finally {
    process.kill(app.pid, 'SIGCONT');
  }
  assert.equal((await fr.readFocusedElement(app.pid, 2000, 0)).title, 'Name');
});
