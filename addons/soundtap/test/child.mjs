// What the suites share: the addon and driver under test, turns of node's
// loop, and a child node to run code whose standard error is checked.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

export const addonPath = process.env.SOUNDTAP_ADDON;
export const driverPath = process.env.SOUNDTAP_DRIVER;

// Turns of node's loop, each with a poll for I/O between them: what another
// thread had queued for this one before them has been delivered after them.
// (Children get the same function as source.)
export const turns = async (n = 3) => {
  for (let i = 0; i < n; i++) await new Promise((resolve) => setImmediate(resolve));
};

// Runs `code` in a child node with the addon and driver loaded as here; its
// standard error is the system log.
export function child(code, args = []) {
  const prelude = `const driver = require(${JSON.stringify(driverPath)}); driver.useSynthetic();
    const soundtap = require(${JSON.stringify(addonPath)}); const turns = ${turns};`;
  // The engine's lines of a long run are many: more than spawnSync keeps by default.
  const run = spawnSync(process.execPath, [...args, '-e', prelude + code], { encoding: 'utf8', maxBuffer: 256 << 20 });
  assert.equal(run.status, 0, `${run.signal ?? ''} ${run.error ?? ''}\n${run.stderr.slice(-4000)}`);
  return run;
}
