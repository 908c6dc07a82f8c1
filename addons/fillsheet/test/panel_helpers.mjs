// What the dropdown, prompt and pairing suites share: the addon and the test driver
// loaded as the host loads them, a browser window per test, and readers over
// the driver's panel dump.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const fillsheet = require(process.env.FILLSHEET_ADDON);
export const driver = require(process.env.UI_TEST_DRIVER);

// The browser window: bottom-left (100, 100), 1000 × 700.
export const WINDOW = [100, 100, 1000, 700];

// Each dropdown case starts with no dropdown, a fresh browser window and the
// pointer outside it.
export function freshDropdownWindow() {
  fillsheet.hideDropdown();
  driver.reset();
  const win = driver.createWindow(WINDOW);
  driver.movePointer(5, 5);
  return win;
}

// A later turn of the host's loop, where queued events arrive: a timer, then
// two check phases, each after a poll, so events queued meanwhile have crossed
// even when the timer fired late.
export const turn = () => new Promise((resolve) => setTimeout(() => setImmediate(() => setImmediate(resolve)), 20));

export const dump = () => JSON.parse(driver.panels());
export const panels = () => dump().panels;
export function onlyPanel() {
  const list = panels();
  assert.equal(list.length, 1, 'one panel');
  return list[0];
}

// Every view of a dump, depth first.
export function* views(node) {
  if (!node) return;
  yield node;
  for (const s of node.subviews ?? []) yield* views(s);
}
export const all = (panel) => [...views(panel.contentView)];
export const byClass = (panel, cls) => all(panel).filter((v) => v.class === cls);
export const byLabel = (panel, label) => all(panel).find((v) => v.label === label);
export const byId = (panel, id) => all(panel).find((v) => v.id === id);
export const shown = (v) => v && !v.hidden;

// Named keys, by virtual key code.
export const KEY = { return: 36, escape: 53, backspace: 51, left: 123, right: 124 };
export const press = (name) => driver.key(KEY[name]);

// Waits until `ready()` holds (at most two seconds on a loaded machine),
// then one turn more, so that anything extra would show.
export async function until(ready) {
  for (let waited = 0; !ready() && waited < 2000; waited += 20) await turn();
  await turn();
}
// Until `events` holds at least `count` entries.
export const arrived = (events, count = 1) => until(() => events.length >= count);
