// fillsheet.node from node, as the host loads it: the processor time of a
// dropdown whose rows' labels hold many lines (a suite of its own, for its
// time under the sanitizers).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { fillsheet, freshDropdownWindow, onlyPanel as dropdown, byClass } from './panel_helpers.mjs';

const ANCHOR = { x: 50, y: 100, width: 200, height: 24 };
let win;

beforeEach(() => {
  win = freshDropdownWindow();
});

const rowViews = (panel) => byClass(panel, 'AFRowView');
function show(rows) {
  fillsheet.showDropdown({ windowHandle: win.handle, anchor: ANCHOR, rows }, () => {});
}

// The processor time of a call, user and system, in milliseconds.
function cpuMs(fn) {
  const start = process.cpuUsage();
  fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / 1000;
}
// The least processor time of each call over turns of one, then the other
// (so that whatever else the machine does falls on both alike).
function fastestInTurns(first, second, rounds = 3) {
  let a = Infinity;
  let b = Infinity;
  for (let i = 0; i < rounds; ++i) {
    a = Math.min(a, cpuMs(first));
    b = Math.min(b, cpuMs(second));
  }
  return [a, b];
}

test('rows with labels of many lines show in time the lines below the first do not change', () => {
  // A row shows its labels' first lines: what is below them, or past the
  // panel's widest, is not laid out. Four times the hidden lines cost no
  // more than linear work (a row used to cost time quadratic in them), and
  // labels of many lines cost about what one-line labels of the same length
  // do.
  const label = (i, piece, repeats) => `${i} ${piece.repeat(repeats)}`.slice(0, 2000);
  const rowsOf = (piece, repeats) =>
    Array.from({ length: 100 }, (_, i) => ({
      id: `r${i}`,
      title: label(i, piece, repeats),
      subtitle: label(i, piece, repeats),
      icon: 'key',
    }));
  const showRows = (list) => () => {
    fillsheet.showDropdown({ windowHandle: win.handle, anchor: ANCHOR, rows: list, frameOrigin: list[0].title }, () => {});
    const panel = dropdown();
    assert.ok(panel.frame[2] <= 420);
    assert.equal(rowViews(panel).length, 100);
  };
  const plain = rowsOf('ab', 1000);
  for (const [name, piece] of [['line feeds', 'a\n'], ['carriage returns', 'a\r']]) {
    const [quarter, whole] = fastestInTurns(showRows(rowsOf(piece, 250)), showRows(rowsOf(piece, 1000)));
    assert.ok(whole / quarter < 8, `${name}: ${quarter.toFixed(1)} ms, then ${whole.toFixed(1)} ms`);
    const [oneLine, lines] = fastestInTurns(showRows(plain), showRows(rowsOf(piece, 1000)));
    assert.ok(lines / oneLine < 2.5, `${name}: ${lines.toFixed(1)} ms against ${oneLine.toFixed(1)} ms on one line`);
  }
  // Only lines that start within a label's frame widen the panel.
  show([{ id: 'x', title: 'first\nsecond\na third line, far longer than the two before it' }]);
  assert.equal(dropdown().frame[2], 220);
  show([{ id: 'x', title: 'a first line, far longer than the two after it\nsecond\nthird' }]);
  assert.ok(dropdown().frame[2] > 220);
});
