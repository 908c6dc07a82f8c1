// Prompt panels from node, as the host uses them, with platform/ui's test
// driver playing the window server and the user: arguments and ids, the
// button row, presses from the mouse and the keyboard, updates, and the
// closing paths.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  fillsheet, driver, WINDOW, turn, arrived, dump, panels, onlyPanel, byClass, byLabel, byId, shown, press,
} from './panel_helpers.mjs';

let win;
const opened = [];

beforeEach(() => {
  for (const id of opened.splice(0)) fillsheet.hidePrompt(id);
  driver.reset();
  win = driver.createWindow(WINDOW);
});

const field = (id, kind = 'text', value = '', label = id) => ({ id, label, value, kind });
const button = (id, role = 'normal', title = id) => ({ id, title, role });
// System red, as the dump gives colours.
const RED = [1, 0.2314, 0.1882, 1];
const OK = button('ok', 'default', 'OK');
const CANCEL = button('cancel', 'cancel', 'Cancel');

// A prompt shown, then (unless `settle` is false) left on screen past the
// half second before which its buttons take no press.
function show(options = {}, events = [], settle = true) {
  const id = fillsheet.showPrompt(
    { windowHandle: win.handle, title: 'Save password?', buttons: [CANCEL, OK], ...options },
    (event) => events.push(event),
  );
  opened.push(id);
  if (settle) driver.advanceClock(1);
  return { id, events };
}

const root = (panel = onlyPanel()) => byClass(panel, 'AFFlippedView')[0];
// The buttons of the row, left to right, by id.
const row = (panel = onlyPanel()) =>
  byClass(panel, 'AFButton').filter((b) => b.role === 'button' && !b.state).sort((a, b) => a.frame[0] - b.frame[0]);

test('ids are 1, 2, 3 in call order and never reused, also after hiding', () => {
  const a = show().id;
  fillsheet.hidePrompt(a);
  const b = show().id;
  const c = show().id;
  assert.deepEqual([a, b, c], [1, 2, 3]);
});

test('arguments: limits, required lists and exact TypeErrors', () => {
  const fields = (n) => Array.from({ length: n }, (_, i) => field(`f${i}`));
  const buttons = (n) => Array.from({ length: n }, (_, i) => button(`b${i}`));
  const opts = (o) => ({ windowHandle: win.handle, title: 'T', buttons: [OK], ...o });
  const cases = [
    ['17 fields', () => fillsheet.showPrompt(opts({ fields: fields(17) }), () => {}), RangeError, 'fields has too many entries'],
    ['7 buttons', () => fillsheet.showPrompt(opts({ buttons: buttons(7) }), () => {}), RangeError, 'buttons has too many entries'],
    ['buttons missing', () => fillsheet.showPrompt(opts({ buttons: undefined }), () => {}), TypeError, 'buttons must be an array'],
    ['checkbox TRUE', () => fillsheet.showPrompt(opts({ fields: [field('c', 'checkbox', 'TRUE')] }), () => {}), TypeError, "fields[0].value must be 'true' or 'false' for a checkbox"],
    ['role Default', () => fillsheet.showPrompt(opts({ buttons: [button('b', 'Default')] }), () => {}), TypeError, 'buttons[0].role is not a known role'],
    ['kind Text', () => fillsheet.showPrompt(opts({ fields: [field('a'), field('b', 'Text')] }), () => {}), TypeError, 'fields[1].kind is not a known kind'],
    ['title missing', () => fillsheet.showPrompt(opts({ title: undefined }), () => {}), TypeError, 'options.title must be a string'],
    ['onEvent missing', () => fillsheet.showPrompt(opts({})), TypeError, 'onEvent must be a function'],
    ['update.error a number', () => fillsheet.updatePrompt(1, { error: 5 }), TypeError, 'update.error must be a string or null'],
    ['update.busy a string', () => fillsheet.updatePrompt(1, { busy: 'yes' }), TypeError, 'update.busy must be a boolean'],
    ['update.title a number', () => fillsheet.updatePrompt(1, { title: 5 }), TypeError, 'update.title must be a string'],
    ['update not an object', () => fillsheet.updatePrompt(1, 'x'), TypeError, 'update must be an object'],
    ['hidePrompt("2")', () => fillsheet.hidePrompt('2'), TypeError, 'id must be a number'],
    ['updatePrompt without id', () => fillsheet.updatePrompt(), TypeError, 'id must be a number'],
  ];
  for (const [name, call, cls, message] of cases) {
    assert.throws(call, (e) => e.constructor === cls && e.message === message && !('code' in e), name);
    assert.equal(panels().length, 0, `${name}: nothing shown`);
  }
  // The limits themselves are accepted; null fields give none.
  show({ fields: fields(16), buttons: buttons(6) });
  assert.equal(byClass(onlyPanel(), 'AFPromptTextField').length, 16);
  assert.equal(row().length, 6);
  fillsheet.hidePrompt(opened.pop());
  show({ fields: null });
  assert.equal(byClass(onlyPanel(), 'AFPromptTextField').length, 0);
  // A field's getter that grows the list while it is read adds nothing past
  // the length that was checked.
  fillsheet.hidePrompt(opened.pop());
  const growing = fields(16);
  Object.defineProperty(growing[0], 'label', { get() { growing.push(...Array.from({ length: 85 }, (_, i) => field(`x${i}`))); return 'Field 0'; } });
  show({ fields: growing });
  assert.equal(growing.length, 101);
  assert.equal(byClass(onlyPanel(), 'AFPromptTextField').length, 16);
});

test('hidePrompt(2.7) hides prompt 2; an unknown id changes nothing', () => {
  const ids = [show({ title: 'A' }).id, show({ title: 'B' }).id];
  const before = panels();
  fillsheet.updatePrompt(9999, { title: 'X', error: 'e', busy: true });
  fillsheet.hidePrompt(9999);
  assert.deepEqual(panels(), before);
  fillsheet.hidePrompt(ids[1] + 0.7);
  assert.deepEqual(panels().map((p) => p.title), ['A']);
});

test('button row: cancel then default at the right edge, normal at the left', () => {
  for (const buttons of [[OK, CANCEL], [CANCEL, OK]]) {
    show({ buttons: [...buttons, button('later', 'normal', 'Later')] });
    const p = onlyPanel();
    const ids = row(p).map((b) => b.id);
    assert.deepEqual(ids, ['later', 'cancel', 'ok']);
    const [later, cancel, ok] = row(p);
    const width = p.frame[2];
    assert.equal(later.frame[0], 16);
    assert.equal(ok.frame[0] + ok.frame[2], width - 16);
    assert.equal(cancel.frame[0] + cancel.frame[2], ok.frame[0] - 8);
    assert.equal(ok.keyEquivalent, 'return');
    assert.equal(cancel.keyEquivalent, 'escape');
    fillsheet.hidePrompt(opened.pop());
  }
});

test('two defaults: only the first answers Return, second from the right', async () => {
  const { events } = show({ buttons: [button('first', 'default'), button('second', 'default')], fields: [field('user')] });
  const [first, second] = row();
  assert.deepEqual([first.id, second.id], ['first', 'second']);
  assert.equal(first.keyEquivalent, 'return');
  assert.equal(second.keyEquivalent, undefined);
  driver.click('user');
  press('return');
  await arrived(events);
  assert.deepEqual(events.map((e) => e.id), ['first']);
});

test('a destructive button is red, loses its red while busy and gets it back', () => {
  const { id } = show({ buttons: [button('delete', 'destructive', 'Delete'), OK] });
  const red = () => byId(onlyPanel(), 'delete').titleColor;
  assert.deepEqual(red(), RED);
  assert.equal(byId(onlyPanel(), 'delete').destructive, true);
  fillsheet.updatePrompt(id, { busy: true });
  assert.equal(red(), undefined);
  assert.equal(byId(onlyPanel(), 'delete').enabled, false);
  fillsheet.updatePrompt(id, { busy: false });
  assert.deepEqual(red(), RED);
});

test('width: one short button gives 300 points, wide buttons cap it at 440', () => {
  show({ buttons: [OK] });
  assert.equal(onlyPanel().frame[2], 300);
  fillsheet.hidePrompt(opened.pop());
  const wide = (i) => button(`w${i}`, 'normal', `A rather long button title ${i}`);
  show({ buttons: [wide(1), wide(2), wide(3)] });
  const p = onlyPanel();
  assert.equal(p.frame[2], 440);
  // Never shrunk: each keeps its own width.
  for (const b of row(p)) assert.ok(b.frame[2] > 100);
});

test('without buttons, fields or error line the spinner row is still reserved', () => {
  show({ buttons: [] });
  const p = onlyPanel();
  const title = root(p).subviews[0];
  assert.equal(p.frame[3], 16 + title.frame[3] + 16 + 16 + 16);
  const spinner = byClass(p, 'ProgressIndicator')[0];
  assert.deepEqual(spinner.frame, [300 - 16 - 16, 16 + title.frame[3] + 16, 16, 16]);
});

test('a press delivers every field value in field order; a secure text never shows', async () => {
  const { id, events } = show({
    fields: [
      field('user', 'text', '', 'User name'),
      field('site', 'readonly', 'example.com', 'Site'),
      field('pass', 'secure', '', 'Password'),
      field('remember', 'checkbox', 'false', 'Remember me on this device'),
    ],
  });
  driver.click('User name');
  assert.equal(dump().keyWindow, -1, 'a click in a field makes the prompt key');
  driver.typeText('alice');
  driver.click('Password');
  driver.typeText('hunter2');
  driver.click('Remember me on this device');
  assert.equal(byLabel(onlyPanel(), 'Remember me on this device').state, 'on');
  assert.equal(byLabel(onlyPanel(), 'Password').text, '•••••••');
  assert.ok(!driver.panels().includes('hunter2'), 'no dump shows the secure text');
  driver.click('ok');
  await arrived(events);
  assert.deepEqual(events, [
    { type: 'button', id: 'ok', values: { user: 'alice', site: 'example.com', pass: 'hunter2', remember: 'true' } },
  ]);
  assert.deepEqual(Object.keys(events[0]), ['type', 'id', 'values']);
  assert.equal(panels().length, 1, 'a press never closes the prompt');
  fillsheet.hidePrompt(id);
});

test('keys: Return in a field presses the default button, Escape the cancel button', async () => {
  const { events } = show({ fields: [field('user')], buttons: [button('no', 'cancel'), OK, button('no2', 'cancel')] });
  assert.notEqual(dump().keyWindow, -1, 'showing a prompt never takes the keyboard');
  driver.click('user');
  driver.typeText('x');
  press('return');
  press('escape');
  await arrived(events, 2);
  assert.deepEqual(events.map((e) => e.id), ['ok', 'no']);
  assert.equal(onlyPanel().focus.label, 'user', 'Return did nothing else in the field');
});

test('a press the moment a question appears or changes is no answer; Escape is never held back', async () => {
  const { id, events } = show({ fields: [field('user')] }, [], false);
  driver.click('ok'); // the click meant for the page, landing as the prompt appears
  driver.click('user');
  driver.typeText('x');
  press('return');
  driver.advanceClock(0.45);
  driver.click('ok');
  await turn();
  assert.deepEqual(events, [], 'nothing counts within half a second');
  driver.advanceClock(0.06);
  driver.click('ok');
  await arrived(events);
  assert.deepEqual(events.map((e) => e.id), ['ok']);

  // New words, fields or answers start the wait again; an error line or the
  // busy state (the host's answer to a press) do not.
  const cases = [
    ['title', { title: 'Update password?' }, true],
    ['a button', { buttons: [CANCEL, button('ok', 'default', 'Update')] }, true],
    ['a read-only text', { fields: [field('user'), field('site', 'readonly', 'other.example')] }, true],
    ['the same again', { title: 'Update password?' }, false],
    ['an error line', { error: 'Wrong password' }, false],
    ['busy and back', { busy: false }, false],
  ];
  driver.advanceClock(1);
  for (const [name, update, rearms] of cases) {
    events.length = 0;
    fillsheet.updatePrompt(id, update);
    driver.click('ok');
    await turn();
    assert.equal(events.length, rearms ? 0 : 1, name);
    driver.advanceClock(1);
  }

  fillsheet.hidePrompt(id);
  events.length = 0;
  show({ title: 'Again?', fields: [field('user')] }, events, false);
  driver.click('user');
  press('escape');
  await arrived(events);
  assert.deepEqual(events.map((e) => e.id), ['cancel']);
});

test('a prompt of read-only fields and check boxes never becomes key', async () => {
  const { events } = show({ fields: [field('site', 'readonly', 'x'), field('c', 'checkbox', 'false')] });
  driver.click('c');
  assert.equal(dump().keyWindow, win.id);
  press('return');
  press('escape');
  driver.click('ok');
  await arrived(events);
  assert.deepEqual(events, [{ type: 'button', id: 'ok', values: { site: 'x', c: 'true' } }]);
});

test('updates: fields keep the cursor by id; the error line; an empty update; busy with new buttons', () => {
  const { id } = show({ fields: [field('user', 'text', '', 'Old user')] });
  driver.click('Old user');
  fillsheet.updatePrompt(id, { fields: [field('note', 'readonly', 'n'), field('user', 'text', 'kept', 'New user')] });
  assert.equal(onlyPanel().focus.label, 'New user');
  fillsheet.updatePrompt(id, { fields: [field('other', 'text')] });
  assert.equal(onlyPanel().focus, null, 'no field with that id: none focused');

  const error = () => root().subviews[1];
  const height = () => onlyPanel().frame[3];
  const plain = height();
  driver.clearAnnouncements();
  fillsheet.updatePrompt(id, { error: 'Wrong password' });
  assert.equal(shown(error()), true);
  assert.deepEqual(error().textColor, RED);
  assert.ok(height() > plain);
  assert.deepEqual(dump().announcements.map((a) => a.announcement), ['Wrong password']);
  for (const cleared of [null, '']) {
    fillsheet.updatePrompt(id, { error: 'again' });
    fillsheet.updatePrompt(id, { error: cleared });
    assert.equal(shown(error()), false, `error ${cleared}`);
    assert.equal(height(), plain);
  }

  const before = onlyPanel();
  fillsheet.updatePrompt(id, {});
  const after = onlyPanel();
  assert.ok(after.shadowInvalidations > before.shadowInvalidations, 'laid out again');
  assert.deepEqual({ ...after, shadowInvalidations: 0 }, { ...before, shadowInvalidations: 0 });

  fillsheet.updatePrompt(id, { busy: true, buttons: [button('retry', 'default')] });
  assert.deepEqual(row().map((b) => [b.id, b.enabled]), [['retry', false]]);
  assert.equal(byClass(onlyPanel(), 'ProgressIndicator')[0].frame[2], 16);
});

test('closing the parent sends closed for every prompt, after queued presses', async () => {
  const a = show({ title: 'A' });
  const b = show({ title: 'B' });
  const gone = show({ title: 'C' });
  driver.click('ok'); // the topmost panel in the dump order: prompt A
  fillsheet.hidePrompt(gone.id);
  driver.closeWindow(win.id);
  await arrived(a.events, 2);
  await arrived(b.events);
  assert.deepEqual(a.events.map((e) => e.type), ['button', 'closed']);
  assert.deepEqual(b.events, [{ type: 'closed' }]);
  assert.deepEqual(gone.events, []);
  fillsheet.updatePrompt(a.id, { title: 'nothing' });
  assert.equal(panels().length, 0);
});

test('hidePrompt while a button event is queued: it never arrives', async () => {
  const { id, events } = show();
  driver.click('ok');
  fillsheet.hidePrompt(id);
  await turn();
  assert.deepEqual(events, []);
});

test('two prompts stack 8 points apart in the top-right corner and close the gap', () => {
  const first = show({ title: 'First' });
  show({ title: 'Second' });
  const [p1, p2] = panels();
  assert.equal(p1.frame[0] + p1.frame[2], 1100 - 12);
  assert.equal(p1.frame[1] + p1.frame[3], 800 - 12);
  assert.equal(p2.frame[1] + p2.frame[3], p1.frame[1] - 8);
  fillsheet.hidePrompt(first.id);
  const [moved] = panels();
  assert.equal(moved.frame[1] + moved.frame[3], 800 - 12);
});
