// fillsheet.node from node, as the host loads it, with platform/ui's test
// driver playing the window server and the user: exports and the main-thread
// rule, argument checking, event delivery, the dropdown's geometry, its click
// guard and its selection.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { fillsheet, driver, freshDropdownWindow, dump, panels, onlyPanel, byClass } from './panel_helpers.mjs';

// The browser window's content's top edge is at screen y 800.
const TOP = 800;
let win;

beforeEach(() => {
  win = freshDropdownWindow();
});

// A later turn of the host's loop. A timer alone can fire before the loop
// has polled for the events queued meanwhile (a loaded machine delays the
// poll past 5 ms), so two check phases follow it, each after a poll.
const turn = () => new Promise((resolve) => setTimeout(() => setImmediate(() => setImmediate(resolve)), 5));
const rows = (n, extra = {}) => Array.from({ length: n }, (_, i) => ({ id: `r${i}`, title: `Row ${i}`, ...extra }));
const ANCHOR = { x: 50, y: 100, width: 200, height: 24 };

function show(options = {}, events = []) {
  fillsheet.showDropdown(
    { windowHandle: win.handle, anchor: ANCHOR, rows: rows(3), ...options },
    (event) => events.push(event),
  );
  return events;
}

const dropdown = onlyPanel;
const find = byClass;
const rowViews = (panel = dropdown()) => find(panel, 'AFRowView');
const highlighted = () => rowViews().filter((r) => r.selected).map((r) => r.label);

// The screen point of a point in the list (x from its left, y down from its
// top), the list not scrolled.
function listPoint(panel, x, y) {
  const [px, py, , ph] = panel.frame;
  return [px + x, py + ph - y];
}
// The centre of row i of a list of 28-point rows.
const rowCentre = (panel, i) => listPoint(panel, 60, 5 + 28 * i + 14);
function click(point) {
  driver.press(...point);
  driver.release(...point);
}
// Moves the pointer onto a point, from half a point away, so the guard sees movement.
function pointAt(point) {
  driver.movePointer(point[0] + 2, point[1] + 2);
  driver.movePointer(...point);
}

test('exports: nine unnamed functions, in order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(fillsheet), [
    'showDropdown', 'updateDropdown', 'hideDropdown', 'showPrompt', 'updatePrompt', 'hidePrompt',
    'showPairing', 'updatePairing', 'hidePairing',
  ]);
  for (const name of Object.getOwnPropertyNames(fillsheet)) {
    assert.equal(typeof fillsheet[name], 'function');
    assert.equal(fillsheet[name].name, '');
  }
});

test('from a Worker every export throws the main-thread error', async () => {
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
     const addon = require(workerData);
     const out = [];
     for (const name of Object.getOwnPropertyNames(addon)) {
       try { addon[name]({}, () => {}); out.push([name, 'returned']); }
       catch (e) { out.push([name, e.constructor.name, e.message, 'code' in e]); }
     }
     parentPort.postMessage(out);`,
    { eval: true, workerData: process.env.FILLSHEET_ADDON },
  );
  const [out] = await Promise.all([new Promise((resolve) => worker.once('message', resolve)), new Promise((r) => worker.once('exit', r))]);
  assert.equal(out.length, 9);
  for (const [name, cls, message, hasCode] of out) {
    assert.equal(cls, 'Error', name);
    assert.equal(message, 'fillsheet must be called from the main thread');
    assert.equal(hasCode, false);
  }
});

test('arguments: each bad value throws its class and message, without a code', () => {
  const closed = driver.createWindow([300, 300, 400, 300]);
  driver.closeWindow(closed.id);
  const opts = (o) => ({ windowHandle: win.handle, anchor: ANCHOR, rows: rows(2), ...o });
  const badRow = (i, row) => opts({ rows: Object.assign(rows(3), { [i]: row }) });
  const cases = [
    ['1001 rows', () => fillsheet.showDropdown(opts({ rows: rows(1001) }), () => {}), RangeError, 'rows has too many entries'],
    ['rows not an array', () => fillsheet.showDropdown(opts({ rows: 'x' }), () => {}), TypeError, 'rows must be an array'],
    ['frameOrigin 2001 units', () => fillsheet.showDropdown(opts({ frameOrigin: 'o'.repeat(2001) }), () => {}), RangeError, 'frameOrigin is too long'],
    ['frameOrigin a number', () => fillsheet.showDropdown(opts({ frameOrigin: 5 }), () => {}), TypeError, 'frameOrigin must be a string'],
    ['4-byte handle', () => fillsheet.showDropdown(opts({ windowHandle: Buffer.alloc(4) }), () => {}), TypeError, 'windowHandle must be a pointer-sized Buffer'],
    ['string handle', () => fillsheet.showDropdown(opts({ windowHandle: 'w' }), () => {}), TypeError, 'windowHandle must be a Buffer'],
    ['zero handle', () => fillsheet.showDropdown(opts({ windowHandle: Buffer.alloc(8) }), () => {}), Error, "windowHandle isn't a live window of this app"],
    ['closed window', () => fillsheet.showDropdown(opts({ windowHandle: closed.handle }), () => {}), Error, "windowHandle isn't a live window of this app"],
    ['negative width', () => fillsheet.showDropdown(opts({ anchor: { x: 0, y: 0, width: -1, height: 20 } }), () => {}), RangeError, 'anchor must not have a negative size'],
    ['NaN width', () => fillsheet.showDropdown(opts({ anchor: { x: 0, y: 0, width: NaN, height: 20 } }), () => {}), RangeError, 'anchor.width must be finite'],
    ['string width', () => fillsheet.showDropdown(opts({ anchor: { x: 0, y: 0, width: '5', height: 20 } }), () => {}), TypeError, 'anchor.width must be a number'],
    ['missing y', () => fillsheet.showDropdown(opts({ anchor: { x: 0, width: 5, height: 20 } }), () => {}), TypeError, 'anchor.y must be a number'],
    ['missing anchor', () => fillsheet.showDropdown(opts({ anchor: undefined }), () => {}), TypeError, 'anchor must be an object'],
    ['icon Key', () => fillsheet.showDropdown(badRow(0, { id: 'a', title: 't', icon: 'Key' }), () => {}), TypeError, 'rows[0].icon is not a known icon'],
    ['icon a number', () => fillsheet.showDropdown(badRow(1, { id: 'a', title: 't', icon: 1 }), () => {}), TypeError, 'rows[1].icon must be a string'],
    ['separatorAbove a string', () => fillsheet.showDropdown(badRow(2, { id: 'a', title: 't', separatorAbove: 'yes' }), () => {}), TypeError, 'rows[2].separatorAbove must be a boolean'],
    ['row the number 5', () => fillsheet.showDropdown(badRow(0, 5), () => {}), TypeError, 'rows[0] must be an object'],
    ['title a number', () => fillsheet.showDropdown(badRow(2, { id: 'a', title: 7 }), () => {}), TypeError, 'rows[2].title must be a string'],
    ['missing id', () => fillsheet.showDropdown(badRow(1, { title: 't' }), () => {}), TypeError, 'rows[1].id must be a string'],
    ['subtitle a boolean', () => fillsheet.showDropdown(badRow(0, { id: 'a', title: 't', subtitle: true }), () => {}), TypeError, 'rows[0].subtitle must be a string'],
    ['selectedId a number', () => fillsheet.showDropdown(opts({ selectedId: 5 }), () => {}), TypeError, 'selectedId must be a string or null'],
    ['options missing', () => fillsheet.showDropdown(), TypeError, 'options must be an object'],
    ['onEvent missing', () => fillsheet.showDropdown(opts({})), TypeError, 'onEvent must be a function'],
    ['update not an object', () => fillsheet.updateDropdown(5), TypeError, 'update must be an object'],
    ['update rows bad', () => fillsheet.updateDropdown({ rows: [5] }), TypeError, 'rows[0] must be an object'],
    ['update selectedId bad', () => fillsheet.updateDropdown({ selectedId: 1 }), TypeError, 'selectedId must be a string or null'],
    ['update anchor bad', () => fillsheet.updateDropdown({ anchor: { x: 0, y: 0, width: 1, height: Infinity } }), RangeError, 'anchor.height must be finite'],
  ];
  const events = show();
  const before = driver.panels();
  for (const [name, call, cls, message] of cases) {
    assert.throws(call, (e) => {
      assert.equal(e.constructor, cls, name);
      assert.equal(e.message, message, name);
      assert.equal('code' in e, false, name);
      return true;
    }, name);
  }
  // Nothing changed: the open dropdown is as it was, and was not closed.
  assert.equal(driver.panels(), before);
  assert.deepEqual(events, []);
  // The limits themselves are accepted.
  show({ rows: rows(1000), frameOrigin: 'o'.repeat(2000) });
  assert.equal(rowViews().length, 1000);
  // A row's getter that grows the list while it is read adds nothing past
  // the length that was checked.
  const growing = rows(1000);
  Object.defineProperty(growing[0], 'title', { get() { growing.push(...Array.from({ length: 3001 }, (_, i) => ({ id: `x${i}`, title: `X ${i}` }))); return 'Row 0'; } });
  show({ rows: growing });
  assert.equal(growing.length, 4001);
  assert.equal(rowViews().length, 1000);
});

test('titles are cut at 2000 units, never inside a composed character', () => {
  const a = (n) => 'a'.repeat(n);
  const cases = [
    ['plain', a(2500), 2000],
    ['combining mark', a(1999) + 'e\u0301' + a(500), 1999],
    ['surrogate pair', a(1999) + '\u{1F600}' + a(500), 1999],
    ['emoji sequence', a(1999) + '#\uFE0F\u20E3' + a(500), 1999],
    ['pair ending at the cut', a(1998) + '\u{1F600}' + a(500), 2000],
  ];
  for (const [name, title, shown] of cases) {
    show({ rows: [{ id: 'x', title, subtitle: title }] });
    const labels = find(dropdown(), 'TextField');
    assert.equal(labels[0].text.length, shown, name);
    assert.equal(labels[0].text, title.slice(0, shown), name);
    assert.equal(labels[1].text.length, shown, `${name} (subtitle)`);
  }
});

test('the closed event of a replaced dropdown comes after the call, after earlier events, and last', async () => {
  const first = show();
  await turn();
  pointAt(rowCentre(dropdown(), 1));
  assert.deepEqual(first, [], 'nothing inside the call that caused it');
  const second = show({ rows: rows(2) });
  assert.deepEqual(first, []);
  await turn();
  assert.deepEqual(first, [{ type: 'hover', id: 'r1' }, { type: 'closed' }]);
  driver.advanceClock(1);
  pointAt(rowCentre(dropdown(), 0));
  click(rowCentre(dropdown(), 0));
  await turn();
  assert.equal(first.length, 2, 'nothing follows closed');
  assert.deepEqual(second, [{ type: 'hover', id: 'r0' }, { type: 'select', id: 'r0' }]);
});

test('closing the browser window sends closed; hideDropdown sends nothing and drops a queued select', async () => {
  let events = show();
  driver.advanceClock(1);
  pointAt(rowCentre(dropdown(), 2));
  click(rowCentre(dropdown(), 2));
  fillsheet.hideDropdown();
  await turn();
  assert.deepEqual(events, []);
  assert.equal(panels().length, 0);
  fillsheet.hideDropdown();
  fillsheet.updateDropdown({ rows: rows(1) });

  events = show();
  driver.closeWindow(win.id);
  await turn();
  assert.deepEqual(events, [{ type: 'closed' }]);
  assert.equal(panels().length, 0);
});

// A child node process: the driver's window, one dropdown, then `body`.
function child(body) {
  const script = `
    const fillsheet = require(${JSON.stringify(process.env.FILLSHEET_ADDON)});
    const driver = require(${JSON.stringify(process.env.UI_TEST_DRIVER)});
    driver.reset();
    const win = driver.createWindow([100, 100, 1000, 700]);
    const open = (onEvent) => fillsheet.showDropdown({ windowHandle: win.handle,
      anchor: { x: 50, y: 100, width: 200, height: 24 }, rows: [{ id: 'a', title: 'A' }] }, onEvent);
    ${body}`;
  return spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
}

test('an onEvent that throws is an uncaught exception, and later events still arrive', () => {
  const result = child(`
    let calls = 0;
    process.on('uncaughtException', (e) => console.log('uncaught ' + e.message));
    open(() => { calls++; throw new Error('boom ' + calls); });
    const [x, y, , h] = JSON.parse(driver.panels()).panels[0].frame;
    driver.movePointer(x + 60, y + h - 19); // onto the row: a hover
    open(() => console.log('second'));      // the first one's closed
    setTimeout(() => { console.log('calls ' + calls); fillsheet.hideDropdown(); }, 50);`);
  assert.equal(result.status, 0, result.stderr);
  // The hover threw; the closed event after it still arrived (and threw).
  assert.equal(result.stdout, 'uncaught boom 1\nuncaught boom 2\ncalls 2\n');
});

// The host may load the addon again into the same environment (a second
// process.dlopen, a require after its cache entry was deleted): each load
// works, and the environment's end still closes the panels.
test('loading the addon again on the main thread works, and the end still closes the panels', () => {
  const result = child(`
    const path = ${JSON.stringify(process.env.FILLSHEET_ADDON)};
    delete require.cache[path];
    const again = require(path);
    const third = { exports: {} };
    process.dlopen(third, path);
    open(() => {});
    const promptId = third.exports.showPrompt({ windowHandle: win.handle, title: 'Save?',
      buttons: [{ id: 'ok', title: 'OK', role: 'default' }] }, () => {});
    again.updateDropdown({ rows: [{ id: 'b', title: 'B' }] });
    console.log(again === fillsheet, Object.getOwnPropertyNames(third.exports).length, promptId,
      JSON.parse(driver.panels()).panels.length);
    process.on('exit', () => console.log('exit'));`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'false 9 1 2\nexit\n');
});

// Events are built as object literals are: what the host put on
// Object.prototype neither runs nor hides a property, and a field the host
// named "__proto__" is a value like the others.
test('events are defined: setters on Object.prototype neither run nor hide a property', () => {
  for (const setter of ['throws', 'keeps']) {
    const result = child(`
      const calls = [];
      // Node's own timers assign an id: the one that keeps node alive is made first.
      const hold = setInterval(() => {}, 1000);
      process.stdout;
      for (const key of ['type', 'id', 'values', 'user', 'showPrompt'])
        Object.defineProperty(Object.prototype, key, { __proto__: null, configurable: true,
          set(v) { calls.push(key); ${setter === 'throws' ? "throw new Error('setter ' + key);" : ''} } });
      fillsheet.hideDropdown();
      const own = (o) => Object.fromEntries(Object.getOwnPropertyNames(o).map((k) => [k, o[k]]));
      const promptId = fillsheet.showPrompt({ windowHandle: win.handle, title: 'Save?',
        buttons: [{ id: 'ok', title: 'OK', role: 'default' }],
        fields: [{ id: '__proto__', label: 'Site', value: 'example.com', kind: 'readonly' },
          { id: 'user', label: 'User', value: 'alice', kind: 'readonly' }] }, (event) => {
        console.log(JSON.stringify({ calls, events: [{ ...own(event), values: own(event.values) }],
          plainPrototype: Object.getPrototypeOf(event.values) === Object.prototype }));
        fillsheet.hidePrompt(promptId);
        clearInterval(hold);
      });
      // A press the moment a question appears is no answer: past the guard.
      driver.advanceClock(1);
      driver.click('ok');`);
    assert.equal(result.status, 0, `${setter}: ${result.stderr}`);
    assert.deepEqual(JSON.parse(result.stdout), {
      calls: [],
      events: [{ type: 'button', id: 'ok', values: { ['__proto__']: 'example.com', user: 'alice' } }],
      plainPrototype: true,
    }, setter);
  }
});

test('an open dropdown does not keep node alive', () => {
  const result = child(`open(() => {}); console.log('open');`);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, 'open\n');
});

test('geometry', async (t) => {
  const A = { x: 150, top: TOP - 100, bottom: TOP - 124 }; // the anchor in screen coordinates

  await t.test('three plain rows', () => {
    show({ anchor: { x: 50, y: 100, width: 100, height: 24 } });
    const [x, y, w, h] = dropdown().frame;
    assert.equal(h, 94);
    assert.ok(w >= 220);
    assert.equal(x, A.x);
    assert.equal(y + h, A.bottom - 4);
    assert.deepEqual(rowViews().map((r) => r.frame), [[5, 5, w - 10, 28], [5, 33, w - 10, 28], [5, 61, w - 10, 28]]);
    assert.equal(find(dropdown(), 'ScrollView')[0].verticalElasticity, 'none');
  });

  await t.test('40 rows: a 340-point list and the footer', () => {
    show({ rows: rows(40), frameOrigin: 'https://accounts.example.com' });
    const panel = dropdown();
    assert.equal(panel.frame[3], 362);
    const scroll = find(panel, 'ScrollView')[0];
    assert.equal(scroll.frame[3], 340);
    assert.equal(scroll.verticalElasticity, 'automatic');
    const footer = find(panel, 'TextField').at(-1);
    assert.equal(footer.text, 'https://accounts.example.com');
    assert.deepEqual(footer.frame, [13, 340, panel.frame[2] - 26, 14]);
  });

  await t.test('a separator row starts 9 below the row above, its line 4 below it', () => {
    show({ rows: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B', separatorAbove: true }] });
    const panel = dropdown();
    const [first, second] = rowViews(panel);
    assert.equal(second.frame[1], first.frame[1] + 28 + 9);
    const [line] = find(panel, 'Box');
    assert.deepEqual(line.frame, [13, 33 + 4, panel.frame[2] - 10 - 16, 1]);
    assert.equal(panel.frame[3], 5 + 28 + 9 + 28 + 5);
  });

  await t.test('a wide anchor caps at 420 and at the visible width minus 12', () => {
    show({ anchor: { x: 0, y: 100, width: 900, height: 24 } });
    assert.equal(dropdown().frame[2], 420);
    driver.setScreens([{ frame: [0, 0, 400, 900], visibleFrame: [0, 0, 400, 875], scale: 2 }]);
    show({ anchor: { x: 0, y: 100, width: 900, height: 24 } });
    assert.equal(dropdown().frame[2], 388);
  });

  await t.test('an anchor near the bottom opens above', () => {
    show({ anchor: { x: 50, y: 650, width: 200, height: 24 }, rows: rows(10) });
    const [, y] = dropdown().frame;
    assert.equal(y, TOP - 650 + 4);
  });

  await t.test('little room on both sides: at least 60 plus the footer, 6 points inside', () => {
    driver.setScreens([{ frame: [0, 0, 1440, 300], visibleFrame: [0, 0, 1440, 280], scale: 1 }]);
    driver.moveWindow(win.id, 100, -400); // content top at screen y 300
    show({ anchor: { x: 50, y: 120, width: 200, height: 30 }, rows: rows(40), frameOrigin: 'o' });
    const [, y, , h] = dropdown().frame;
    // Below: 300 - 150 - 10 = 140 points; above: 280 - 180 - 10 = 90.
    assert.equal(h, 140);
    assert.equal(y, 300 - 150 - 4 - 140);
    driver.setScreens([{ frame: [0, 0, 1440, 100], visibleFrame: [0, 0, 1440, 80], scale: 1 }]);
    driver.moveWindow(win.id, 100, -600); // content top at screen y 100
    show({ anchor: { x: 50, y: 40, width: 200, height: 20 }, rows: rows(40), frameOrigin: 'o' });
    const [, y2, , h2] = dropdown().frame;
    assert.equal(h2, 60 + 22);
    assert.equal(y2, 6, 'pushed into the visible frame, the bottom edge winning');
  });

  await t.test('row heights, icon column and text positions', () => {
    show({
      anchor: { x: 50, y: 100, width: 300, height: 24 },
      rows: [
        { id: 'k', title: 'Key row', icon: 'key' },
        { id: 's', title: 'Subtitled', subtitle: 'sub' },
        { id: 'p', title: 'Passkey', subtitle: 'user', icon: 'passkey' },
        { id: 'd', title: 'Dismissible', dismissible: true },
      ],
    });
    const panel = dropdown();
    const [key, sub, passkey, dismiss] = rowViews(panel);
    assert.deepEqual([key, sub, passkey, dismiss].map((r) => r.frame[3]), [28, 42, 46, 28]);
    // A large-icon row makes the shared icon column 28.
    const image = (row) => row.subviews.find((v) => v.class === 'ImageView');
    const title = (row) => row.subviews.find((v) => v.class === 'TextField');
    assert.deepEqual(image(passkey).frame, [8, 9, 28, 28]);
    assert.equal(image(passkey).image.pointSize, 21);
    assert.deepEqual(image(passkey).tint, [1, 0.2314, 0.1882, 1]);
    assert.equal(title(passkey).frame[0], 43);
    assert.deepEqual(image(key).frame, [12, 4, 20, 20]);
    assert.deepEqual(title(key).frame.slice(0, 2), [43, 6]);
    const width = key.frame[2];
    const button = dismiss.subviews.find((v) => v.class === 'AFDismissButton');
    assert.deepEqual(button.frame, [width - 24, 5, 18, 18]);
    assert.equal(title(dismiss).frame[0] + title(dismiss).frame[2], width - 31);
    assert.equal(button.image.description, 'Dismiss Dismissible');

    show({ rows: [{ id: 'k', title: 'Key', icon: 'key' }] });
    const [only] = rowViews();
    assert.deepEqual(image(only).frame, [8, 4, 20, 20]);
    assert.deepEqual(title(only).frame.slice(0, 2), [35, 6]);
    show({ rows: [{ id: 'n', title: 'No icon' }] });
    assert.equal(title(rowViews()[0]).frame[0], 8);
  });
});

test('click guard', async (t) => {
  await t.test('a resting pointer neither hovers nor selects until it moves more than half a point', async () => {
    const probe = show();
    const centre = rowCentre(dropdown(), 1);
    fillsheet.hideDropdown();
    driver.movePointer(...centre);
    const events = show();
    driver.advanceClock(1);
    driver.movePointer(centre[0] + 0.4, centre[1] - 0.5);
    click([centre[0] + 0.4, centre[1] - 0.5]);
    await turn();
    assert.deepEqual(events, []);
    assert.deepEqual(probe, []);
    driver.movePointer(centre[0], centre[1] + 0.6);
    click([centre[0], centre[1] + 0.6]);
    await turn();
    assert.deepEqual(events, [{ type: 'hover', id: 'r1' }, { type: 'select', id: 'r1' }]);
  });

  await t.test('no select within 0.5 s of showing or of a change; exactly 0.5 s counts', async () => {
    const events = show();
    const centre = rowCentre(dropdown(), 0);
    pointAt(centre);
    driver.advanceClock(0.25);
    click(centre);
    driver.advanceClock(0.25);
    click(centre);
    await turn();
    assert.deepEqual(events.splice(0), [{ type: 'hover', id: 'r0' }, { type: 'select', id: 'r0' }]);
    // New rows and a new anchor each re-arm the guard.
    fillsheet.updateDropdown({ rows: rows(3, { title: 'Other' }) });
    pointAt(centre);
    click(centre);
    driver.advanceClock(0.5);
    click(centre);
    fillsheet.updateDropdown({ anchor: { ...ANCHOR, x: ANCHOR.x + 1 } });
    const moved = [centre[0] + 1, centre[1]];
    pointAt(moved);
    click(moved);
    await turn();
    assert.deepEqual(events.filter((e) => e.type === 'select'), [{ type: 'select', id: 'r0' }]);
  });

  await t.test('hovering and choosing work while the browser is not the active application', async () => {
    driver.setActive(false);
    const events = show();
    driver.advanceClock(1);
    pointAt(rowCentre(dropdown(), 1));
    click(rowCentre(dropdown(), 1));
    await turn();
    assert.deepEqual(events, [{ type: 'hover', id: 'r1' }, { type: 'select', id: 'r1' }]);
    assert.equal(dump().active, false, 'the dropdown never activates the application');
    assert.equal(dump().keyWindow, win.id, 'nor takes the keyboard');
  });

  await t.test('a press on one row and a release on another select nothing', async () => {
    const events = show();
    driver.advanceClock(1);
    pointAt(rowCentre(dropdown(), 0));
    driver.press(...rowCentre(dropdown(), 0));
    driver.movePointer(...rowCentre(dropdown(), 2));
    driver.release(...rowCentre(dropdown(), 2));
    await turn();
    assert.deepEqual(events.filter((e) => e.type === 'select'), []);
  });

  await t.test('a separator gives hover with id null; back on the row, its id again', async () => {
    const events = show({ rows: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B', separatorAbove: true }] });
    const panel = dropdown();
    pointAt(rowCentre(panel, 0));
    driver.movePointer(...listPoint(panel, 60, 37)); // on the separator
    driver.movePointer(...rowCentre(panel, 0));
    await turn();
    assert.deepEqual(events, [{ type: 'hover', id: 'a' }, { type: 'hover', id: null }, { type: 'hover', id: 'a' }]);
    assert.deepEqual(highlighted(), ['A']);
  });

  await t.test('equal rows keep the hover and the guard; new rows clear the hover silently', async () => {
    const events = show();
    const centre = rowCentre(dropdown(), 1);
    driver.advanceClock(1);
    pointAt(centre);
    fillsheet.updateDropdown({ rows: rows(3) });
    assert.deepEqual(highlighted(), ['Row 1']);
    click(centre);
    fillsheet.updateDropdown({ rows: rows(4) });
    assert.deepEqual(highlighted(), []);
    await turn();
    assert.deepEqual(events, [{ type: 'hover', id: 'r1' }, { type: 'select', id: 'r1' }]);
  });

  await t.test('empty rows hide the panel without closed; rows bring it back', async () => {
    const events = show();
    fillsheet.updateDropdown({ rows: [] });
    assert.equal(dropdown().visible, false);
    fillsheet.updateDropdown({ rows: rows(2) });
    assert.equal(dropdown().visible, true);
    assert.equal(dropdown().frame[3], 66);
    // Opened without rows: not shown (nor attached) until rows arrive.
    fillsheet.showDropdown({ windowHandle: win.handle, anchor: ANCHOR, rows: [] }, (e) => events.push(e));
    assert.deepEqual(panels().filter((p) => p.visible), []);
    fillsheet.updateDropdown({ rows: rows(1) });
    assert.equal(dropdown().visible, true);
    assert.equal(dropdown().parent, win.id);
    await turn();
    assert.deepEqual(events, [{ type: 'closed' }], 'only the replaced one closed');
  });

  await t.test('scrolling moves the hover to the row under the pointer without counting as a move', async () => {
    const events = show({ rows: rows(40) });
    const centre = rowCentre(dropdown(), 2);
    driver.scroll(...centre, -56);
    await turn();
    assert.deepEqual(events, [], 'a resting pointer does not hover, even over a scrolled list');
    pointAt(centre);
    driver.scroll(...centre, -56); // two rows further down
    await turn();
    assert.deepEqual(events, [{ type: 'hover', id: 'r4' }, { type: 'hover', id: 'r6' }]);
  });

  await t.test('an accessibility press needs only the time; a dismiss button needs the guard', async () => {
    const options = { rows: [{ id: 'a', title: 'A', dismissible: true }] };
    show(options);
    const button = listPoint(dropdown(), dropdown().frame[2] - 10 - 24 + 5 + 9, 5 + 5 + 9);
    fillsheet.hideDropdown();
    driver.movePointer(...button);
    const events = show(options);
    assert.equal(driver.accessibilityPress('A'), true);
    driver.advanceClock(0.5);
    driver.accessibilityPress('A');
    click(button); // the pointer has not moved: the press is swallowed
    pointAt(button);
    click(button);
    await turn();
    assert.deepEqual(events.filter((e) => e.type !== 'hover'), [{ type: 'select', id: 'a' }, { type: 'dismiss-row', id: 'a' }]);
  });
});

test('selection: scrolls into view and announces, without kind words already spoken', async () => {
  const keyRows = rows(40, { icon: 'key' });
  keyRows[35] = { id: 'work', title: 'work account', icon: 'key' };
  keyRows[36] = { id: 'shout', title: 'My PASSWORD', icon: 'key' };
  keyRows[37] = { id: 'apple', title: 'apple', subtitle: 'Apple passwords', icon: 'passwords-app' };
  show({ rows: keyRows, selectedId: 'r0' });
  driver.clearAnnouncements();
  const spoken = () => dump().announcements.filter((a) => a.name === 'AXAnnouncementRequested');
  const clip = () => find(dropdown(), 'ClipView')[0];

  fillsheet.updateDropdown({ selectedId: 'work' });
  assert.deepEqual(highlighted(), ['work account, password']);
  assert.deepEqual(spoken(), [{ name: 'AXAnnouncementRequested', announcement: 'work account, password', priority: 90 }]);
  assert.ok(dump().announcements.some((a) => a.name === 'AXSelectedRowsChanged' && a.label === 'AutoFill suggestions'));
  const [, scrollY] = clip().scrollPosition;
  const rowTop = 5 + 35 * 28;
  assert.ok(scrollY <= rowTop - 5 && scrollY + 340 >= rowTop + 28 + 5, `row in view at ${scrollY}`);

  for (const [id, said] of [['shout', 'My PASSWORD'], ['apple', 'apple, Apple passwords']]) {
    driver.clearAnnouncements();
    fillsheet.updateDropdown({ selectedId: id });
    assert.deepEqual(spoken().map((a) => a.announcement), [said]);
  }
  // The same selection again announces nothing; null clears it.
  driver.clearAnnouncements();
  fillsheet.updateDropdown({ selectedId: 'apple' });
  fillsheet.updateDropdown({});
  assert.deepEqual(spoken(), []);
  fillsheet.updateDropdown({ selectedId: null });
  assert.deepEqual(highlighted(), []);
});

test('a row names its kind unless its text already says it, in any case and anywhere in a long label', () => {
  // The kind word is looked for in the text as folded for the listener, a
  // piece at a time: a word across the pieces, after letters of several
  // bytes, or in letters that fold to it counts as said.
  const cases = [
    ['x'.repeat(250) + 'PassWord', undefined, 'key', false],
    ['\u00e9'.repeat(130) + 'PASSWORD', undefined, 'key', false],
    ['\u00e9'.repeat(127) + 'x' + 'PASSWORD', 'z', 'key', false],
    ['pa\u00dfword', undefined, 'key', false],
    ['pass\u212aey', undefined, 'passkey', false],
    ['Work', 'Security Key 2', 'security-key', false],
    ['a', 'See apple PASSWORDS', 'passwords-app', false],
    ['pass word', undefined, 'key', true],
    ['x'.repeat(1990) + 'passwor', 'd', 'key', true],
    ['\u00e9'.repeat(1000) + 'passkei', undefined, 'passkey', true],
    ['abc\u0000password', undefined, 'key', true],
    ['\u00e9\u0000password', undefined, 'key', true],
  ];
  const given = cases.map(([title, subtitle, icon], i) => ({ id: `k${i}`, title, subtitle, icon }));
  show({ rows: given });
  const labels = rowViews().map((r) => r.label);
  cases.forEach(([title, subtitle, , named], i) => {
    const text = subtitle ? `${title}, ${subtitle}` : title;
    const kind = { key: 'password', passkey: 'passkey', 'security-key': 'security key', 'passwords-app': 'Apple Passwords' }[given[i].icon];
    assert.equal(labels[i], named ? `${text}, ${kind}` : text, `row ${i}`);
  });
});

test('selecting the hovered row neither scrolls nor announces', async () => {
  const events = show({ rows: rows(3, { icon: 'key' }) });
  pointAt(rowCentre(dropdown(), 2));
  driver.clearAnnouncements();
  fillsheet.updateDropdown({ selectedId: 'r2' });
  assert.deepEqual(dump().announcements, []);
  assert.deepEqual(highlighted(), ['Row 2, password']);
  fillsheet.updateDropdown({ selectedId: 'r0' });
  assert.deepEqual(highlighted(), ['Row 0, password'], 'another row clears the hover');
  assert.equal(dump().announcements.at(-1).announcement, 'Row 0, password');
  await turn();
  assert.deepEqual(events, [{ type: 'hover', id: 'r2' }]);
});

