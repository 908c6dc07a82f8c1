// The pairing-code panel from node, as the host uses it, with platform/ui's
// test driver playing the window server and the user: arguments, typing and
// pasting into the six boxes, the four states, the keyboard, and closing.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  fillsheet, driver, WINDOW, turn, until, arrived, dump, panels, onlyPanel, byClass, byLabel, shown, press,
} from './panel_helpers.mjs';

let win;

beforeEach(() => {
  fillsheet.hidePairing();
  driver.reset();
  win = driver.createWindow(WINDOW);
});

const ENTER = { kind: 'enter-code' };
const SECONDARY = [0, 0, 0, 0.5];
const RED = [1, 0.2314, 0.1882, 1];

function show(state = ENTER, events = []) {
  fillsheet.showPairing({ windowHandle: win.handle, title: 'Pair with your phone', state }, (e) => events.push(e));
  return events;
}

const box = (i) => `Digit ${i} of 6`;
const boxes = (p = onlyPanel()) => byClass(p, 'AFDigitField');
const digits = () => boxes().map((b) => b.text).join('');
const focus = () => onlyPanel().focus?.label ?? null;
const detail = (p = onlyPanel()) => byClass(p, 'AFFlippedView')[0].subviews[7];
const submits = (events) => events.filter((e) => e.type === 'submit').map((e) => e.code);

test('arguments: exact TypeErrors; a failed show leaves the open panel alone', () => {
  const opts = (state) => ({ windowHandle: win.handle, title: 'T', state });
  const cases = [
    ['kind Enter-code', () => fillsheet.showPairing(opts({ kind: 'Enter-code' }), () => {}), 'state.kind is not a known kind'],
    ['choose-replace without label', () => fillsheet.showPairing(opts({ kind: 'choose-replace' }), () => {}), 'state.label must be a string'],
    ['unavailable without message', () => fillsheet.updatePairing({ state: { kind: 'unavailable', message: 3 } }), 'state.message must be a string'],
    ['state a string', () => fillsheet.showPairing(opts('enter-code'), () => {}), 'state must be an object'],
    ['kind missing', () => fillsheet.updatePairing({ state: {} }), 'state.kind must be a string'],
    ['error a number', () => fillsheet.showPairing(opts({ kind: 'enter-code', error: 1 }), () => {}), 'state.error must be a string'],
    ['title missing', () => fillsheet.showPairing({ windowHandle: win.handle, state: ENTER }, () => {}), 'options.title must be a string'],
    ['onEvent missing', () => fillsheet.showPairing(opts(ENTER)), 'onEvent must be a function'],
    ['update a number', () => fillsheet.updatePairing(5), 'update must be an object'],
  ];
  show();
  const before = panels();
  for (const [name, call, message] of cases)
    assert.throws(call, (e) => e.constructor === TypeError && e.message === message && !('code' in e), name);
  assert.deepEqual(panels(), before);
  // A verifying state's error is never read, whatever its type.
  for (const error of [5, {}, null, 'x']) fillsheet.updatePairing({ state: { kind: 'verifying', error } });
  fillsheet.hidePairing();
  fillsheet.updatePairing({ state: ENTER });
  fillsheet.hidePairing();
  assert.equal(panels().length, 0);
});

test('typing six digits submits once, after the sixth; the same code again only after an edit', async () => {
  const events = show();
  driver.typeText('12345');
  assert.equal(focus(), box(6));
  await turn();
  assert.deepEqual(events, []);
  driver.typeText('6');
  assert.equal(digits(), '123456');
  assert.equal(focus(), box(6));
  press('return');
  await arrived(events);
  assert.deepEqual(events, [{ type: 'submit', code: '123456' }]);
  driver.typeText('7');
  driver.typeText('6');
  await arrived(events, 3);
  assert.deepEqual(submits(events), ['123456', '123457', '123456']);
});

test('pasting: a code with separators, eight digits, two digits', async () => {
  const cases = [
    ['123-456 into the first box', 1, '123-456', '123456', box(6), ['123456']],
    ['eight digits into the fourth box', 4, '98765432', '987654', box(6), ['987654']],
    ['two digits into the fifth box', 5, '42', '____42', box(6), []],
  ];
  for (const [name, into, text, shownDigits, focused, submitted] of cases) {
    const events = show();
    driver.click(box(into));
    driver.paste(text);
    assert.equal(boxes().map((b) => b.text || '_').join(''), shownDigits, name);
    assert.equal(focus(), focused, name);
    await arrived(events, submitted.length);
    assert.deepEqual(submits(events), submitted, name);
    fillsheet.hidePairing();
  }
});

test('other keys: a letter, Backspace, the arrows at the ends', async () => {
  const events = show();
  driver.typeText('x');
  assert.equal(digits(), '');
  assert.equal(focus(), box(1));
  press('backspace');
  assert.equal(focus(), box(1), 'Backspace in an empty first box does nothing');
  press('left');
  assert.equal(focus(), box(1));
  driver.typeText('123');
  assert.equal(focus(), box(4));
  press('backspace');
  assert.equal(digits(), '12');
  assert.equal(focus(), box(3));
  driver.typeText('3');
  press('left');
  assert.equal(focus(), box(3));
  press('right');
  assert.equal(focus(), box(4));
  driver.typeText('456');
  press('right');
  assert.equal(focus(), box(6));
  driver.click(box(2));
  press('backspace');
  assert.equal(boxes()[1].text, '', 'Backspace in a box with a digit deletes it');
  assert.equal(focus(), box(2));
  await arrived(events);
  assert.deepEqual(submits(events), ['123456']);
  assert.equal(dump().keyWindow, -1);
});

test('states: verifying, enter-code with and without an error', async () => {
  const events = show();
  driver.typeText('123456');
  fillsheet.updatePairing({ state: { kind: 'verifying' } });
  let p = onlyPanel();
  assert.ok(boxes(p).every((b) => b.enabled === false && shown(b)));
  assert.equal(digits(), '123456');
  assert.equal(byLabel(p, 'Checking the code').animating, true);

  driver.clearAnnouncements();
  fillsheet.updatePairing({ state: { kind: 'enter-code', error: 'That code is wrong.' } });
  p = onlyPanel();
  assert.equal(digits(), '');
  assert.ok(boxes(p).every((b) => b.enabled !== false));
  assert.equal(detail(p).text, 'That code is wrong.');
  assert.deepEqual(detail(p).textColor, RED);
  assert.deepEqual(dump().announcements.map((a) => a.announcement), ['That code is wrong.']);
  assert.equal(focus(), box(1));
  assert.equal(byLabel(p, 'Checking the code').animating, undefined);

  driver.typeText('123');
  fillsheet.updatePairing({ state: ENTER });
  assert.equal(digits(), '123');
  assert.equal(focus(), box(4));
  assert.equal(shown(detail()), false);
  driver.typeText('456');
  await arrived(events, 2);
  assert.deepEqual(submits(events), ['123456', '123456'], 'the same code again after the reset');
});

test('choose-replace: Escape, Return and Done; the check box is off each time', async () => {
  const events = show({ kind: 'choose-replace', label: 'Replace the passwords on this Mac' });
  const p = onlyPanel();
  assert.ok(boxes(p).every((b) => !shown(b)));
  assert.equal(p.focus, null, 'the panel holds the keyboard');
  assert.equal(dump().keyWindow, -1);
  const check = () => byLabel(onlyPanel(), 'Replace the passwords on this Mac');
  assert.equal(check().state, 'off');
  press('escape');
  press('return');
  driver.click('Replace the passwords on this Mac');
  press('return');
  driver.click('Done');
  fillsheet.updatePairing({ state: { kind: 'choose-replace', label: 'Replace the passwords on this Mac' } });
  assert.equal(check().state, 'off');
  press('return');
  await arrived(events, 5);
  assert.deepEqual(events.map((e) => e.replace), [false, false, true, true, false]);
  assert.ok(events.every((e) => e.type === 'done'));
});

test('unavailable: Return cancels; the message is in the secondary colour', async () => {
  const events = show({ kind: 'unavailable', message: 'Pairing is not available right now.' });
  const p = onlyPanel();
  assert.deepEqual(detail(p).textColor, SECONDARY);
  assert.equal(shown(detail(p)), true);
  press('return');
  press('escape');
  driver.click('Cancel');
  await arrived(events, 3);
  assert.deepEqual(events, [{ type: 'cancel' }, { type: 'cancel' }, { type: 'cancel' }]);
});

test('geometry: 302 points wide, the box positions, the height of enter-code', () => {
  show();
  const p = onlyPanel();
  assert.equal(p.frame[2], 302);
  const b = boxes(p);
  assert.deepEqual(b.map((x) => x.frame[0]), [20, 64, 108, 158, 202, 246]);
  assert.ok(b.every((x) => x.frame[2] === 36));
  const title = byClass(p, 'AFFlippedView')[0].subviews[0];
  assert.equal(p.frame[3], 16 + title.frame[3] + 14 + b[0].frame[3] + 20);
  for (const state of [{ kind: 'verifying' }, { kind: 'unavailable', message: 'm' }, { kind: 'choose-replace', label: 'l' }]) {
    fillsheet.updatePairing({ state });
    assert.equal(onlyPanel().frame[2], 302);
  }
});

test('the keyboard: taken when shown, taken back once before a digit is typed', async () => {
  show();
  assert.equal(dump().keyWindow, -1);
  assert.equal(focus(), box(1));
  driver.resignKey();
  await until(() => dump().keyWindow === -1);
  assert.equal(dump().keyWindow, -1, 'taken back');
  assert.equal(focus(), box(1));
  driver.resignKey();
  await turn();
  assert.equal(dump().keyWindow, 0, 'only once per code entry');
  // Another window taking the keyboard keeps it.
  fillsheet.updatePairing({ state: { kind: 'enter-code', error: 'again' } });
  assert.equal(dump().keyWindow, -1);
  driver.createWindow([200, 200, 300, 300]);
  await turn();
  assert.notEqual(dump().keyWindow, -1);
  // Shown with another kind: key, no box focused.
  show({ kind: 'verifying' });
  assert.equal(dump().keyWindow, -1);
  assert.equal(onlyPanel().focus, null);
});

test('a typed digit keeps the keyboard where the user left it', async () => {
  show();
  driver.typeText('1');
  driver.resignKey();
  await turn();
  assert.equal(dump().keyWindow, 0);
});

test('closing: a replacing show is silent; the parent closing sends cancel after queued events', async () => {
  const old = show();
  driver.typeText('123456');
  const events = show();
  await turn();
  assert.deepEqual(old, [], 'queued events of the replaced panel are dropped');
  assert.equal(panels().length, 1);
  driver.typeText('654321');
  driver.closeWindow(win.id);
  await arrived(events, 2);
  assert.deepEqual(events, [{ type: 'submit', code: '654321' }, { type: 'cancel' }]);
  assert.equal(panels().length, 0);
  fillsheet.updatePairing({ state: ENTER });
});
