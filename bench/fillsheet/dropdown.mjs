// showDropdown with 1000 rows (p50 and p95 of the call), also with labels of
// 2000 units (1000 line breaks each, or one line), each against a frame's
// budget (16.7 ms: how many frames the call takes, in processor time), and updateDropdown
// with rows equal to the open ones, which must lay nothing out: the panel's
// layout count (its shadow invalidations) must not move.
//   node dropdown.mjs FILLSHEET.node UI_TEST_DRIVER.node [ROUNDS]
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

const require = createRequire(import.meta.url);
const [addonPath, driverPath, roundsArg] = process.argv.slice(2);
const fillsheet = require(resolve(addonPath));
const driver = require(resolve(driverPath));
const rounds = Number(roundsArg ?? 40);

driver.reset();
const win = driver.createWindow([100, 100, 1000, 700]);
const rows = Array.from({ length: 1000 }, (_, i) => ({
  id: `id-${i}`,
  title: `account${i}@example.com`,
  subtitle: i % 3 ? `Saved on ${i % 28 + 1} March` : undefined,
  icon: i % 5 ? 'key' : 'passkey',
  separatorAbove: i % 100 === 99,
  dismissible: i % 2 === 0,
}));
const options = { windowHandle: win.handle, anchor: { x: 50, y: 100, width: 240, height: 24 }, rows };

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const FRAME_MS = 1000 / 60;
const frames = (ms) => `${(ms / FRAME_MS).toFixed(1)} frames`;
// The process's processor time (user and system) of each call, in ms: on a
// shared machine the wall clock counts the time other work holds the cores.
function time(fn, n) {
  const out = [];
  for (let i = 0; i < n; ++i) {
    const start = process.cpuUsage();
    fn();
    const used = process.cpuUsage(start);
    out.push((used.user + used.system) / 1000);
  }
  return out.sort((a, b) => a - b);
}

const show = time(() => fillsheet.showDropdown(options, () => {}), rounds);
const layouts = () => JSON.parse(driver.panels()).panels[0].shadowInvalidations;
const before = layouts();
const equalRows = rows.map((r) => ({ ...r }));
const update = time(() => fillsheet.updateDropdown({ rows: equalRows }), rounds * 5);
const laidOut = layouts() - before;
fillsheet.hideDropdown();

console.log(`showDropdown, 1000 rows: p50 ${quantile(show, 0.5).toFixed(2)} ms (${frames(quantile(show, 0.5))}), p95 ${quantile(show, 0.95).toFixed(2)} ms (${rounds} calls)`);
// Labels of 2000 units: 1000 line breaks each (line feeds, carriage returns),
// or one line.
for (const [name, piece] of [['1000 line feeds', 'a\n'], ['1000 carriage returns', 'a\r'], ['one line', 'ab']]) {
  const long = rows.map((r, i) => ({ ...r, title: `${i} ${piece.repeat(1000)}`.slice(0, 2000), subtitle: piece.repeat(1000) }));
  const times = time(() => fillsheet.showDropdown({ ...options, rows: long }, () => {}), Math.max(3, rounds / 4));
  console.log(`showDropdown, 1000 rows, labels of ${name}: p50 ${quantile(times, 0.5).toFixed(2)} ms (${frames(quantile(times, 0.5))}), p95 ${quantile(times, 0.95).toFixed(2)} ms (${frames(quantile(times, 0.95))})`);
}
fillsheet.hideDropdown();
console.log(`updateDropdown, equal rows: p50 ${quantile(update, 0.5).toFixed(3)} ms, p95 ${quantile(update, 0.95).toFixed(3)} ms; layouts ${laidOut}`);
console.log(`ratio equal update / show (p50): ${(quantile(update, 0.5) / quantile(show, 0.5)).toFixed(4)}`);
if (laidOut !== 0) {
  console.error('an update with equal rows laid the dropdown out');
  process.exit(1);
}
